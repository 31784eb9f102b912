#include "clients/gurobi/gurobi_solve.hpp"

namespace libtavo {

GurobiClientResult GurobiSolveSteps::SolveOnce(const Model& model) const {
  const auto& constraints = model.constraints.items;
  if (const auto* matrix = std::get_if<SharedMatrix>(&model.objective)) {
    return client_.Solve(**matrix, constraints, true);
  }
  return client_.Solve(*std::get<SharedObjectivePoly>(model.objective), constraints, true);
}

void GurobiSolveSteps::DryRunOnce(const Model& model) const {
  const auto& constraints = model.constraints.items;
  if (const auto* matrix = std::get_if<SharedMatrix>(&model.objective)) {
    client_.DryRun(**matrix, constraints, true);
  } else {
    client_.DryRun(*std::get<SharedObjectivePoly>(model.objective), constraints, true);
  }
}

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
  GurobiSolveSteps steps(client);
  return SolveModel(model, steps, options);
}

}  // namespace libtavo
