// The maker's client in the solve pipeline.
#pragma once

#include "clients/kelvorth/kelvorth_client.hpp"
#include "solve/solve_pipeline.hpp"

namespace libtavo {

// The client steps of the solve pipeline (solve/solve_steps.hpp) for KelvorthClient.
class KelvorthSolveSteps : public SolveSteps<KelvorthClient, KelvorthClientResult> {
 public:
  using SolveSteps::SolveSteps;

  double ResponseTime(const KelvorthClientResult& r) const { return r.request_time.count(); }
  double ExecutionTime(const KelvorthClientResult& r) const { return r.execution_time.annealing_time.count(); }
  // One Values per spin vector: its spins, NaN past its length; a vector longer than `n` throws
  // "the length of spin array in response too large; expected length is <={}, actual {}". An empty
  // vector is no solution.
  void AppendValues(const KelvorthClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                    std::vector<Values>& out) const;
  // The last time stamps, one per spin vector as far as they go: newest first when sorted (those of
  // empty vectors left out).
  std::vector<double> SolutionTimes(const KelvorthClientResult& r) const;
};

inline KelvorthSolveSteps MakeSolveSteps(const KelvorthClient& client) { return KelvorthSolveSteps(client); }

// solve with a KelvorthClient.
Result<KelvorthClientResult> SolveWithClientModel(Model& model, const KelvorthClient& client,
                                                  const SolveOptions& options);

}  // namespace libtavo
