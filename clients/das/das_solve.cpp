/*
 * Turns a DAS client's response into the per-variable values the solve pipeline collects, and
 * connects DASClient to SolveModel through DASSolveSteps.
 */
#include "clients/das/das_solve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace libtavo {

void DASSolveSteps::AppendValues(const DASClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                                 std::vector<Values>& out) const {
  // A shorter spin array is accepted and padded below. Only a longer one is refused, which also
  // keeps the copy inside `table`.
  if (r.spins.size() > n) {
    throw std::runtime_error(fmt::format(
        "the length of spin array in response too large; expected length is <={}, actual {}", n, r.spins.size()));
  }
  // For example, n = 4 with spins {1, -1, 1} yields the table {1, -1, 1, NaN}.
  std::vector<double> table(n, std::numeric_limits<double>::quiet_NaN());
  std::copy(r.spins.begin(), r.spins.end(), table.begin());
  out.emplace_back(allocator, std::move(table));
}

Result<DASClientResult> SolveWithClientModel(Model& model, const DASClient& client, const SolveOptions& options) {
  // The client's steps are the only client-specific part. SolveModel runs the generic pipeline
  // with them and the caller's model and options.
  auto steps = MakeSolveSteps(client);
  return SolveModel(model, steps, options);
}

}  // namespace libtavo
