// Python classes ToshibaSQBM2Client and its nested Parameters, Solution, Result and Solver.
#include "solve/result_binding.hpp"
#include "clients/toshiba/toshiba_client.hpp"
#include "solve/client_solve_binding.hpp"
#include "core/model/model_binding.hpp"
#include "module/casters.hpp"
#include "module/registrars.hpp"
#include "module/repr_pretty.hpp"
#include "module/setting_binding.hpp"
#include "module/string_or_enum.hpp"
#include "module/timedelta_arg.hpp"

#include <fmt/format.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/chrono.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <variant>

namespace nb = nanobind;

namespace libtavo {

namespace {

// A duration of whole seconds given as an int, None, a datetime.timedelta or a float.
struct ToshibaDurationArg {
  ToshibaSeconds value;
  bool finite = true;  // false for a NaN or infinite float, refused by the setter
};

}  // namespace

}  // namespace libtavo

namespace nanobind::detail {

// Lets a duration setter take every accepted Python form through one argument. from_python tries
// the forms in order and records a non-finite float instead of failing, so the setter itself can
// raise a clear error.
template <>
struct type_caster<libtavo::ToshibaDurationArg> {
  NB_TYPE_CASTER(libtavo::ToshibaDurationArg, const_name("Union[int, Optional[datetime.timedelta]]"))
  bool from_python(handle src, uint32_t, cleanup_list* cleanup) noexcept {
    std::int32_t seconds = 0;
    // An integer that ReadInteger accepts as a 32-bit value is taken as whole seconds, so 90
    // becomes 90 s.
    if (libtavo::ReadInteger(src, true, libtavo::IntConversion::Index, seconds)) {
      value.value = std::chrono::seconds(seconds);
      return true;
    }
    // The failed integer read may leave a Python error set. It is cleared so the other forms can
    // still be tried and the noexcept caster returns cleanly.
    if (PyErr_Occurred()) PyErr_Clear();
    if (PyLong_Check(src.ptr())) return false;  // an int outside the 32-bit range
    if (src.is_none()) {
      // None leaves the duration empty.
      value.value.reset();
      return true;
    }
    if (const auto parts = libtavo::ReadTimedelta(src)) {
      // A timedelta is counted in whole seconds, with 1000000 microseconds to the unit.
      value.value = std::chrono::seconds(libtavo::TimedeltaWholeUnits(*parts, 1000000));
      return true;
    }
    if (PyFloat_Check(src.ptr())) {
      // A float is truncated toward zero first, so 2.9 becomes 2 and -2.9 becomes -2.
      const double t = std::trunc(PyFloat_AS_DOUBLE(src.ptr()));
      // NaN and infinities convert successfully but are flagged, so the setter, not overload
      // matching, reports them.
      if (!std::isfinite(t)) {
        value.finite = false;
        return true;
      }
      // Keeps the cast to long long in range: ±9.2e18 stays below the 64-bit limit of about
      // 9.22e18, and larger floats do not convert.
      if (!(t >= -9.2e18 && t <= 9.2e18)) return false;
      value.value = std::chrono::seconds(static_cast<long long>(t));
      return true;
    }
    // Any other object is no duration, so no setter overload matches it.
    return false;
  }
};

}  // namespace nanobind::detail

namespace libtavo {

namespace {

// Gives a bound class str, repr and IPython's _repr_pretty_ from one JSON text function. str and
// repr use the compact text, with repr wrapped as ClassPath(...), and _repr_pretty_ uses the
// indented text.
template <class T, std::string (*Json)(const T&, bool)>
void DefTextForms(nb::class_<T>& cls, const char* class_path) {
  cls.def("__str__", [](const T& self) { return Json(self, false); });
  cls.def("__repr__", [class_path](const T& self) { return fmt::format("{}({})", class_path, Json(self, false)); });
  cls.def("_repr_pretty_", [class_path](const T& self, nb::handle p, Exact<bool> cycle) {
    repr_pretty(p, cycle.value, Json(self, true), 4, class_path);
  });
}

// The same forms for a class bound with a base class, whose nb::class_ type differs and so needs
// its own overload.
template <class T, class Base, std::string (*Json)(const T&, bool)>
void DefTextForms(nb::class_<T, Base>& cls, const char* class_path) {
  cls.def("__str__", [](const T& self) { return Json(self, false); });
  cls.def("__repr__", [class_path](const T& self) { return fmt::format("{}({})", class_path, Json(self, false)); });
  cls.def("_repr_pretty_", [class_path](const T& self, nb::handle p, Exact<bool> cycle) {
    repr_pretty(p, cycle.value, Json(self, true), 4, class_path);
  });
}

void DefDuration(nb::class_<ToshibaSQBM2ClientParameters>& cls, const char* name,
                 Setting<ToshibaSeconds> ToshibaSQBM2ClientParameters::*member) {
  // The getter returns the stored duration. The none() argument lets Python None reach the setter,
  // which empties the value.
  cls.def_prop_rw(
      name, [member](const ToshibaSQBM2ClientParameters& p) -> ToshibaSeconds { return (p.*member).get(); },
      [member, name](ToshibaSQBM2ClientParameters& p, const ToshibaDurationArg& value) {
        // A non-finite float is refused before anything is stored, so the setting keeps its old
        // value.
        if (!value.finite) throw std::invalid_argument(std::string(name) + " must be finite");
        (p.*member).set(value.value);
      },
      nb::for_setter(nb::arg("value").none()));
}

using ResultArray = TypedNdArray<double, nb::numpy, nb::ndim<1>>;

// The solution's values as a writable float64 array over its own storage, kept alive by `self`.
ResultArray ResultView(nb::handle self) {
  // `self` is the Python object. It is passed as the array's owner so that the memory stays valid
  // while the array lives.
  ToshibaSQBM2ClientSolution& s = nb::cast<ToshibaSQBM2ClientSolution&>(self);
  // An empty vector gives no usable data pointer, so a zero-length array points at this static
  // dummy instead.
  static double empty = 0.0;
  const std::size_t shape[1] = {s.result.size()};
  double* data = s.result.empty() ? &empty : s.result.data();
  // Writes through the array change the solution's values in place.
  return {nb::ndarray<nb::numpy, nb::ndim<1>, double>(data, 1, shape, self)};
}

}  // namespace

// Declares the client and its four nested classes before any member is defined, so member
// signatures can name the nested Python types.
void BindToshibaSQBM2Client(nb::module_& m) {
  using Client = ToshibaSQBM2Client;
  using Parameters = ToshibaSQBM2ClientParameters;
  using Solution = ToshibaSQBM2ClientSolution;
  using Result = ToshibaSQBM2ClientResult;

  nb::class_<Client> cls(m, "ToshibaSQBM2Client");
  nb::class_<Parameters> parameters(cls, "Parameters");
  nb::class_<Solution> solution(cls, "Solution");
  // In Python, Result derives from Solution, so a Result also has value, result, param and count.
  nb::class_<Result, Solution> result(cls, "Result");
  nb::enum_<ToshibaSQBM2ClientSolver> solver(cls, "Solver");

  DefSettingProperties(parameters);
  // Defined after the generic setting properties, timeout and maxwait take the int, None,
  // timedelta and float forms of ToshibaDurationArg.
  DefDuration(parameters, "timeout", &Parameters::timeout);
  DefDuration(parameters, "maxwait", &Parameters::maxwait);
  DefTextForms<Parameters, ToshibaSQBM2ClientParametersJson>(parameters, "ToshibaSQBM2Client.Parameters");

  solution.def_prop_ro("value", [](const Solution& s) { return s.value; });
  solution.def_prop_ro("result", &ResultView);
  // Returns the Parameters stored inside the solution, tied to the solution's lifetime, so edits
  // reach the solution itself.
  solution.def_prop_ro(
      "param", [](Solution& s) -> Parameters& { return s.param; }, nb::rv_policy::reference_internal);
  solution.def_prop_ro("count", [](const Solution& s) { return s.count; });
  DefTextForms<Solution, ToshibaSQBM2ClientSolutionJson>(solution, "ToshibaSQBM2Client.Solution");

  result.def_prop_ro("id", [](const Result& r) { return TextStr(r.id); });
  // time and wait come out as datetime.timedelta.
  result.def_prop_ro("time", [](const Result& r) { return SecondsTimedelta(r.time); });
  result.def_prop_ro("wait", [](const Result& r) { return SecondsTimedelta(r.wait); });
  result.def_prop_ro("message", [](const Result& r) { return TextStr(r.message); });
  result.def_prop_ro("runs", [](const Result& r) { return r.runs; });
  // others is copied into a new list, so changing the list does not change the result.
  result.def_prop_ro("others", [](const Result& r) { return std::vector<Solution>(r.others); });
  DefTextForms<Result, Solution, ToshibaSQBM2ClientResultJson>(result, "ToshibaSQBM2Client.Result");

  // Enum members take their names from the same name table that ToshibaSolverName searches.
  for (const auto& [name, value] : EnumNames<ToshibaSQBM2ClientSolver>::kEntries)
    solver.value(std::string(name).c_str(), value);
  // str and repr use the enum's fmt formatter, plain and with the r spec.
  solver.def("__str__", [](ToshibaSQBM2ClientSolver s) { return fmt::format("{}", s); });
  solver.def("__repr__", [](ToshibaSQBM2ClientSolver s) { return fmt::format("{:r}", s); });

  cls.def(nb::init<>());
  // token, url and proxy are all optional. An empty url keeps the client's default URL (see the
  // constructor).
  cls.def(nb::init<const std::string&, const std::string&, std::optional<std::string>>(), nb::arg("token") = "",
          nb::arg("url") = "", nb::arg("proxy") = nb::none());
  DefSettingProperties(cls);
  // Names too.
  cls.def_prop_rw(
      "solver", [](const Client& c) { return c.solver.get(); },
      [](Client& c, const StringOrEnum<ToshibaSQBM2ClientSolver>& value) {
        // The value may be a solver name or a member, and ResolveStringOrEnum turns it into the
        // member before it is stored.
        c.solver.set(ResolveStringOrEnum(value));
      });
  // Returns the client's own Parameters, tied to the client's lifetime, so
  // client.parameters.timeout = 5 changes the client.
  cls.def_prop_ro(
      "parameters", [](Client& c) -> Parameters& { return c.parameters; }, nb::rv_policy::reference_internal);
  // Reading version or acceptable_degrees may query the server, since both depend on GetVersion.
  cls.def_prop_ro("version", [](const Client& c) { return TextStr(c.GetVersion()); });
  cls.def_prop_ro("acceptable_degrees", [](const Client& c) { return c.GetAcceptableDegrees(); });
  // Returns True when the server answers and raises otherwise.
  cls.def("health_check", [](const Client& c) { return c.HealthCheck(); });

  // Adds the objective solve methods shared by the clients, then the text forms.
  DefObjectiveSolve(cls);
  DefTextForms<Client, ToshibaSQBM2ClientJson>(cls, "ToshibaSQBM2Client");
}

}  // namespace libtavo
