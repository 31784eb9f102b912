// A small owner of property records, bound the way the client classes bind their settings.
#include "core/runtime/property.hpp"
#include "testing.hpp"

#include <nanobind/stl/chrono.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>

namespace nb = nanobind;
using namespace libtavo;

namespace {

// Owns one Values block and exposes each field through a Property record bound to it. The Python
// class reaches the records only through DefRecord, so every read and write from Python goes
// through the record's get and set.
class SettingsOwner {
  // Holds all mutable state, so copying, moving or assigning an owner comes down to copying,
  // moving or assigning this block.
  struct Values {
    std::string url = "https://service.test";
    std::optional<std::string> token;
    std::optional<std::string> library_path;
    std::optional<std::string> default_library_path = "/opt/lib/default.so";
    std::optional<std::filesystem::path> write_request_data;
    std::optional<std::vector<double>> schedule;
    std::optional<std::int32_t> steps;
    std::optional<std::uint32_t> num_reads;
    std::optional<std::int64_t> seed;
    std::optional<float> dt;
    std::optional<std::chrono::seconds> timeout;
    std::optional<std::chrono::milliseconds> time_limit;
    bool verbose = false;
    std::optional<bool> fast;
    // Kept inside Values so the count of steps setter calls travels with copies and moves of the
    // owner.
    int steps_hook_calls = 0;
  } values_;

 public:
  Property<std::string> url{values_.url};
  Property<std::optional<std::string>> token{values_.token};
  // Reads the default path while none is set.
  Property<std::optional<std::string>> library_path{
      values_.library_path,
      [this]() -> const std::optional<std::string>& {
        // Returns a reference into values_ rather than a temporary, so the getter can hand back a
        // const reference. With nothing stored it yields default_library_path, while
        // stored_library_path still reports the empty optional.
        return values_.library_path ? values_.library_path : values_.default_library_path;
      },
      {}};
  Property<std::optional<std::filesystem::path>> write_request_data{values_.write_request_data};
  Property<std::optional<std::vector<double>>> schedule{values_.schedule};
  // The setter counts every call, rejected ones included. An empty optional passes, but 0 or a
  // negative value throws before the store. For example, setting 5 and then -1 leaves steps at 5
  // with a call count of 2.
  Property<std::optional<std::int32_t>> steps{values_.steps, [this](std::optional<std::int32_t> value) {
    ++values_.steps_hook_calls;
    if (value && *value <= 0) throw std::invalid_argument("steps must be positive");
    values_.steps = value;
  }};
  Property<std::optional<std::uint32_t>> num_reads{values_.num_reads};
  Property<std::optional<std::int64_t>> seed{values_.seed};
  Property<std::optional<float>> dt{values_.dt};
  Property<std::optional<std::chrono::seconds>> timeout{values_.timeout};
  Property<std::optional<std::chrono::milliseconds>> time_limit{values_.time_limit};
  Property<bool> verbose{values_.verbose};
  Property<std::optional<bool>> fast{values_.fast};

  SettingsOwner() = default;
  // Only values_ is copied, not the records. Their member initializers run again, which binds each
  // record to this object's values_ and makes the lambdas capture this object's this.
  SettingsOwner(const SettingsOwner& other) : values_(other.values_) {}
  SettingsOwner(SettingsOwner&& other) noexcept : values_(std::move(other.values_)) {}
  // Replaces only the stored values; each record keeps its binding to this object.
  SettingsOwner& operator=(const SettingsOwner& other) {
    values_ = other.values_;
    return *this;
  }
  SettingsOwner& operator=(SettingsOwner&& other) noexcept {
    values_ = std::move(other.values_);
    return *this;
  }

  int steps_hook_calls() const { return values_.steps_hook_calls; }
  const std::optional<std::string>& stored_library_path() const { return values_.library_path; }
};

// Registers one read-write Python property from a pointer to a Property member of SettingsOwner.
template <class T>
void DefRecord(nb::class_<SettingsOwner>& cls, const char* name, Property<T> SettingsOwner::*record) {
  // The getter lambda's return type is deduced by value, so Python receives a copy of what get
  // returns and no reference into values_. The setter goes through set, so hooks such as the steps
  // check run.
  cls.def_prop_rw(
      name, [record](const SettingsOwner& owner) { return (owner.*record).get(); },
      [record](SettingsOwner& owner, const T& value) { (owner.*record).set(value); });
}

}  // namespace

void BindPropertyTests(nb::module_& m) {
  nb::class_<SettingsOwner> cls(m, "SettingsOwner");
  cls.def(nb::init<>());
  DefRecord(cls, "url", &SettingsOwner::url);
  DefRecord(cls, "token", &SettingsOwner::token);
  DefRecord(cls, "library_path", &SettingsOwner::library_path);
  DefRecord(cls, "write_request_data", &SettingsOwner::write_request_data);
  DefRecord(cls, "schedule", &SettingsOwner::schedule);
  DefRecord(cls, "steps", &SettingsOwner::steps);
  DefRecord(cls, "num_reads", &SettingsOwner::num_reads);
  DefRecord(cls, "seed", &SettingsOwner::seed);
  DefRecord(cls, "dt", &SettingsOwner::dt);
  DefRecord(cls, "timeout", &SettingsOwner::timeout);
  DefRecord(cls, "time_limit", &SettingsOwner::time_limit);
  DefRecord(cls, "verbose", &SettingsOwner::verbose);
  DefRecord(cls, "fast", &SettingsOwner::fast);
  cls.def_prop_ro("steps_hook_calls", &SettingsOwner::steps_hook_calls);
  cls.def_prop_ro("stored_library_path", &SettingsOwner::stored_library_path);
  cls.def("copy", [](const SettingsOwner& owner) { return SettingsOwner(owner); });
  // Moves values_ out of the Python-held owner into a new one; the source stays usable with its
  // moved-from values.
  cls.def("moved", [](SettingsOwner& owner) { return SettingsOwner(std::move(owner)); });
  cls.def("assign_from", [](SettingsOwner& owner, const SettingsOwner& other) { owner = other; });
  // Sets the url record to the very string it stores.
  cls.def("reassign_url", [](SettingsOwner& owner) { owner.url.set(owner.url.get()); });
}
