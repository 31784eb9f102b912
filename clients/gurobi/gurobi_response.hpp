// What one Gurobi optimisation yields: status, attributes, the solution pool, the variable names
// and types and the history of improving objective values; read from the solved model.
#pragma once

#include "clients/gurobi/gurobi_library.hpp"
#include "core/runtime/enum_names.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace libtavo {

namespace gurobi {
enum class OptimizationStatusCode : std::int32_t {
  Unknown = 0, Loaded, Optimal, Infeasible, InfOrUnbd, Unbounded, Cutoff, IterationLimit, NodeLimit, TimeLimit,
  SolutionLimit, Interrupted, Numeric, Suboptimal, Inprogress, UserObjLimit, WorkLimit, MemLimit
};
}  // namespace gurobi

template <>
struct EnumNames<gurobi::OptimizationStatusCode> {
  using E = gurobi::OptimizationStatusCode;
  static constexpr std::string_view kName = "OptimizationStatusCode";
  static constexpr std::array<std::pair<std::string_view, E>, 18> kEntries{{
      {"Unknown", E::Unknown},       {"Loaded", E::Loaded},
      {"Optimal", E::Optimal},       {"Infeasible", E::Infeasible},
      {"InfOrUnbd", E::InfOrUnbd},   {"Unbounded", E::Unbounded},
      {"Cutoff", E::Cutoff},         {"IterationLimit", E::IterationLimit},
      {"NodeLimit", E::NodeLimit},   {"TimeLimit", E::TimeLimit},
      {"SolutionLimit", E::SolutionLimit}, {"Interrupted", E::Interrupted},
      {"Numeric", E::Numeric},       {"Suboptimal", E::Suboptimal},
      {"Inprogress", E::Inprogress}, {"UserObjLimit", E::UserObjLimit},
      {"WorkLimit", E::WorkLimit},   {"MemLimit", E::MemLimit},
  }};
};

std::string_view StatusName(gurobi::OptimizationStatusCode status) noexcept;

struct GurobiClientResult {
  gurobi::OptimizationStatusCode status = gurobi::OptimizationStatusCode::Unknown;
  double runtime = 0.0;  // seconds
  std::optional<std::vector<double>> x;
  std::optional<double> obj_val;
  std::optional<double> obj_bound;
  std::optional<double> obj_bound_c;
  std::optional<double> mip_gap;
  std::optional<double> int_vio;
  std::optional<double> bound_vio;
  std::optional<double> constr_vio;
  std::optional<double> iter_count;
  std::optional<std::int32_t> bar_iter_count;
  std::optional<double> node_count;
  std::optional<double> farkas_proof;
  std::optional<std::int32_t> sol_count;
  std::optional<double> pool_obj_bound;
  std::optional<std::vector<double>> pool_obj_val;
  std::optional<std::vector<std::vector<double>>> xn;
  std::optional<std::vector<std::string>> var_names;
  std::vector<std::pair<double, double>> time_stamps;  // (objective, milliseconds)
  double execution_time = 0.0;                         // milliseconds
  std::vector<char> vtypes;

  // "status", "runtime" and the members that hold a value; time stamps, execution time and types
  // are left out.
  template <class Writer>
  void WriteJson(Writer& w) const;
};

// The user data of the objective-history callback of one solve.
struct ObjectiveHistory {
  gurobi::SharedLibGurobi library;
  std::int64_t start = 0;  // steady clock, nanoseconds
  std::vector<std::pair<double, double>> entries;
};

// Records each strict improvement of the objective that Gurobi reports while optimising.
int ObjectiveHistoryCallback(gurobi::GRBmodel* model, void* cbdata, int where, void* usrdata);

// Reads status, attributes, pool, names and types of the solved model.
GurobiClientResult MakeGurobiClientResult(gurobi::Model& model, double execution_time,
                                          std::vector<std::pair<double, double>> history);

// The value vectors (over n intermediate variables) and the times of one Gurobi answer.
struct GurobiDecoded {
  std::vector<std::vector<double>> values;
  std::vector<double> times;
};
// The time of each solution: when the history first reached its objective, else the run time.
std::vector<double> GurobiSolutionTimes(const GurobiClientResult& result);
GurobiDecoded DecodeGurobiResult(const GurobiClientResult& result, std::uint32_t n);
// One raw solution brought to the variables' kinds; NaN beyond its length.
std::vector<double> DecodeGurobiValues(const GurobiClientResult& result, std::uint32_t n, const std::vector<double>& raw);

}  // namespace libtavo

#include "clients/gurobi/gurobi_response_json.hpp"
