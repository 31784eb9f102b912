// The record behind every client setting exposed to Python as a property: where the value lives,
// and optional hooks for reading and writing it.
//
// A record points into its owner and its hooks usually capture the owner's `this`, so a record
// must never be copied from one owner into another. Records can be neither copied nor moved, and
// they have no default constructor: an owner declares each record with a default member
// initializer that names its target (and hooks), so every constructor of the owner, its copy and
// move constructors included, binds the records to the object being built. The owner's copy and
// move operations then copy or move only the stored values:
//
//   class Settings {
//     struct Values { std::string url; std::optional<std::int32_t> steps; } values_;
//    public:
//     Property<std::string> url{values_.url};
//     Property<std::optional<std::int32_t>> steps{values_.steps, [this](std::optional<std::int32_t> v) {
//       if (v && *v < 1) throw std::invalid_argument("...");
//       values_.steps = v;
//     }};
//     Settings() = default;
//     Settings(const Settings& o) : values_(o.values_) {}
//     Settings(Settings&& o) noexcept : values_(std::move(o.values_)) {}
//     Settings& operator=(const Settings& o) { values_ = o.values_; return *this; }
//     Settings& operator=(Settings&& o) noexcept { values_ = std::move(o.values_); return *this; }
//   };
//
// A defaulted copy or move of such an owner is deleted (the records forbid it), so forgetting to
// write them is a compile error rather than an owner writing into another object.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace libtavo {

template <class T>
class Property {
 public:
  using GetHook = std::function<const T&()>;
  using SetHook = std::function<void(T)>;

  explicit Property(T& target) : get_target(&target), set_target(&target) {}
  Property(T& target, SetHook set_hook)
      : get_target(&target), setter(std::move(set_hook)), set_target(&target) {}
  Property(T& target, GetHook get_hook, SetHook set_hook)
      : getter(std::move(get_hook)), get_target(&target), setter(std::move(set_hook)), set_target(&target) {}

  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  // The get hook's result when one is installed, else the stored value.
  const T& get() const { return getter ? getter() : *get_target; }

  // Hands a copy of the value to the set hook when one is installed (the hook checks and stores);
  // else stores it. Errors of the hook reach the caller.
  void set(const T& value) {
    if (setter) {
      setter(T(value));
    } else if (&value != set_target) {
      *set_target = value;
    }
  }

 private:
  GetHook getter;
  T* get_target;
  SetHook setter;
  T* set_target;
};

// The value types the clients use, instantiated once in property.cpp.
extern template class Property<bool>;
extern template class Property<std::string>;
extern template class Property<std::optional<bool>>;
extern template class Property<std::optional<std::string>>;
extern template class Property<std::optional<std::filesystem::path>>;
extern template class Property<std::optional<std::vector<double>>>;
extern template class Property<std::optional<std::int32_t>>;
extern template class Property<std::optional<std::uint32_t>>;
extern template class Property<std::optional<std::int64_t>>;
extern template class Property<std::optional<float>>;
extern template class Property<std::optional<double>>;
extern template class Property<std::optional<std::chrono::seconds>>;
extern template class Property<std::optional<std::chrono::milliseconds>>;

}  // namespace libtavo
