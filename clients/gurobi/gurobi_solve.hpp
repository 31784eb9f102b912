// The Gurobi client in the solve pipeline.
#pragma once

#include "clients/gurobi/gurobi_client.hpp"
#include "solve/solve_pipeline.hpp"

namespace libtavo {

class GurobiSolveSteps : public SolveSteps<GurobiClient, GurobiClientResult> {
 public:
  using SolveSteps::SolveSteps;

  // The optimisation time the client measured, and Gurobi's run time.
  double ResponseTime(const GurobiClientResult& r) const { return r.execution_time; }
  double ExecutionTime(const GurobiClientResult& r) const { return r.runtime * 1000.0; }
  void AppendValues(const GurobiClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                    std::vector<Values>& out) const;
  std::vector<double> SolutionTimes(const GurobiClientResult& r) const;
};

inline GurobiSolveSteps MakeSolveSteps(const GurobiClient& client) { return GurobiSolveSteps(client); }

Result<GurobiClientResult> SolveWithClientModel(Model& model, const GurobiClient& client, const SolveOptions& options);

}  // namespace libtavo
