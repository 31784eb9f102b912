// Python classes of the Gurobi client: GurobiClient with its nested Parameters, Result and
// Result.OptimizationStatusCode.
#include "clients/gurobi/gurobi_client.hpp"
#include "core/model/model_binding.hpp"
#include "module/casters.hpp"
#include "module/registrars.hpp"
#include "module/setting_binding.hpp"
#include "module/timedelta_arg.hpp"
#include "solve/client_solve_binding.hpp"
#include "solve/result_binding.hpp"

#include <fmt/format.h>
#include <nanobind/stl/chrono.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

namespace nb = nanobind;

namespace libtavo {
namespace {

struct TimeStampsKind {
  // Type name shown in signatures for time_stamps, which is returned as an untyped list.
  static constexpr auto Name = nb::detail::const_name("List[Tuple[float, datetime.timedelta]]");
};

using ReadOnlyVector = nb::ndarray<nb::numpy, const double, nb::ndim<1>>;

// Wraps the values as a read-only NumPy array that `owner` keeps alive; an empty vector points at
// a static zero so the array never gets a null data pointer.
ReadOnlyVector View(const std::vector<double>& values, nb::handle owner) {
  static const double empty = 0.0;
  const std::size_t shape[1] = {values.size()};
  return ReadOnlyVector(values.empty() ? &empty : values.data(), 1, shape, owner);
}

std::span<const SharedConstraint> NoConstraints() { return {}; }

// Dereferences whichever alternative the objective holds and calls the matching Tune overload.
void Tune(const GurobiClient& client, const Objective& objective, std::span<const SharedConstraint> constraints) {
  std::visit([&](const auto& o) { client.Tune(*o, constraints); }, objective);
}

// The shared library of an installed gurobipy package, found without importing it.
void FindPackageLibrary() {
  // Any failure (no package, no origin, a Python error) leaves the candidates unset and clears the
  // Python error, so binding goes on.
  try {
    nb::object spec = nb::module_::import_("importlib.util").attr("find_spec")("gurobipy");
    if (spec.is_none() || nb::getattr(spec, "origin", nb::none()).is_none()) return;
    nb::object folder = nb::module_::import_("pathlib").attr("Path")(spec.attr("origin")).attr("parent") / nb::str(".libs");
    std::vector<std::string> paths;
    // Reverse name order, so file names that sort later are listed first.
    for (nb::handle path : nb::module_::import_("builtins").attr("sorted")(folder.attr("glob")("libgurobi*.so"), nb::arg("reverse") = true))
      paths.push_back(nb::cast<std::string>(nb::str(path)));
    gurobi::SetPackageLibraryCandidates(std::move(paths));
  } catch (const std::exception&) {
    PyErr_Clear();
  }
}

struct DurationArgKind {
  static constexpr auto Name = nb::detail::const_name("Union[float, Optional[datetime.timedelta]]");
};
struct OptionalTimedeltaKind {
  static constexpr auto Name = nb::detail::const_name("Optional[datetime.timedelta]");
};

// Durations are set as seconds (any number) or as a timedelta, and read as a timedelta.
void DefDurationProperty(nb::class_<GurobiClientParameters>& cls, const char* name,
                         Setting<detail::GurobiDuration> GurobiClientParameters::*member) {
  cls.def_prop_rw(
      name,
      [member](const GurobiClientParameters& p) -> ObjectResult<OptionalTimedeltaKind> {
        // The stored duration counts seconds; e.g. 1.5 s gives 1500 ms for the timedelta.
        const auto& value = (p.*member).get();
        if (!value) return {nb::none()};
        return {MillisecondsToTimedelta(value->count() * 1000.0)};
      },
      [member](GurobiClientParameters& p, nb::handle value) {
        if (value.is_none()) {
          (p.*member).set(std::nullopt);
          return;
        }
        // A number is tried first; -1.0 with a set error is PyFloat_AsDouble's failure signal,
        // since -1.0 alone is a valid value.
        const double seconds = PyFloat_AsDouble(value.ptr());
        if (!(seconds == -1.0 && PyErr_Occurred())) {
          (p.*member).set(std::chrono::duration<double>(seconds));
          return;
        }
        // The error from the number attempt is cleared before the timedelta is read, so it does
        // not leak into the next Python call.
        PyErr_Clear();
        const auto parts = ReadTimedelta(value);
        if (!parts) throw nb::type_error("a number of seconds or a datetime.timedelta is required");
        (p.*member).set(std::chrono::duration<double>(TimedeltaSeconds(*parts)));
      },
      nb::for_setter(nb::arg("value").none()));
}

// One read-write property per parameter, in table order; durations as above.
void DefParameterProperties(nb::class_<GurobiClientParameters>& cls) {
  // A default instance used only to give each setting's name to its property.
  const GurobiClientParameters probe;
  for (const GurobiParameter& row : GurobiParameterTable()) {
    std::visit(
        [&](auto member) {
          // Duration members are picked at compile time by their pointer type; every other setting
          // goes to the generic property.
          if constexpr (std::is_same_v<decltype(member), Setting<detail::GurobiDuration> GurobiClientParameters::*>) {
            DefDurationProperty(cls, std::string((probe.*member).name()).c_str(), member);
          } else {
            detail::DefSettingProperty(cls, probe, member);
          }
        },
        row.member);
  }
}

void BindResult(nb::class_<GurobiClientResult>& result) {
  result.def_prop_ro("status", [](const GurobiClientResult& r) { return r.status; });
  // runtime is in seconds and is scaled to milliseconds for the timedelta.
  result.def_prop_ro("runtime", [](const GurobiClientResult& r) { return Timedelta(r.runtime * 1000.0); });
  result.def_prop_ro("obj_val", [](const GurobiClientResult& r) { return r.obj_val; });
  result.def_prop_ro("obj_bound", [](const GurobiClientResult& r) { return r.obj_bound; });
  result.def_prop_ro("obj_bound_c", [](const GurobiClientResult& r) { return r.obj_bound_c; });
  result.def_prop_ro("mip_gap", [](const GurobiClientResult& r) { return r.mip_gap; });
  result.def_prop_ro("int_vio", [](const GurobiClientResult& r) { return r.int_vio; });
  result.def_prop_ro("bound_vio", [](const GurobiClientResult& r) { return r.bound_vio; });
  result.def_prop_ro("constr_vio", [](const GurobiClientResult& r) { return r.constr_vio; });
  result.def_prop_ro("iter_count", [](const GurobiClientResult& r) { return r.iter_count; });
  result.def_prop_ro("bar_iter_count", [](const GurobiClientResult& r) { return r.bar_iter_count; });
  result.def_prop_ro("node_count", [](const GurobiClientResult& r) { return r.node_count; });
  result.def_prop_ro("farkas_proof", [](const GurobiClientResult& r) { return r.farkas_proof; });
  result.def_prop_ro("sol_count", [](const GurobiClientResult& r) { return r.sol_count; });
  result.def_prop_ro("pool_obj_bound", [](const GurobiClientResult& r) { return r.pool_obj_bound; });
  // Self is taken as a handle so it can be the array's owner, keeping the Result alive while the
  // array is used.
  result.def_prop_ro("pool_obj_val", [](nb::handle_t<GurobiClientResult> self) -> std::optional<ReadOnlyVector> {
    const GurobiClientResult& r = nb::cast<const GurobiClientResult&>(self);
    if (!r.pool_obj_val) return std::nullopt;
    return View(*r.pool_obj_val, self);
  });
  result.def_prop_ro("var_names", [](const GurobiClientResult& r) -> std::optional<std::vector<std::string>> {
    if (!r.var_names) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(r.var_names->size());
    // Names from the library may not be UTF-8; bytes that are not are escaped before they become
    // Python strings.
    for (const std::string& name : *r.var_names) names.push_back(EscapeInvalidUtf8(name));
    return names;
  });
  result.def_prop_ro("x", [](nb::handle_t<GurobiClientResult> self) -> std::optional<ReadOnlyVector> {
    const GurobiClientResult& r = nb::cast<const GurobiClientResult&>(self);
    if (!r.x) return std::nullopt;
    return View(*r.x, self);
  });
  result.def_prop_ro("xn", [](nb::handle_t<GurobiClientResult> self) -> std::optional<std::vector<ReadOnlyVector>> {
    const GurobiClientResult& r = nb::cast<const GurobiClientResult&>(self);
    if (!r.xn) return std::nullopt;
    std::vector<ReadOnlyVector> views;
    views.reserve(r.xn->size());
    // Each solution gets its own view, all owned by the same Result.
    for (const std::vector<double>& solution : *r.xn) views.push_back(View(solution, self));
    return views;
  });
  result.def_prop_ro("time_stamps", [](const GurobiClientResult& r) {
    nb::list stamps;
    // Each entry pairs an objective value with its milliseconds, shown as a timedelta.
    for (const auto& [objective, ms] : r.time_stamps) stamps.append(nb::make_tuple(objective, MillisecondsToTimedelta(ms)));
    return ObjectResult<TimeStampsKind>{stamps};
  });
  DefJsonTextForms(result, "GurobiClient.Result");
}

}  // namespace

void BindGurobiClient(nb::module_& m) {
  // Runs before the classes are defined, so candidates from an installed gurobipy are set before
  // any client exists.
  FindPackageLibrary();
  nb::class_<GurobiClient> client(m, "GurobiClient");
  nb::class_<GurobiClientParameters> parameters(client, "Parameters");
  nb::class_<GurobiClientResult> result(client, "Result");
  nb::enum_<gurobi::OptimizationStatusCode> status(result, "OptimizationStatusCode");

  DefParameterProperties(parameters);
  DefJsonTextForms(parameters, "GurobiClient.Parameters");

  // Python member names are taken from the EnumNames table, so they match the C++ names.
  for (const auto& [name, value] : EnumNames<gurobi::OptimizationStatusCode>::kEntries)
    status.value(std::string(name).c_str(), value);
  // str gives the bare name; repr prefixes it with the enum's class name.
  status.def("__str__", [](gurobi::OptimizationStatusCode v) { return std::string(StatusName(v)); });
  status.def("__repr__",
             [](gurobi::OptimizationStatusCode v) { return fmt::format("OptimizationStatusCode.{}", StatusName(v)); });
  BindResult(result);

  client.def(nb::init<>());
  client.def(
      "__init__",
      [](GurobiClient* self, const std::string& library_path) {
        // Built in nanobind's storage; if setting the path throws, the object is destroyed before
        // rethrowing so no half-built instance remains.
        auto* c = new (self) GurobiClient();
        try {
          c->SetLibraryPath(library_path);
        } catch (...) {
          c->~GurobiClient();
          throw;
        }
      },
      nb::arg("library_path"));
  DefSettingProperties(client);
  // reference_internal keeps the client alive while Python holds its parameters.
  client.def_prop_ro(
      "parameters", [](GurobiClient& c) -> GurobiClientParameters& { return c.parameters; },
      nb::rv_policy::reference_internal);
  client.def_prop_ro("version", [](const GurobiClient& c) { return c.version(); });
  client.def_prop_ro("acceptable_degrees", [](const GurobiClient&) { return GurobiClient::acceptable_degrees(); });

  DefObjectiveSolve(client);

  // Three overloads: objective alone, constraints alone against a zero objective, or both.
  client.def(
      "tune", [](const GurobiClient& c, const ObjectiveArg& objective) { Tune(c, objective.value, NoConstraints()); },
      nb::arg("objective"));
  client.def(
      "tune",
      [](const GurobiClient& c, const ConstraintArgument& constraint) {
        Tune(c, ZeroObjective(), constraint.items());
      },
      nb::arg("constraint"));
  client.def(
      "tune",
      [](const GurobiClient& c, const ObjectiveArg& objective, const ConstraintArgument& constraint) {
        Tune(c, objective.value, constraint.items());
      },
      nb::arg("objective"), nb::arg("constraint"));

  DefJsonTextForms(client, "GurobiClient");
}

}  // namespace libtavo
