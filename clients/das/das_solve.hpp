// The DAS client in the solve pipeline. Its solves call the solver package through Python, so they
// run on the thread that holds the interpreter lock.
#pragma once

#include "clients/das/das_client.hpp"
#include "solve/solve_pipeline.hpp"

namespace libtavo {

class DASSolveSteps {
 public:
  using Client = DASClient;
  using ClientResult = DASClientResult;

  // parallel_solve runs these solves on the calling thread.
  static constexpr bool kRunsOnCallingThread = true;

  explicit DASSolveSteps(const DASClient& client) : client_(client) {}

  AcceptableDegrees acceptable_degrees() const { return DASClient::acceptable_degrees(); }
  void set_embedding(const GraphEmbeddingParameters&) {}
  // The objective with the penalties folded in, handed to every solve.
  void Prepare(const Model& model) { objective_ = MakeUnconstrainedObjective(model); }
  bool IsTrivial(const Model&) const { return HasNoVariableTerm(objective_); }
  DASClientResult SolveOnce(const Model& model) const;
  void DryRunOnce(const Model& model) const;
  double ResponseTime(const DASClientResult& r) const { return r.elapsed; }
  double ExecutionTime(const DASClientResult& r) const { return r.execution_time * 1000.0; }
  // One Values: spin j for intermediate variable j, NaN past the spins; more spins than variables
  // throws "the length of spin array in response too large; expected length is <={}, actual {}".
  void AppendValues(const DASClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                    std::vector<Values>& out) const;
  std::vector<double> SolutionTimes(const DASClientResult& r) const { return {r.execution_time * 1000.0}; }

 private:
  const DASClient& client_;
  Objective objective_;
};

inline DASSolveSteps MakeSolveSteps(const DASClient& client) { return DASSolveSteps(client); }

Result<DASClientResult> SolveWithClientModel(Model& model, const DASClient& client, const SolveOptions& options);

}  // namespace libtavo
