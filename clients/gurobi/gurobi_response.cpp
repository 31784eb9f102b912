/*
 * Reads a solved Gurobi model into a GurobiClientResult and turns that result into per-solution
 * value vectors and times. While Gurobi optimises, ObjectiveHistoryCallback appends pairs of
 * objective value and milliseconds since start to an ObjectiveHistory. MakeGurobiClientResult then
 * reads the status, the attributes and each pool member, and stores the history as time_stamps.
 * DecodeGurobiResult snaps each raw solution to its column type, and GurobiSolutionTimes matches
 * each solution's objective against that history. Attributes Gurobi reports as unavailable become
 * empty optionals, while any other Gurobi error propagates.
 */
#include "clients/gurobi/gurobi_response.hpp"

#include "core/runtime/diagnostics.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace libtavo {

namespace {

// Uses the steady clock, so elapsed times do not jump when the wall clock is changed.
std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One optional attribute: none (with a debug line) when Gurobi reports it unavailable.
template <class F>
auto TryGetAttribute(std::string_view name, F read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const gurobi::GurobiError& e) {
    // Only unavailable-attribute codes are swallowed; any other Gurobi error is rethrown to the
    // caller.
    if (!gurobi::IsUnavailableAttribute(e.code())) throw;
    log_message(LogLevel::Debug, fmt::format("failed to query model attribute {}; {}: {}", name, e.code(), e.what()));
    return std::nullopt;
  }
}

std::optional<double> TryDouble(gurobi::Model& model, const char* name) {
  return TryGetAttribute(name, [&] {
    return model.GetDblAttr(name, fmt::format("GRBgetdblattr(model_.get(), \"{}\", &value)", name));
  });
}

std::optional<std::int32_t> TryInt(gurobi::Model& model, const char* name) {
  return TryGetAttribute(name, [&] {
    return static_cast<std::int32_t>(
        model.GetIntAttr(name, fmt::format("GRBgetintattr(model_.get(), \"{}\", &value)", name)));
  });
}

}  // namespace

// Indexes kEntries by the enum's value. A value outside the 18 entries gives a default-constructed
// view.
std::string_view StatusName(gurobi::OptimizationStatusCode status) noexcept {
  const auto i = static_cast<std::size_t>(status);
  return i < EnumNames<gurobi::OptimizationStatusCode>::kEntries.size()
             ? EnumNames<gurobi::OptimizationStatusCode>::kEntries[i].first
             : std::string_view();
}

int ObjectiveHistoryCallback(gurobi::GRBmodel* model, void* cbdata, int where, void* usrdata) {
  int what = 0;
  // Each listed callback place is paired with the one item read there. Any other place returns 0
  // at once without reading anything.
  switch (where) {
    case 2: what = 2001; break;
    case 3: what = 3000; break;
    case 4: what = 4003; break;
    case 5: what = 5003; break;
    case 7: what = 7002; break;
    default: return 0;  // polling and the other places: nothing to record
  }
  auto& history = *static_cast<ObjectiveHistory*>(usrdata);
  try {
    int num_vars = 0;
    if (const int code = history.library->GRBgetintattr()(model, "NumVars", &num_vars); code != 0) return code;
    const std::int64_t now = SteadyNanoseconds();
    double value = 0.0;
    if (const int code = history.library->GRBcbget()(cbdata, where, what, &value); code != 0) return code;
    // An entry is kept only when it is strictly below the last one, so the entries fall strictly
    // in value as time goes on. A NaN fails the comparison and is never kept after the first
    // entry.
    if (!history.entries.empty() && !(history.entries.back().first > value)) return 0;
    // Converts nanoseconds to milliseconds by dividing by 1e6. For example, 2,500,000 ns after
    // start is recorded as 2.5.
    history.entries.emplace_back(value, static_cast<double>(now - history.start) / 1e6);
  } catch (...) {
    return 10003;  // out of memory (or a function missing): stop the optimisation
  }
  return 0;
}

GurobiClientResult MakeGurobiClientResult(gurobi::Model& model, double execution_time,
                                          std::vector<std::pair<double, double>> history) {
  GurobiClientResult r;
  const int status = model.GetIntAttr("Status", "GRBgetintattr(model_.get(), \"Status\", &value)");
  // Codes outside 0 to 17, the range of OptimizationStatusCode, map to Unknown.
  r.status = status >= 0 && status < 18 ? static_cast<gurobi::OptimizationStatusCode>(status)
                                        : gurobi::OptimizationStatusCode::Unknown;
  r.runtime = model.GetDblAttr("Runtime", "GRBgetdblattr(model_.get(), \"Runtime\", &value)");
  r.x = TryGetAttribute("X", [&] { return model.GetX(); });
  r.obj_val = TryDouble(model, "ObjVal");
  r.obj_bound = TryDouble(model, "ObjBound");
  r.obj_bound_c = TryDouble(model, "ObjBoundC");
  r.mip_gap = TryDouble(model, "MIPGap");
  r.int_vio = TryDouble(model, "IntVio");
  r.bound_vio = TryDouble(model, "BoundVio");
  r.constr_vio = TryDouble(model, "ConstrVio");
  r.iter_count = TryDouble(model, "IterCount");
  r.bar_iter_count = TryInt(model, "BarIterCount");
  r.node_count = TryDouble(model, "NodeCount");
  r.farkas_proof = TryDouble(model, "FarkasProof");
  r.sol_count = TryInt(model, "SolCount");
  // Each pool member is selected by setting SolutionNumber on model.env() before reading
  // PoolObjVal and Xn. A list that misses any member is dropped whole, so a list that is present
  // has exactly sol_count entries.
  if (r.sol_count && *r.sol_count >= 0) {
    const int count = *r.sol_count;
    r.pool_obj_bound = TryDouble(model, "PoolObjBound");
    r.pool_obj_val.emplace().reserve(static_cast<std::size_t>(count));
    r.xn.emplace().reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const int v = i;
      model.Check(model.library().GRBsetintparam()(model.env(), "SolutionNumber", v),
                  "GRBsetintparam(env_, \"SolutionNumber\", v)");
      if (auto value = TryDouble(model, "PoolObjVal")) r.pool_obj_val->push_back(*value);
      if (auto values = TryGetAttribute("Xn", [&] { return model.GetXn(); })) r.xn->push_back(std::move(*values));
    }
    if (r.pool_obj_val->size() < static_cast<std::size_t>(count)) r.pool_obj_val.reset();
    if (r.xn->size() < static_cast<std::size_t>(count)) r.xn.reset();
  }
  r.var_names = model.GetVarNames();
  r.vtypes = model.GetVTypes();
  r.time_stamps = std::move(history);
  r.execution_time = execution_time;
  return r;
}

std::vector<double> DecodeGurobiValues(const GurobiClientResult& result, std::uint32_t n,
                                       const std::vector<double>& raw) {
  // A 'B' value snaps to 0 or 1, and an 'I' value to its nearest integer, when within 1e-4;
  // otherwise the raw value is kept and an error is logged. For example, 0.99996 in a 'B' column
  // becomes 1, while 0.5 stays 0.5. A column with no known type, including one past vtypes,
  // throws.
  std::vector<double> values(n, std::numeric_limits<double>::quiet_NaN());
  if (raw.size() > n) throw std::runtime_error("length of solution is more than number of intermediate variables");
  for (std::size_t j = 0; j < raw.size(); ++j) {
    const double v = raw[j];
    const char type = j < result.vtypes.size() ? result.vtypes[j] : '\0';
    double value = v;
    if (type == 'B') {
      if (std::fabs(v) < 1e-4) {
        value = 0.0;
      } else if (std::fabs(v - 1.0) < 1e-4) {
        value = 1.0;
      } else {
        log_message(LogLevel::Error, "the returned variable value is out of range");
      }
    } else if (type == 'I') {
      const double r = std::round(v);
      if (std::fabs(v - r) < 1e-4) {
        value = r;
      } else {
        log_message(LogLevel::Error, "the returned variable value is out of range");
      }
    } else if (type != 'C') {
      throw std::runtime_error("unknown variable type");
    }
    values[j] = value;
  }
  return values;
}

std::vector<double> GurobiSolutionTimes(const GurobiClientResult& result) {
  std::vector<double> times;
  // Gives one time per solution, and at least one even with no solutions. time_of returns the
  // first history entry at or below the objective. For example, with a history of (10, 3 ms) and
  // (8, 7 ms), objective 9 gives 7, and objective 7 gives runtime × 1000.
  const std::int32_t t = result.sol_count && *result.sol_count > 0 ? *result.sol_count : 1;
  const double fallback = result.runtime * 1000.0;
  const auto time_of = [&](double objective) {
    for (const auto& [value, time] : result.time_stamps)
      if (value <= objective) return time;
    return fallback;
  };
  times.reserve(static_cast<std::size_t>(t));
  times.push_back(result.obj_val ? time_of(*result.obj_val) : fallback);
  for (std::int32_t i = 1; i < t; ++i) {
    const auto index = static_cast<std::size_t>(i);
    times.push_back(result.pool_obj_val && result.pool_obj_val->size() > index ? time_of((*result.pool_obj_val)[index])
                                                                                  : fallback);
  }
  return times;
}

GurobiDecoded DecodeGurobiResult(const GurobiClientResult& result, std::uint32_t n) {
  GurobiDecoded out;
  if (result.x) {
    // With k solutions, the first comes from X and the rest from xn[1] to xn[k-1]; xn[0] is never
    // read. With two or more solutions and no xn, it throws.
    const std::int32_t k = result.sol_count && *result.sol_count >= 2 ? *result.sol_count : 1;
    out.values.reserve(static_cast<std::size_t>(k));
    out.values.push_back(DecodeGurobiValues(result, n, *result.x));
    if (k >= 2 && !result.xn) throw std::runtime_error("Bad optional access");
    for (std::int32_t i = 1; i < k; ++i) {
      out.values.push_back(DecodeGurobiValues(result, n, (*result.xn)[static_cast<std::size_t>(i)]));
    }
  }
  out.times = GurobiSolutionTimes(result);
  return out;
}

}  // namespace libtavo
