// The NEC Vector Annealing client in the solve pipeline.
#pragma once

#include "clients/nec/nec_client.hpp"
#include "solve/solve_pipeline.hpp"

namespace libtavo {

class NECSolveSteps {
 public:
  using Client = NECVA2Client;
  using ClientResult = NECVA2ClientResult;

  explicit NECSolveSteps(const NECVA2Client& client) : client_(client) {}

  AcceptableDegrees acceptable_degrees() const { return NECVA2Client::acceptable_degrees(); }
  void set_embedding(const GraphEmbeddingParameters&) {}
  void Prepare(const Model&) {}
  bool IsTrivial(const Model& model) const { return IsTrivialModel(model); }
  NECVA2ClientResult SolveOnce(const Model& model) const;
  void DryRunOnce(const Model& model) const;
  double ResponseTime(const NECVA2ClientResult& r) const { return r.request_time; }
  double ExecutionTime(const NECVA2ClientResult& r) const { return r.timing.execution_time * 1000.0; }
  // One Values per entry of `result`, from its spin map (keys by ParseVariableKey; indices >= n
  // ignored). An entry without spins is no solution.
  void AppendValues(const NECVA2ClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                    std::vector<Values>& out) const;
  std::vector<double> SolutionTimes(const NECVA2ClientResult& r) const;

 private:
  const NECVA2Client& client_;
};

inline NECSolveSteps MakeSolveSteps(const NECVA2Client& client) { return NECSolveSteps(client); }

Result<NECVA2ClientResult> SolveWithClientModel(Model& model, const NECVA2Client& client, const SolveOptions& options);

}  // namespace libtavo
