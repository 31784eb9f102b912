// The maker's client in the solve pipeline.
#pragma once

#include "clients/kelvorth/kelvorth_client.hpp"
#include "solve/solve_pipeline.hpp"

namespace libtavo {

// The client steps of the solve pipeline (solve/solve_pipeline.hpp) for KelvorthClient.
class KelvorthSolveSteps {
 public:
  using Client = KelvorthClient;
  using ClientResult = KelvorthClientResult;

  explicit KelvorthSolveSteps(const KelvorthClient& client) : client_(client) {}

  AcceptableDegrees acceptable_degrees() const { return KelvorthClient::acceptable_degrees(); }
  void set_embedding(const GraphEmbeddingParameters&) {}
  void Prepare(const Model&) {}
  bool IsTrivial(const Model& model) const { return IsTrivialModel(model); }
  KelvorthClientResult SolveOnce(const Model& model) const;
  void DryRunOnce(const Model& model) const;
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

 private:
  const KelvorthClient& client_;
};

inline KelvorthSolveSteps MakeSolveSteps(const KelvorthClient& client) { return KelvorthSolveSteps(client); }

// solve with a KelvorthClient.
Result<KelvorthClientResult> SolveWithClientModel(Model& model, const KelvorthClient& client,
                                                  const SolveOptions& options);

}  // namespace libtavo
