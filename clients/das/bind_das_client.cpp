// Python classes of DASClient: the client, its parameters and schedule, the three enumerations and
// the result.
#include "clients/das/das_client.hpp"
#include "clients/das/das_solver_binding.hpp"
#include "core/array/poly_array.hpp"
#include "core/model/model_binding.hpp"
#include "module/casters.hpp"
#include "module/registrars.hpp"
#include "module/setting_binding.hpp"
#include "module/string_or_enum.hpp"
#include "solve/result_binding.hpp"

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>

namespace nb = nanobind;

namespace libtavo {
namespace {

using Int32Arg = IntArg<std::int32_t, IntConversion::IntCall>;

// The members in value order; str the entry name, repr "{enumeration}.{entry}".
template <class E, class Scope>
void BindDASEnum(Scope& scope, const char* name) {
  // Members are registered in the order of EnumNames<E>::kEntries, which is the value order for
  // all three enumerations here.
  nb::enum_<E> e(scope, name);
  // The table's names are string_views, which need not end in a null character, so each is copied
  // into a std::string to get a C string.
  for (const auto& [entry, value] : EnumNames<E>::kEntries) e.value(std::string(entry).c_str(), value);
  // Both methods use the DAS enumeration formatters: the empty spec yields the entry name, as in
  // SA, and the r spec the form with the enumeration's name.
  e.def("__str__", [](E value) { return fmt::format("{}", value); });
  e.def("__repr__", [](E value) { return fmt::format("{:r}", value); });
}

// A property over an optional setting whose setter reads `Arg` (or None) and converts it first; a
// failed conversion leaves the setting as it was.
template <class Owner, class T, class Arg, class Convert>
void DefConvertingSetting(nb::class_<Owner>& cls, const char* name, Setting<std::optional<T>> Owner::*member,
                          Convert convert) {
  // The getter returns a copy of the optional value, so None when unset. The setter converts
  // before calling set, so a throwing conversion never reaches the setting, and None unsets it.
  cls.def_prop_rw(
      name, [member](const Owner& owner) -> std::optional<T> { return (owner.*member).get(); },
      [member, convert](Owner& owner, const std::optional<Arg>& value) {
        (owner.*member).set(value ? std::optional<T>(convert(*value)) : std::nullopt);
      });
}

template <class Owner, class E>
void DefEnumSetting(nb::class_<Owner>& cls, const char* name, Setting<std::optional<E>> Owner::*member) {
  // The Python value may be a string or the enumeration member; ResolveStringOrEnum turns either
  // into E before it is stored.
  DefConvertingSetting<Owner, E, StringOrEnum<E>>(cls, name, member,
                                                  [](const StringOrEnum<E>& v) { return ResolveStringOrEnum(v); });
}

template <class Owner>
void DefIntSetting(nb::class_<Owner>& cls, const char* name, Setting<std::optional<std::int32_t>> Owner::*member) {
  // Only the int32_t the argument holds is stored; the conversion rules are those of IntArg with
  // IntConversion::IntCall.
  DefConvertingSetting<Owner, std::int32_t, Int32Arg>(cls, name, member, [](const Int32Arg& v) { return v.value; });
}

// The package's file, looked up once per client.
std::optional<std::string> LibraryPath(DASClient& client) {
  // The imports of inspect and pysoan happen only on the first read. The result is cached in the
  // client record, so later reads skip Python, and an import failure raises before anything is
  // cached.
  if (!client.library_path) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object package = nb::module_::import_("pysoan");
    nb::object file = inspect.attr("getfile")(package);
    // A non-str result from inspect.getfile is refused with BadCast rather than cast.
    if (!PyUnicode_Check(file.ptr())) throw BadCast();
    client.library_path = nb::cast<std::string>(file);
  }
  return client.library_path;
}

// The client's Solve or DryRun overload for the objective's alternative, with the checks.
DASClientResult Solve(const DASClient& client, const ObjectiveArg& objective) {
  // Each variant alternative is a pointer, dereferenced to pick the Poly or Matrix overload;
  // skip_check is false, so the objective checks always run from Python.
  return std::visit([&](const auto& o) { return client.Solve(*o, false); }, objective.value);
}

void DryRun(const DASClient& client, const ObjectiveArg& objective) {
  std::visit([&](const auto& o) { client.DryRun(*o, false); }, objective.value);
}

}  // namespace

void BindDASClient(nb::module_& m) {
  using namespace nb::literals;

  // Parameters, Schedule, the enumerations and Result are nested under DASClient, so Python names
  // them DASClient.Parameters and so on.
  nb::class_<DASClient> client(m, "DASClient");
  nb::class_<DASClientParameters> parameters(client, "Parameters");
  nb::class_<DASClientParametersSchedule> schedule(parameters, "Schedule");
  BindDASEnum<DASClientAlgorithm>(client, "Algorithm");
  BindDASEnum<DASClientScheduleType>(client, "ScheduleType");
  BindDASEnum<DASClientProc>(client, "Proc");
  nb::class_<DASClientResult> result(client, "Result");

  DefSettingProperties(schedule);
  DefEnumSetting(schedule, "algorithm", &DASClientParametersSchedule::algorithm);
  DefIntSetting(schedule, "anneal_time", &DASClientParametersSchedule::anneal_time);
  DefJsonTextForms(schedule, "DASClient.Parameters.Schedule");

  DefSettingProperties(parameters);
  // The flag is `is_auto` in the texts and `auto` in Python.
  nb::delattr(parameters, "is_auto");
  DefConvertingSetting<DASClientParameters, bool, Exact<bool>>(parameters, "auto", &DASClientParameters::is_auto,
                                                               [](const Exact<bool>& v) { return v.value; });
  DefEnumSetting(parameters, "algorithm", &DASClientParameters::algorithm);
  DefIntSetting(parameters, "trotter", &DASClientParameters::trotter);
  DefIntSetting(parameters, "anneal_time", &DASClientParameters::anneal_time);
  DefIntSetting(parameters, "repetition", &DASClientParameters::repetition);
  DefEnumSetting(parameters, "proc", &DASClientParameters::proc);
  DefEnumSetting(parameters, "schedule_type", &DASClientParameters::schedule_type);
  // reference_internal hands out the parameters' own schedule object and keeps the owner alive
  // while the Python reference exists, so edits through it change the parameters.
  parameters.def_prop_ro(
      "schedule", [](DASClientParameters& p) -> DASClientParametersSchedule& { return p.schedule; },
      nb::rv_policy::reference_internal);
  DefJsonTextForms(parameters, "DASClient.Parameters");

  // execution_time is stored in seconds and scaled by 1000 before it is handed to Timedelta;
  // elapsed has no Python property.
  result.def_prop_ro("execution_time", [](const DASClientResult& r) { return Timedelta(r.execution_time * 1000.0); });
  result.def_prop_ro("energy", [](const DASClientResult& r) { return r.energy; });
  result.def_prop_ro("spins", [](const DASClientResult& r) { return r.spins; });
  DefJsonTextForms(result, "DASClient.Result");

  client.def(nb::init<>());
  DefSettingProperties(client);
  client.def_prop_ro("library_path", &LibraryPath);
  client.def_prop_ro(
      "parameters", [](DASClient& c) -> DASClientParameters& { return c.parameters; },
      nb::rv_policy::reference_internal);
  client.def_prop_ro("version", [](const DASClient&) { return std::string(DASClient::kVersion); });
  client.def_prop_ro("acceptable_degrees", [](const DASClient&) { return DASClient::acceptable_degrees(); });
  // Two overloads of solve, told apart by dry_run: this one matches false or an omitted dry_run
  // and returns the result, the next matches true, only writes the request file and returns None.
  client.def(
      "solve", [](const DASClient& c, const ObjectiveArg& objective, const FalseArg&) { return Solve(c, objective); },
      "objective"_a, "dry_run"_a = false);
  client.def(
      "solve", [](const DASClient& c, const ObjectiveArg& objective, const TrueArg&) { DryRun(c, objective); },
      "objective"_a, "dry_run"_a);
  DefJsonTextForms(client, "DASClient");

  // Installing the solver maker here makes solves possible once the module is loaded; until then
  // MakeSoanSolver throws kSoanSolverMakeFailed.
  InstallSoanSolverMaker();
}

}  // namespace libtavo
