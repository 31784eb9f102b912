/*
 * Adapts the annealing client's answer to the solve pipeline. Each entry that has spins becomes
 * one Values table, and SolutionTimes gives one time per such entry. Both skip the same empty
 * entries, so solutions and times stay aligned.
 */
#include "clients/nec/nec_solve.hpp"

#include "solve/variable_key.hpp"

#include <algorithm>
#include <limits>

namespace libtavo {

void NECSolveSteps::AppendValues(const NECVA2ClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                                 std::vector<Values>& out) const {
  out.reserve(out.size() + r.result.size());
  const SecretMask secrets = client_.Secrets();
  for (const NECVA2ClientResultResult& entry : r.result) {
    if (entry.spin.empty()) continue;
    // Variables the entry does not name stay NaN. For example, n = 3 and a single spin at index 1
    // give {NaN, spin, NaN}.
    std::vector<double> table(n, std::numeric_limits<double>::quiet_NaN());
    for (const auto& [key, value] : entry.spin) {
      const std::uint64_t index = ParseVariableKey(key, secrets);
      if (index < n) table[index] = value;
    }
    out.emplace_back(allocator, std::move(table));
  }
}

std::vector<double> NECSolveSteps::SolutionTimes(const NECVA2ClientResult& r) const {
  const auto count = std::count_if(r.result.begin(), r.result.end(),
                                   [](const NECVA2ClientResultResult& entry) { return !entry.spin.empty(); });
  // The service reports one execution time for the whole run, so every solution gets that time,
  // converted from seconds to milliseconds.
  return std::vector<double>(static_cast<std::size_t>(count), r.timing.execution_time * 1000.0);
}

Result<NECVA2ClientResult> SolveWithClientModel(Model& model, const NECVA2Client& client, const SolveOptions& options) {
  auto steps = MakeSolveSteps(client);
  return SolveModel(model, steps, options);
}

}  // namespace libtavo
