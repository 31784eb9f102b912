// Python classes of the maker's annealing-service client: KelvorthClient with its nested
// Parameters (and Parameters.Outputs) and Result (with ExecutionTime and ExecutionParameters).
#include "clients/kelvorth/kelvorth_client.hpp"
#include "core/model/model_binding.hpp"
#include "core/poly/poly_binding.hpp"
#include "module/casters.hpp"
#include "module/registrars.hpp"
#include "module/setting_binding.hpp"
#include "module/timedelta_arg.hpp"
#include "solve/client_solve_binding.hpp"
#include "solve/result_binding.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <datetime.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace nb = nanobind;

namespace libtavo {
namespace {

// A NumPy one-dimensional array of const elements, so Python cannot write through it.
template <class T>
using ReadOnlyVector = nb::ndarray<nb::numpy, const T, nb::ndim<1>>;

// A read-only one-dimensional view of `n` elements at `data`, kept alive by `owner`.
template <class T>
ReadOnlyVector<T> View(const T* data, std::size_t n, nb::handle owner) {
  const std::size_t shape[1] = {n};
  // The array points at `data` rather than holding a copy, so it reflects the C++ storage for as
  // long as `owner` lives.
  return ReadOnlyVector<T>(data, 1, shape, owner);
}

// Passes the millisecond count, as a double, to Timedelta; for example, 1500 ms becomes
// Timedelta(1500.0).
auto Milliseconds(std::chrono::duration<std::int64_t, std::milli> ms) {
  return Timedelta(static_cast<double>(ms.count()));
}

// The timeout setter: an int (milliseconds, 32 bits), None, a timedelta (truncated to milliseconds)
// or a finite float (seconds); anything else is a wrong type.
struct TimeoutKind {
  static bool Accepts(PyObject* o) noexcept {
    // The datetime C API is imported on the first call. If that import leaves PyDateTimeAPI null,
    // the timedelta test is skipped and a timedelta is not accepted.
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    return o == Py_None || PyLong_Check(o) || PyFloat_Check(o) || (PyDateTimeAPI && PyDelta_Check(o));
  }
  static constexpr auto Name = nb::detail::const_name("Union[int, datetime.timedelta, None]");
};

// The int and float branches come before the timedelta attempt. Negative values are not rejected
// here.
std::optional<std::chrono::milliseconds> ReadTimeout(nb::handle o) {
  if (o.is_none()) return std::nullopt;
  if (PyLong_Check(o.ptr())) {
    std::int32_t ms = 0;
    // An int that does not fit in int32 raises a type error instead of being truncated.
    if (!ReadInteger(o, true, IntConversion::Index, ms)) throw nb::type_error("timeout must fit in 32 bits");
    return std::chrono::milliseconds(ms);
  }
  if (PyFloat_Check(o.ptr())) {
    const double seconds = PyFloat_AsDouble(o.ptr());
    if (!std::isfinite(seconds)) throw std::invalid_argument("timeout must be finite");
    // The cast truncates toward zero: 1.5 s gives 1500 ms, and 0.0019 s gives 1 ms. The 9.2e18
    // limit keeps the value inside the int64 range before the cast.
    const double ms = seconds * 1000.0;
    if (!std::isfinite(ms) || std::abs(ms) >= 9.2e18) throw nb::type_error("timeout is out of range");
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  // Any other object is tried as a timedelta; an empty result means the object has the wrong type.
  const auto parts = ReadTimedelta(o);
  if (!parts) throw nb::type_error("timeout must be an int, a float, a datetime.timedelta or None");
  return std::chrono::milliseconds(TimedeltaWholeUnits(*parts, 1000));
}

void BindOutputs(nb::class_<KelvorthClientParametersOutputs>& cls) {
  DefSettingProperties(cls);
  DefJsonTextForms(cls, "KelvorthClient.Parameters.Outputs");
}

void BindParameters(nb::class_<KelvorthClientParameters>& cls) {
  DefSettingProperties(cls);
  // The getter returns None when no timeout is set, else a timedelta of the stored milliseconds.
  // The setter's none() argument lets None reach ReadTimeout, which clears the setting.
  cls.def_prop_rw(
      "timeout",
      [](const KelvorthClientParameters& p) -> std::optional<ObjectResult<TimedeltaKind>> {
        const auto& timeout = p.timeout.get();
        if (!timeout) return std::nullopt;
        return Milliseconds(*timeout);
      },
      [](KelvorthClientParameters& p, const ObjectArg<TimeoutKind>& value) { p.timeout.set(ReadTimeout(value.object)); },
      nb::for_setter(nb::arg("value").none()));
  // reference_internal returns the Parameters' own outputs rather than a copy. Edits through it
  // change the parent, and the parent stays alive while the child object exists.
  cls.def_prop_ro(
      "outputs", [](KelvorthClientParameters& p) -> KelvorthClientParametersOutputs& { return p.outputs; },
      nb::rv_policy::reference_internal);
  DefJsonTextForms(cls, "KelvorthClient.Parameters");
}

void BindExecutionTime(nb::class_<KelvorthClientResultExecutionTime>& cls) {
  using T = KelvorthClientResultExecutionTime;
  // The raw counts of the durations are passed to Timedelta.
  cls.def_prop_ro("annealing_time", [](const T& t) { return Timedelta(t.annealing_time.count()); });
  cls.def_prop_ro("queue_time", [](const T& t) { return Timedelta(t.queue_time.count()); });
  cls.def_prop_ro("cpu_time", [](const T& t) { return Timedelta(t.cpu_time.count()); });
  // Builds a new Python list on every access, so changing the list does not change the result.
  cls.def_prop_ro("time_stamps", [](const T& t) {
    std::vector<ObjectResult<TimedeltaKind>> stamps;
    stamps.reserve(t.time_stamps.size());
    for (const KelvorthMilliseconds s : t.time_stamps) stamps.push_back(Timedelta(s.count()));
    return stamps;
  });
  DefJsonTextForms(cls, "KelvorthClient.Result.ExecutionTime");
}

void BindExecutionParameters(nb::class_<KelvorthClientResultExecutionParameters>& cls) {
  using P = KelvorthClientResultExecutionParameters;
  cls.def_prop_ro("num_gpus", [](const P& p) { return p.num_gpus; });
  cls.def_prop_ro("timeout", [](const P& p) { return Milliseconds(p.timeout); });
  cls.def_prop_ro("num_iterations", [](const P& p) { return p.num_iterations; });
  cls.def_prop_ro("penalty_calibration", [](const P& p) { return p.penalty_calibration; });
  // Takes the Python handle of self, not a C++ reference, so the returned view can be tied to the
  // owning object.
  cls.def_prop_ro("penalty_multipliers", [](nb::handle self) {
    const P& p = nb::cast<const P&>(self);
    return View(p.penalty_multipliers.data(), p.penalty_multipliers.size(), self);
  });
  cls.def_prop_ro("version", [](const P& p) { return TextStr(p.version); });
  DefJsonTextForms(cls, "KelvorthClient.Result.ExecutionParameters");
}

void BindResult(nb::class_<KelvorthClientResult>& cls) {
  using R = KelvorthClientResult;
  cls.def_prop_ro(
      "execution_time", [](R& r) -> KelvorthClientResultExecutionTime& { return r.execution_time; },
      nb::rv_policy::reference_internal);
  cls.def_prop_ro("energies", [](nb::handle self) {
    const R& r = nb::cast<const R&>(self);
    return View(r.energies.data(), r.energies.size(), self);
  });
  // Returns one read-only view per spin row. Every row view shares the Result as its owner, so no
  // spin data is copied.
  cls.def_prop_ro("spins", [](nb::handle self) {
    const R& r = nb::cast<const R&>(self);
    std::vector<ReadOnlyVector<std::int8_t>> views;
    views.reserve(r.spins.size());
    for (const auto& row : r.spins) views.push_back(View(row.data(), row.size(), self));
    return views;
  });
  cls.def_prop_ro("feasibilities", [](nb::handle self) {
    const R& r = nb::cast<const R&>(self);
    return View(r.feasibilities.data(), r.feasibilities.size(), self);
  });
  cls.def_prop_ro(
      "execution_parameters",
      [](R& r) -> KelvorthClientResultExecutionParameters& { return r.execution_parameters; },
      nb::rv_policy::reference_internal);
  cls.def_prop_ro("message", [](const R& r) { return TextStr(r.message); });
  DefJsonTextForms(cls, "KelvorthClient.Result");
}

void BindClient(nb::class_<KelvorthClient>& cls) {
  using C = KelvorthClient;
  // The plain constructor keeps every setting at its default.
  cls.def(nb::init<>());
  cls.def(
      "__init__",
      [](C* self, const std::string& token, const std::string& url, std::optional<std::string> proxy) {
        // nanobind gives __init__ uninitialised storage, so the object is built with placement new
        // before its settings are set.
        new (self) C();
        self->token.set(token);
        // An empty url keeps the default url. The token is set even when it is empty, and a None
        // proxy is stored as unset.
        if (!url.empty()) self->url.set(url);
        self->proxy.set(std::move(proxy));
      },
      nb::arg("token") = "", nb::arg("url") = "", nb::arg("proxy").none() = nb::none());
  DefSettingProperties(cls);
  cls.def_prop_ro(
      "parameters", [](C& c) -> KelvorthClientParameters& { return c.parameters; }, nb::rv_policy::reference_internal);
  cls.def_prop_ro("version", [](const C& c) { return TextStr(c.version()); });
  // A static list of degrees; the instance is ignored.
  cls.def_prop_ro("acceptable_degrees", [](const C&) { return C::acceptable_degrees(); });

  DefObjectiveSolve(cls);
  DefJsonTextForms(cls, "KelvorthClient");
}

}  // namespace

void BindKelvorthClient(nb::module_& m) {
  nb::class_<KelvorthClient> client(m, "KelvorthClient");
  nb::class_<KelvorthClientParameters> parameters(client, "Parameters");
  nb::class_<KelvorthClientParametersOutputs> outputs(parameters, "Outputs");
  nb::class_<KelvorthClientResult> result(client, "Result");
  nb::class_<KelvorthClientResultExecutionTime> execution_time(result, "ExecutionTime");
  nb::class_<KelvorthClientResultExecutionParameters> execution_parameters(result, "ExecutionParameters");
  BindOutputs(outputs);
  BindParameters(parameters);
  BindExecutionTime(execution_time);
  BindExecutionParameters(execution_parameters);
  BindResult(result);
  BindClient(client);
}

}  // namespace libtavo
