/*
 * Turns an SQBM+ answer into the solve pipeline's value tables and per-solution times, and runs a
 * model through the pipeline with this client.
 */
#include "clients/toshiba/toshiba_solve.hpp"

#include <algorithm>
#include <limits>

namespace libtavo {

// Each solution with values becomes one Values of exactly n entries: a longer result is cut and a
// shorter one padded with NaN. For example, n = 4 and result {1, 0, 1} give {1, 0, 1, NaN}.
void ToshibaSolveSteps::AppendValues(const ToshibaSQBM2ClientResult& r, const AllocatorPtr& allocator,
                                     std::uint32_t n, std::vector<Values>& out) const {
  auto append = [&](const std::vector<double>& result) {
    if (result.empty()) return;
    std::vector<double> table(n, std::numeric_limits<double>::quiet_NaN());
    std::copy_n(result.begin(), std::min<std::size_t>(n, result.size()), table.begin());
    out.emplace_back(allocator, std::move(table));
  };
  // Reserves room for every solution, before empty ones are skipped.
  out.reserve(out.size() + 1 + r.others.size());
  append(r.result);
  for (const ToshibaSQBM2ClientSolution& other : r.others) append(other.result);
}

std::vector<double> ToshibaSolveSteps::SolutionTimes(const ToshibaSQBM2ClientResult& r) const {
  const auto with_values = [](const ToshibaSQBM2ClientSolution& s) { return !s.result.empty(); };
  // Counts the same solutions AppendValues keeps, giving one time per appended Values. Every time
  // is the server's figure in milliseconds.
  const auto count = static_cast<std::size_t>(with_values(r) + std::count_if(r.others.begin(), r.others.end(), with_values));
  return std::vector<double>(count, r.time * 1000.0);
}

Result<ToshibaSQBM2ClientResult> SolveWithClientModel(Model& model, const ToshibaSQBM2Client& client,
                                                      const SolveOptions& options) {
  auto steps = MakeSolveSteps(client);
  return SolveModel(model, steps, options);
}

}  // namespace libtavo
