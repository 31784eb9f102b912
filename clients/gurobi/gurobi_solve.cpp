/*
 * Gurobi-specific steps of the shared solve pipeline. Decoded result values become Values tied to
 * the given allocator, and solution times are read from the result. SolveWithClientModel runs the
 * pipeline with steps built from the client.
 */
#include "clients/gurobi/gurobi_solve.hpp"

namespace libtavo {

void GurobiSolveSteps::AppendValues(const GurobiClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                                    std::vector<Values>& out) const {
  GurobiDecoded decoded = DecodeGurobiResult(r, n);
  out.reserve(out.size() + decoded.values.size());
  for (std::vector<double>& values : decoded.values) out.emplace_back(allocator, std::move(values));
}

std::vector<double> GurobiSolveSteps::SolutionTimes(const GurobiClientResult& r) const {
  return GurobiSolutionTimes(r);
}

Result<GurobiClientResult> SolveWithClientModel(Model& model, const GurobiClient& client, const SolveOptions& options) {
  auto steps = MakeSolveSteps(client);
  return SolveModel(model, steps, options);
}

}  // namespace libtavo
