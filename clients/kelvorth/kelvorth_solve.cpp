/*
 * Adapts the Kelvorth answer to the solve pipeline: AppendValues turns each non-empty spin vector
 * into a NaN-padded Values table, and SolutionTimes picks the time stamps that pair with those
 * same vectors, so both lists stay aligned.
 */
#include "clients/kelvorth/kelvorth_solve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace libtavo {

// The spins are copied as doubles into a table of n entries that starts as NaN. For example, n = 4
// and spins [1, -1] give [1, -1, NaN, NaN].
void KelvorthSolveSteps::AppendValues(const KelvorthClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                                      std::vector<Values>& out) const {
  out.reserve(out.size() + r.spins.size());
  for (const auto& spins : r.spins) {
    if (spins.size() > n) {
      throw std::runtime_error(fmt::format(
          "the length of spin array in response too large; expected length is <={}, actual {}", n, spins.size()));
    }
    if (spins.empty()) continue;
    std::vector<double> table(n, std::numeric_limits<double>::quiet_NaN());
    std::copy(spins.begin(), spins.end(), table.begin());
    out.emplace_back(allocator, std::move(table));
  }
}

// For example, with 5 stamps and 3 non-empty spin vectors, sorted answers take stamps 4, 3, 2 and
// unsorted answers take stamps 2, 3, 4. Empty vectors are skipped here just as they are in
// AppendValues.
std::vector<double> KelvorthSolveSteps::SolutionTimes(const KelvorthClientResult& r) const {
  const auto& stamps = r.execution_time.time_stamps;
  const std::size_t m = stamps.size();
  const std::size_t c = std::min(r.spins.size(), m);
  std::vector<double> times;
  times.reserve(c);
  for (std::size_t k = 0; k < c; ++k) {
    if (!r.spins[k].empty()) times.push_back((r.sort ? stamps[m - 1 - k] : stamps[m - c + k]).count());
  }
  return times;
}

// Builds the client steps and hands the model to the generic SolveModel.
Result<KelvorthClientResult> SolveWithClientModel(Model& model, const KelvorthClient& client,
                                                  const SolveOptions& options) {
  auto steps = MakeSolveSteps(client);
  return SolveModel(model, steps, options);
}

}  // namespace libtavo
