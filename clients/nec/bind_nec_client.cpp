// Python classes of the NEC Vector Annealing client: NECVA2Client with its nested Parameters,
// Result (with Result.Timing and Result.Result) and VectorMode.
#include "clients/nec/nec_client.hpp"
#include "core/model/model_binding.hpp"
#include "module/casters.hpp"
#include "module/registrars.hpp"
#include "module/sequence_reading.hpp"
#include "module/setting_binding.hpp"
#include "module/string_or_enum.hpp"
#include "module/timedelta_arg.hpp"
#include "solve/client_solve_binding.hpp"
#include "solve/result_binding.hpp"

#include <datetime.h>
#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

namespace nb = nanobind;

namespace libtavo {
namespace {

using Int32Arg = IntArg<std::int32_t, IntConversion::IntCall>;

// Seconds as a timedelta (sub-microsecond parts dropped).
ObjectResult<TimedeltaKind> Seconds(double seconds) { return Timedelta(seconds * 1000.0); }

// Argument holders of the parameter setters.
struct BetaRangeArg {
  NECVA2BetaRange value;
};
struct FloatListArg {
  std::vector<double> value;
};
// Holds the timeout value, plus a flag set when the float given is NaN or infinite.
struct TimeoutArg {
  std::chrono::seconds value{};
  bool finite = true;  // false for a NaN or infinite float, refused by the setter
};

// PyFloat_AsDouble returns -1.0 with an error set on failure, so a genuine -1.0 is told apart by
// PyErr_Occurred. The error is cleared so that the caster can simply refuse the argument.
bool ReadDouble(PyObject* item, double& out) noexcept {
  out = PyFloat_AsDouble(item);
  if (out == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// A str or bytes object is a Python sequence, but it is refused where a list of numbers is
// expected.
bool IsTextOrBytes(PyObject* o) noexcept { return PyUnicode_Check(o) || PyBytes_Check(o); }

}  // namespace
}  // namespace libtavo

namespace nanobind::detail {

// Any sequence of exactly three items: two numbers and an int.
template <>
struct type_caster<libtavo::BetaRangeArg> {
  // The pair of numbers and the int are read in that order; any item that cannot be read refuses
  // the whole argument.
  NB_TYPE_CASTER(libtavo::BetaRangeArg, const_name("Tuple[float, float, int]"))
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
    PyObject* o = src.ptr();
    if (libtavo::IsTextOrBytes(o) || !PySequence_Check(o)) return false;
    std::vector<object> items;
    // The size check requires exactly three items, so a sequence of two or of four items is
    // refused.
    if (!libtavo::ReadSequenceItems(src, items, 3) || items.size() != 3) return false;
    double low = 0, high = 0;
    std::int32_t steps = 0;
    // The third item is read as a 32-bit int with conversion enabled, whatever the call's
    // conversion flag.
    if (!libtavo::ReadDouble(items[0].ptr(), low) || !libtavo::ReadDouble(items[1].ptr(), high) ||
        !libtavo::ReadInteger(items[2], true, libtavo::IntConversion::IntCall, steps))
      return false;
    value.value = {low, high, steps};
    return true;
  }
};

// Any sequence but a str or a bytes object, every item read as a number.
template <>
struct type_caster<libtavo::FloatListArg> {
  NB_TYPE_CASTER(libtavo::FloatListArg, const_name("List[float]"))
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
    PyObject* o = src.ptr();
    // A failure reading any item refuses the whole sequence.
    if (libtavo::IsTextOrBytes(o) || !PySequence_Check(o)) return false;
    return libtavo::ReadSequence(src, value.value,
                                 [](handle item, double& out) { return libtavo::ReadDouble(item.ptr(), out); });
  }
};

// Seconds as an int (the int rule, 32-bit), a timedelta or a float, each truncated toward zero.
template <>
struct type_caster<libtavo::TimeoutArg> {
  NB_TYPE_CASTER(libtavo::TimeoutArg, const_name("Union[int, datetime.timedelta]"))
  bool from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
    std::int32_t whole = 0;
    // An int is tried first, under the call's conversion flag, before the datetime API is needed.
    if (libtavo::ReadInteger(src, libtavo::Converting(flags), libtavo::IntConversion::IntCall, whole)) {
      value.value = std::chrono::seconds(whole);
      return true;
    }
    // The datetime C API is imported on first use. If the import fails, the Python error is
    // cleared and the argument is refused.
    if (!PyDateTimeAPI) {
      PyDateTime_IMPORT;
      if (!PyDateTimeAPI) {
        PyErr_Clear();
        return false;
      }
    }
    PyObject* o = src.ptr();
    if (const auto parts = libtavo::ReadTimedelta(src)) {
      // A timedelta is reduced to whole seconds, truncated toward zero.
      value.value = std::chrono::seconds(libtavo::TimedeltaWholeUnits(*parts, 1000000));
      return true;
    }
    if (PyFloat_Check(o)) {
      // A NaN or an infinity is refused by the setter; a number of seconds beyond 64 bits has no
      // whole number of seconds.
      const double seconds = std::trunc(PyFloat_AS_DOUBLE(o));
      // A NaN or an infinity is accepted here and marked not finite, so that the setter can raise
      // "timeout must be finite" instead of a type mismatch.
      if (!std::isfinite(seconds)) {
        value.finite = false;
        return true;
      }
      // The bound stays below the int64 maximum, which keeps the cast below defined.
      if (!(std::fabs(seconds) < 9.2e18)) return false;
      value.value = std::chrono::seconds(static_cast<std::int64_t>(seconds));
      return true;
    }
    return false;
  }
};

}  // namespace nanobind::detail

namespace libtavo {
namespace {

// Annotations of the Python objects built here.
struct OptionalTimedeltaKind {
  // The kinds name the Python types of the objects built here, for use in signatures.
  static constexpr auto Name = nb::detail::const_name("Optional[datetime.timedelta]");
};
struct SpinDictKind {
  static constexpr auto Name = nb::detail::const_name("Dict[str, int]");
};
struct EntryListKind {
  static constexpr auto Name = nb::detail::const_name("List[") +
                               nb::detail::make_caster<NECVA2ClientResultResult>::Name + nb::detail::const_name("]");
};
// Python faces of the parameter types: the argument a setter takes (Arg, stored by Store) and the
// value a getter gives for the optional field (Get).
template <class T>
struct ParameterFace {
  using Arg = T;
  // The general face passes the argument through unchanged and returns the optional field as is.
  static T Store(const Arg& a) { return a; }
  static std::optional<T> Get(const std::optional<T>& v) { return v; }
};
template <>
struct ParameterFace<std::int32_t> {
  using Arg = Int32Arg;
  // Int32Arg applies the int rule for 32-bit arguments; only its value is stored.
  static std::int32_t Store(const Arg& a) { return a.value; }
  static std::optional<std::int32_t> Get(const std::optional<std::int32_t>& v) { return v; }
};
template <>
struct ParameterFace<NECVA2BetaRange> {
  using Arg = BetaRangeArg;
  static NECVA2BetaRange Store(const Arg& a) { return a.value; }
  static std::optional<NECVA2BetaRange> Get(const std::optional<NECVA2BetaRange>& v) { return v; }
};
template <>
struct ParameterFace<std::vector<double>> {
  using Arg = FloatListArg;
  static std::vector<double> Store(const Arg& a) { return a.value; }
  static std::optional<std::vector<double>> Get(const std::optional<std::vector<double>>& v) { return v; }
};
template <>
struct ParameterFace<NECVA2ClientVectorMode> {
  using Arg = StringOrEnum<NECVA2ClientVectorMode>;
  // A string or an enum member is resolved to the vector mode.
  static NECVA2ClientVectorMode Store(const Arg& a) { return ResolveStringOrEnum(a); }
  static std::optional<NECVA2ClientVectorMode> Get(const std::optional<NECVA2ClientVectorMode>& v) { return v; }
};
template <>
struct ParameterFace<std::chrono::seconds> {
  using Arg = TimeoutArg;
  // A non-finite float throws std::invalid_argument, which nanobind raises as ValueError.
  static std::chrono::seconds Store(const Arg& a) {
    if (!a.finite) throw std::invalid_argument("timeout must be finite");
    return a.value;
  }
  // An unset timeout reads as None; a set one becomes a timedelta built from its seconds times
  // 1000.
  static ObjectResult<OptionalTimedeltaKind> Get(const std::optional<std::chrono::seconds>& v) {
    if (!v) return {nb::none()};
    return {Timedelta(static_cast<double>(v->count()) * 1000.0).object};
  }
};

// One read-write property per declared parameter: None reads an unset field and clears it.
void DefParameterProperties(nb::class_<NECVA2ClientParameters>& cls) {
  // The default instance is used only to read each setting's name and value type through the
  // member pointers in kSettings. T is the setting's value type with the optional removed.
  const NECVA2ClientParameters probe{};
  std::apply(
      [&](auto... member) {
        (
            [&](auto m) {
              using T = typename std::decay_t<decltype(probe.*m)>::value_type::value_type;
              using Face = ParameterFace<T>;
              const std::string name((probe.*m).name());
              cls.def_prop_rw(
                  name.c_str(), [m](const NECVA2ClientParameters& p) { return Face::Get((p.*m).get()); },
                  [m](NECVA2ClientParameters& p, const std::optional<typename Face::Arg>& value) {
                    // Passing None clears the setting; any other argument is converted by the face
                    // and stored.
                    if (value) {
                      (p.*m).set(Face::Store(*value));
                    } else {
                      (p.*m).set(std::nullopt);
                    }
                  });
            }(member),
            ...);
      },
      NECVA2ClientParameters::kSettings);
}

// The seconds of each timing field are exposed as timedeltas, through Seconds.
void BindResultClasses(nb::class_<NECVA2ClientResult>& result, nb::class_<NECVA2ClientResultTiming>& timing,
                       nb::class_<NECVA2ClientResultResult>& entry) {
  timing.def_prop_ro("execution_time",
                     [](const NECVA2ClientResultTiming& t) { return Seconds(t.execution_time); });
  timing.def_prop_ro("solve_qubo_time",
                     [](const NECVA2ClientResultTiming& t) { return Seconds(t.solve_qubo_time); });
  timing.def_prop_ro("queue_time",
                     [](const NECVA2ClientResultTiming& t) { return Seconds(t.queue_time); });
  DefJsonTextForms(timing, "NECVA2Client.Result.Timing");

  entry.def_prop_ro("constraint", [](const NECVA2ClientResultResult& e) { return e.constraint; });
  entry.def_prop_ro("energy", [](const NECVA2ClientResultResult& e) { return e.energy; });
  entry.def_prop_ro("memory_usage", [](const NECVA2ClientResultResult& e) { return e.memory_usage; });
  entry.def_prop_ro("spin", [](const NECVA2ClientResultResult& e) {
    nb::dict spins;
    // Each access builds a fresh dict, with the spin keys as str and the values as int.
    for (const auto& [key, value] : e.spin) spins[TextStr(key)] = nb::int_(value);
    return ObjectResult<SpinDictKind>{spins};
  });
  entry.def_prop_ro("time", [](const NECVA2ClientResultResult& e) { return Seconds(e.time); });
  DefJsonTextForms(entry, "NECVA2Client.Result.Result");

  result.def_prop_ro("result", [](nb::handle_t<NECVA2ClientResult> self) {
    NECVA2ClientResult& r = nb::cast<NECVA2ClientResult&>(self);
    nb::list items;
    // A new list is built on each access, but its items refer to the C++ entries with
    // reference_internal, so each item keeps the result alive.
    for (NECVA2ClientResultResult& e : r.result) items.append(nb::cast(&e, nb::rv_policy::reference_internal, self));
    return ObjectResult<EntryListKind>{items};
  });
  // The timing is returned by reference, tied to the result's lifetime.
  result.def_prop_ro(
      "timing", [](NECVA2ClientResult& r) -> NECVA2ClientResultTiming& { return r.timing; },
      nb::rv_policy::reference_internal);
  DefJsonTextForms(result, "NECVA2Client.Result");
}

}  // namespace

void BindNECVA2Client(nb::module_& m) {
  // The nested classes are created before any binding, since BindResultClasses fills all three
  // result types. The entry class is also named "Result", nested inside Result.
  nb::class_<NECVA2Client> client(m, "NECVA2Client");
  nb::class_<NECVA2ClientParameters> parameters(client, "Parameters");
  nb::class_<NECVA2ClientResult> result(client, "Result");
  nb::class_<NECVA2ClientResultTiming> timing(result, "Timing");
  nb::class_<NECVA2ClientResultResult> entry(result, "Result");
  nb::enum_<NECVA2ClientVectorMode> vector_mode(client, "VectorMode");

  // Enum members are named from the EnumNames table; str and repr go through the enum's fmt
  // formats.
  for (const auto& [name, value] : EnumNames<NECVA2ClientVectorMode>::kEntries)
    vector_mode.value(std::string(name).c_str(), value);
  vector_mode.def("__str__", [](NECVA2ClientVectorMode v) { return fmt::format("{}", v); });
  vector_mode.def("__repr__", [](NECVA2ClientVectorMode v) { return fmt::format("{:r}", v); });

  DefParameterProperties(parameters);
  DefJsonTextForms(parameters, "NECVA2Client.Parameters");
  BindResultClasses(result, timing, entry);

  client.def(nb::init<>());
  // Token and URL default to empty text, and proxy defaults to None.
  client.def(nb::init<std::string, std::string, std::optional<std::string>>(), nb::arg("token") = "",
             nb::arg("url") = "", nb::arg("proxy") = nb::none());
  DefSettingProperties(client);
  client.def_prop_ro(
      "parameters", [](NECVA2Client& c) -> NECVA2ClientParameters& { return c.parameters; },
      nb::rv_policy::reference_internal);
  client.def_prop_ro("version", [](const NECVA2Client& c) { return TextStr(c.version()); });
  // Bound as a read-only property that ignores the instance and returns the class-wide degrees.
  client.def_prop_ro("acceptable_degrees", [](const NECVA2Client&) { return NECVA2Client::acceptable_degrees(); });

  DefObjectiveSolve(client);

  DefJsonTextForms(client, "NECVA2Client");
}

}  // namespace libtavo
