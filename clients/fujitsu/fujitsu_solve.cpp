/*
 * Turns a Digital Annealer result into the solve pipeline's per-solution values and times, and
 * runs a model through the pipeline with a client. AppendValues and SolutionTimes both skip
 * solutions whose configuration is empty, so their outputs line up one to one.
 */
#include "clients/fujitsu/fujitsu_solve.hpp"

#include "solve/variable_key.hpp"

#include <limits>

namespace libtavo {

void FujitsuSolveSteps::AppendValues(const FujitsuDA4ClientResult& r, const AllocatorPtr& allocator,
                                     std::uint32_t n, std::vector<Values>& out) const {
  const auto& solutions = r.qubo_solution.solutions;
  out.reserve(out.size() + solutions.size());
  const SecretMask secrets = client_.Endpoint().secrets;
  for (const FujitsuDA4ClientQuboSolution& solution : solutions) {
    if (solution.configuration.empty()) continue;
    // Variables the answer does not name stay NaN; e.g. n = 3 with keys "0" and "2" gives {v0,
    // NaN, v2}, each v being 1.0 or 0.0.
    std::vector<double> table(n, std::numeric_limits<double>::quiet_NaN());
    for (const auto& [key, value] : solution.configuration) {
      const std::uint64_t index = ParseVariableKey(key, secrets);
      // Keys at or beyond n are dropped instead of growing the table.
      if (index < n) table[index] = value ? 1.0 : 0.0;
    }
    out.emplace_back(allocator, std::move(table));
  }
}

std::vector<double> FujitsuSolveSteps::SolutionTimes(const FujitsuDA4ClientResult& r) const {
  const auto& answer = r.qubo_solution;
  std::vector<double> times;
  times.reserve(answer.solutions.size());
  // Carried across solutions: a solution with no matching progress entry takes the time of the
  // last matched one, or solve_time if none has matched yet.
  double time = answer.timing.solve_time;
  for (const FujitsuDA4ClientQuboSolution& solution : answer.solutions) {
    for (const FujitsuDA4ClientProgress& p : answer.progress) {
      if (NearlyEqual(p.energy, solution.energy) && NearlyEqual(p.penalty_energy, solution.penalty_energy)) {
        // Progress time is in seconds and is scaled to milliseconds like solve_time, e.g. 0.25
        // becomes 250.
        time = p.time * 1000.0;
        break;
      }
    }
    // A solution with an empty configuration still updates the carried time, but adds no entry.
    if (!solution.configuration.empty()) times.push_back(time);
  }
  return times;
}

Result<FujitsuDA4ClientResult> SolveWithClientModel(Model& model, const FujitsuDA4Client& client,
                                                    const SolveOptions& options) {
  auto steps = MakeSolveSteps(client);
  return SolveModel(model, steps, options);
}

}  // namespace libtavo
