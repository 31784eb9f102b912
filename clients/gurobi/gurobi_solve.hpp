// The Gurobi client in the solve pipeline.
#pragma once

#include "clients/gurobi/gurobi_client.hpp"
#include "solve/solve_pipeline.hpp"

namespace libtavo {

class GurobiSolveSteps {
 public:
  using Client = GurobiClient;
  using ClientResult = GurobiClientResult;

  explicit GurobiSolveSteps(const GurobiClient& client) : client_(client) {}

  AcceptableDegrees acceptable_degrees() const { return GurobiClient::acceptable_degrees(); }
  void set_embedding(const GraphEmbeddingParameters&) {}
  void Prepare(const Model&) {}
  bool IsTrivial(const Model& model) const { return IsTrivialModel(model); }
  GurobiClientResult SolveOnce(const Model& model) const;
  void DryRunOnce(const Model& model) const;
  // The optimisation time the client measured, and Gurobi's run time.
  double ResponseTime(const GurobiClientResult& r) const { return r.execution_time; }
  double ExecutionTime(const GurobiClientResult& r) const { return r.runtime * 1000.0; }
  void AppendValues(const GurobiClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                    std::vector<Values>& out) const;
  std::vector<double> SolutionTimes(const GurobiClientResult& r) const;

 private:
  const GurobiClient& client_;
};

inline GurobiSolveSteps MakeSolveSteps(const GurobiClient& client) { return GurobiSolveSteps(client); }

Result<GurobiClientResult> SolveWithClientModel(Model& model, const GurobiClient& client, const SolveOptions& options);

}  // namespace libtavo
