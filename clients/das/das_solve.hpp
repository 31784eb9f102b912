// The DAS client in the solve pipeline. Its solves call the solver package through Python, so they
// run on the thread that holds the interpreter lock.
#pragma once

#include "clients/das/das_client.hpp"
#include "solve/solve_pipeline.hpp"

namespace libtavo {

class DASSolveSteps : public SolveSteps<DASClient, DASClientResult> {
 public:
  // Every solve gets the objective with the penalties folded in.
  static constexpr bool kFoldsConstraints = true;
  static constexpr bool kRunsOnCallingThread = true;

  using SolveSteps::SolveSteps;

  template <class Objective>
  DASClientResult SolveOnce(const Objective& objective, std::span<const SharedConstraint>) const {
    return client_.Solve(objective, true);
  }
  template <class Objective>
  void DryRunOnce(const Objective& objective, std::span<const SharedConstraint>) const {
    client_.DryRun(objective, true);
  }
  double ResponseTime(const DASClientResult& r) const { return r.elapsed; }
  double ExecutionTime(const DASClientResult& r) const { return r.execution_time * 1000.0; }
  // One Values: spin j for intermediate variable j, NaN past the spins; more spins than variables
  // throws "the length of spin array in response too large; expected length is <={}, actual {}".
  void AppendValues(const DASClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                    std::vector<Values>& out) const;
  std::vector<double> SolutionTimes(const DASClientResult& r) const { return {r.execution_time * 1000.0}; }
};

inline DASSolveSteps MakeSolveSteps(const DASClient& client) { return DASSolveSteps(client); }

Result<DASClientResult> SolveWithClientModel(Model& model, const DASClient& client, const SolveOptions& options);

}  // namespace libtavo
