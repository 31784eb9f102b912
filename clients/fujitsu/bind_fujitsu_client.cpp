// Python classes FujitsuDA4Client (with its nested answer and parameter classes) and
// FujitsuDA3cClient.
#include "clients/fujitsu/fujitsu_client.hpp"
#include "core/model/model_binding.hpp"
#include "module/casters.hpp"
#include "module/registrars.hpp"
#include "module/repr_pretty.hpp"
#include "module/setting_binding.hpp"
#include "module/timedelta_arg.hpp"
#include "solve/client_solve_binding.hpp"
#include "solve/result_binding.hpp"

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace nb = nanobind;

namespace libtavo {
namespace {

// datetime.datetime, annotated as such.
struct DatetimeKind {
  // The name nanobind shows for DatetimeResult in Python signatures.
  static constexpr auto Name = nb::detail::const_name("datetime.datetime");
};
using DatetimeResult = ObjectResult<DatetimeKind>;

// time_limit_sec from Python: an int within 32 bits (seconds), a timedelta or a finite float
// (truncated to whole seconds), or None.
std::optional<std::chrono::seconds> ReadTimeLimit(nb::handle value) {
  // None clears the limit: the setter stores an empty optional.
  if (value.is_none()) return std::nullopt;
  // PyLong_AsLongLongAndOverflow reports overflow through the flag instead of raising. An int
  // outside 32 bits, such as 2**40, skips the other branches and ends at the type_error below.
  // Python bools are ints here, so True gives 1 second.
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0 && v >= INT32_MIN && v <= INT32_MAX) return std::chrono::seconds(v);
  } else if (PyFloat_Check(value.ptr())) {
    // Truncation goes toward zero: 2.9 gives 2 s, and -1.5 gives -1 s.
    const double v = std::trunc(PyFloat_AsDouble(value.ptr()));
    // Infinity and NaN are rejected as invalid_argument before any range check.
    if (!std::isfinite(v)) throw std::invalid_argument("time_limit_sec must be finite");
    // The upper bound is exclusive because INT64_MAX as a double rounds up to 2^63, which does not
    // fit in int64.
    if (v >= static_cast<double>(INT64_MIN) && v < static_cast<double>(INT64_MAX))
      return std::chrono::seconds(static_cast<std::int64_t>(v));
    // The Python error is set first, so python_error surfaces as OverflowError with this text.
    PyErr_SetString(PyExc_OverflowError, "time_limit_sec is out of range");
    throw nb::python_error();
  } else if (const auto parts = ReadTimedelta(value)) {
    return std::chrono::seconds(TimedeltaWholeUnits(*parts, 1000000));
  }
  throw nb::type_error("time_limit_sec must be an int, a float, a datetime.timedelta or None");
}

// A solver timing in milliseconds; one read from a NaN spelling is an OverflowError like an infinite one.
ObjectResult<TimedeltaKind> TimingDuration(double ms) {
  // Only NaN is checked here; std::overflow_error reaches Python as OverflowError.
  if (std::isnan(ms)) throw std::overflow_error("cannot convert float NaN to integer");
  return Timedelta(ms);
}

// str / repr / _repr_pretty_ of an answer record: compact JSON, "<class path>(<json>)", and the
// indented JSON through the pretty printer.
template <class T, class Cls>
void DefTextForms(Cls& cls, const char* class_path, bool with_str = true) {
  // With with_str false the caller defines its own __str__ afterwards, as CommonError does.
  if (with_str) cls.def("__str__", [](const T& v) { return FujitsuJson(v); });
  // class_path is captured as a pointer, so callers pass string literals that outlive the class.
  cls.def("__repr__", [class_path](const T& v) { return fmt::format("{}({})", class_path, FujitsuJson(v)); });
  cls.def(
      "_repr_pretty_",
      [class_path](const T& v, nb::handle p, Exact<bool> cycle) {
        // The pretty printer gets the indented JSON, an indent of 4, and the class path.
        repr_pretty(p, cycle.value, FujitsuJson(v, true), 4, class_path);
      },
      nb::arg("p"), nb::arg("cycle"));
}

// A list of views of the elements of `items`, each keeping `owner` alive.
template <class T>
nb::list Views(const std::vector<T>& items, nb::handle owner) {
  nb::list list;
  // reference_internal ties each element view to `owner`, so the list object stays alive while any
  // view exists and no element is copied.
  for (const T& item : items) list.append(nb::cast(&item, nb::rv_policy::reference_internal, owner));
  return list;
}

// Every nested class is created before any property, so each getter can return another nested type
// by its registered class.
void BindAnswerClasses(nb::class_<FujitsuDA4Client>& client) {
  nb::class_<FujitsuDA4ClientProgress> progress(client, "Progress");
  nb::class_<FujitsuDA4ClientQuboSolution> solution(client, "QuboSolution");
  nb::class_<FujitsuDA4ClientSolverTiming> timing(client, "SolverTiming");
  nb::class_<FujitsuDA4ClientQuboSolutionList> solution_list(client, "QuboSolutionList");
  nb::enum_<FujitsuDA4ClientJobStatusEnum> status(client, "JobStatus", nb::is_arithmetic());
  nb::class_<FujitsuDA4ClientResult> result(client, "Result");
  // QuboResponse is a second name for the same Result class object.
  client.attr("QuboResponse") = result;
  nb::class_<FujitsuDA4ClientCommonError> common_error(client, "CommonError");
  nb::class_<FujitsuDA4ClientJobStatusInfo> job_info(client, "JobStatusInfo");

  progress.def_prop_ro("energy", [](const FujitsuDA4ClientProgress& v) { return v.energy; });
  progress.def_prop_ro("penalty_energy", [](const FujitsuDA4ClientProgress& v) { return v.penalty_energy; });
  progress.def_prop_ro("time", [](const FujitsuDA4ClientProgress& v) { return SecondsTimedelta(v.time); });
  DefTextForms<FujitsuDA4ClientProgress>(progress, "FujitsuDA4Client.Progress");

  solution.def_prop_ro("energy", [](const FujitsuDA4ClientQuboSolution& v) { return v.energy; });
  solution.def_prop_ro("penalty_energy", [](const FujitsuDA4ClientQuboSolution& v) { return v.penalty_energy; });
  solution.def_prop_ro("frequency", [](const FujitsuDA4ClientQuboSolution& v) { return v.frequency; });
  // Each access builds a fresh dict with text keys and Python bool values; editing it does not
  // change the solution.
  solution.def_prop_ro("configuration", [](const FujitsuDA4ClientQuboSolution& v) {
    nb::dict dict;
    for (const auto& [key, value] : v.configuration) dict[TextStr(key)] = nb::bool_(value);
    return dict;
  });
  DefTextForms<FujitsuDA4ClientQuboSolution>(solution, "FujitsuDA4Client.QuboSolution");

  timing.def_prop_ro("solve_time",
                     [](const FujitsuDA4ClientSolverTiming& v) { return TimingDuration(v.solve_time); });
  timing.def_prop_ro("total_elapsed_time", [](const FujitsuDA4ClientSolverTiming& v) {
    return TimingDuration(v.total_elapsed_time);
  });
  DefTextForms<FujitsuDA4ClientSolverTiming>(timing, "FujitsuDA4Client.SolverTiming");

  // The getter takes the raw handle so it can pass self as the owner of the views.
  solution_list.def_prop_ro(
      "progress", [](nb::handle self) { return Views(nb::cast<const FujitsuDA4ClientQuboSolutionList&>(self).progress, self); });
  solution_list.def_prop_ro("result_status",
                            [](const FujitsuDA4ClientQuboSolutionList& v) { return v.result_status; });
  solution_list.def_prop_ro(
      "solutions",
      [](nb::handle self) { return Views(nb::cast<const FujitsuDA4ClientQuboSolutionList&>(self).solutions, self); });
  // timing is returned by reference into the list object, which stays alive while the view does.
  solution_list.def_prop_ro(
      "timing", [](FujitsuDA4ClientQuboSolutionList& v) -> const FujitsuDA4ClientSolverTiming& { return v.timing; },
      nb::rv_policy::reference_internal);
  DefTextForms<FujitsuDA4ClientQuboSolutionList>(solution_list, "FujitsuDA4Client.QuboSolutionList");

  // Names and values come from EnumNames; std::string gives each name a terminated copy for
  // value().
  for (const auto& [name, value] : EnumNames<FujitsuDA4ClientJobStatusEnum>::kEntries)
    status.value(std::string(name).c_str(), value);
  status.def("__str__", [](FujitsuDA4ClientJobStatusEnum s) { return fmt::format("{}", s); });
  // repr uses the enum formatter's "r" spec, while str uses its default.
  status.def("__repr__", [](FujitsuDA4ClientJobStatusEnum s) { return fmt::format("{:r}", s); });

  result.def_prop_ro(
      "qubo_solution",
      [](FujitsuDA4ClientResult& v) -> const FujitsuDA4ClientQuboSolutionList& { return v.qubo_solution; },
      nb::rv_policy::reference_internal);
  result.def_prop_ro("status", [](const FujitsuDA4ClientResult& v) { return v.status; });
  result.def_prop_ro("message", [](const FujitsuDA4ClientResult& v) { return TextStr(v.message); });
  DefTextForms<FujitsuDA4ClientResult>(result, "FujitsuDA4Client.Result");

  common_error.def_prop_ro("code", [](const FujitsuDA4ClientCommonError& v) { return v.error.code; });
  common_error.def_prop_ro("title", [](const FujitsuDA4ClientCommonError& v) { return TextStr(v.error.title); });
  common_error.def_prop_ro("message", [](const FujitsuDA4ClientCommonError& v) { return TextStr(v.error.message); });
  // str shows the inner error object alone.
  DefTextForms<FujitsuDA4ClientCommonError>(common_error, "FujitsuDA4Client.CommonError", false);
  // Defined after DefTextForms, which skipped __str__: str shows only the inner error, while repr
  // shows the whole record.
  common_error.def("__str__", [](const FujitsuDA4ClientCommonError& v) { return FujitsuJson(v.error); });

  job_info.def_prop_ro("job_id", [](const FujitsuDA4ClientJobStatusInfo& v) { return TextStr(v.job_id); });
  job_info.def_prop_ro("job_status", [](const FujitsuDA4ClientJobStatusInfo& v) { return v.job_status; });
  job_info.def_prop_ro("start_time", [](const FujitsuDA4ClientJobStatusInfo& v) {
    // datetime is imported on each access; %z parses the offset in start_time, so the result
    // carries its time zone.
    nb::object datetime = nb::module_::import_("datetime").attr("datetime");
    return DatetimeResult{datetime.attr("strptime")(TextStr(v.start_time),
                                                    "%Y-%m-%dT%H:%M:%S%z")};
  });
  DefTextForms<FujitsuDA4ClientJobStatusInfo>(job_info, "FujitsuDA4Client.JobStatusInfo");
}

void BindParameters(nb::class_<FujitsuDA4Client>& client) {
  nb::class_<FujitsuDA4ClientParameters> params(client, "Parameters");
  // The other settings come from DefSettingProperties; time_limit_sec is defined here because its
  // setter accepts several Python types.
  DefSettingProperties(params);
  params.def_prop_rw(
      "time_limit_sec",
      [](const FujitsuDA4ClientParameters& p) -> std::optional<ObjectResult<TimedeltaKind>> {
        // An unset limit reads as None; a set one reads as a timedelta of its whole seconds.
        const auto& v = p.time_limit_sec.get();
        if (!v) return std::nullopt;
        return SecondsTimedelta(static_cast<double>(v->count()));
      },
      [](FujitsuDA4ClientParameters& p, nb::handle value) { p.time_limit_sec.set(ReadTimeLimit(value)); },
      nb::for_setter(nb::arg("value").none()));
  DefJsonTextForms(params, "FujitsuDA4Client.Parameters");
}

void BindClientMembers(nb::class_<FujitsuDA4Client>& client) {
  using Client = FujitsuDA4Client;
  client.def(nb::init<>());
  // An empty url keeps the default address. type_id goes through SetTypeId, which may switch
  // between the two default URLs.
  client.def(nb::init<std::string, std::optional<std::string>, const std::string&, std::optional<std::string>>(),
             nb::arg("token") = "", nb::arg("type_id") = nb::none(), nb::arg("url") = "", nb::arg("proxy") = nb::none());
  DefSettingProperties(client);
  client.def_prop_rw(
      "type_id", [](const Client& c) { return c.type_id.get(); },
      [](Client& c, std::optional<std::string> value) { c.SetTypeId(std::move(value)); });
  // parameters is returned by reference tied to the client, so edits made from Python change this
  // client's parameters.
  client.def_prop_ro(
      "parameters", [](Client& c) -> FujitsuDA4ClientParameters& { return c.parameters; },
      nb::rv_policy::reference_internal);
  client.def_prop_ro("version", [](const Client& c) { return std::string(c.version()); });
  client.def_prop_ro("acceptable_degrees", [](const Client& c) { return c.acceptable_degrees(); });

  client.def("health_check", [](const Client& c) { return c.HealthCheck(); });
  client.def("get_jobs", [](const Client& c) { return c.GetJobs(); });
  client.def("get_job_result", [](const Client& c, const std::string& job_id) { return c.GetJobResult(job_id); },
             nb::arg("job_id"));
  client.def("delete_job_result",
             [](const Client& c, const std::string& job_id) { return c.DeleteJobResult(job_id); }, nb::arg("job_id"));
  client.def("cancel_job", [](const Client& c, const std::string& job_id) { return c.CancelJob(job_id); },
             nb::arg("job_id"));

  // Three overloads: objective only, constraint only (sent with an empty Poly), and both.
  client.def(
      "async_solve", [](const Client& c, const Poly& objective) { return c.AsyncSolve(objective, {}); },
      nb::arg("objective"));
  client.def(
      "async_solve",
      [](const Client& c, const ConstraintArgument& constraint) { return c.AsyncSolve(Poly(), constraint.items()); },
      nb::arg("constraint"));
  client.def(
      "async_solve",
      [](const Client& c, const Poly& objective, const ConstraintArgument& constraint) {
        return c.AsyncSolve(objective, constraint.items());
      },
      nb::arg("objective"), nb::arg("constraint"));

  // Adds the solve method with two keyword flags, both defaulting to true.
  DefObjectiveSolve<Exact<bool>, Exact<bool>>(client, nb::arg("retry_after_delete") = true,
                                              nb::arg("delete_after_solve") = true);
  DefJsonTextForms(client, "FujitsuDA4Client");
}

}  // namespace

// The nested classes, the parameters and the members are bound in that order on one class object.
void BindFujitsuDAClients(nb::module_& m) {
  nb::class_<FujitsuDA4Client> client(m, "FujitsuDA4Client");
  BindAnswerClasses(client);
  BindParameters(client);
  BindClientMembers(client);

  // FujitsuDA3cClient derives from the already bound FujitsuDA4Client and inherits its members. It
  // declares its own constructors so Python builds a FujitsuDA3cClient object.
  nb::class_<FujitsuDA3cClient, FujitsuDA4Client> da3c(m, "FujitsuDA3cClient");
  da3c.def(nb::init<>());
  da3c.def(nb::init<std::string, std::optional<std::string>, const std::string&, std::optional<std::string>>(),
           nb::arg("token") = "", nb::arg("type_id") = nb::none(), nb::arg("url") = "", nb::arg("proxy") = nb::none());
}

}  // namespace libtavo
