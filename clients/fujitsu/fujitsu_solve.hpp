// The Fujitsu Digital Annealer client in the solve pipeline (FujitsuDA3cClient solves as its base).
#pragma once

#include "clients/fujitsu/fujitsu_client.hpp"
#include "solve/solve_pipeline.hpp"

namespace libtavo {

class FujitsuSolveSteps {
 public:
  using Client = FujitsuDA4Client;
  using ClientResult = FujitsuDA4ClientResult;

  explicit FujitsuSolveSteps(const FujitsuDA4Client& client) : client_(client) {}

  AcceptableDegrees acceptable_degrees() const { return client_.acceptable_degrees(); }
  void set_embedding(const GraphEmbeddingParameters&) {}
  void Prepare(const Model&) {}
  bool IsTrivial(const Model& model) const { return IsTrivialModel(model); }
  FujitsuDA4ClientResult SolveOnce(const Model& model) const;
  void DryRunOnce(const Model& model) const;
  double ResponseTime(const FujitsuDA4ClientResult& r) const { return r.elapsed_ms; }
  double ExecutionTime(const FujitsuDA4ClientResult& r) const { return r.qubo_solution.timing.solve_time; }
  // One Values per solution, from its configuration (keys by ParseVariableKey; indices >= n ignored).
  // A solution with an empty configuration is none.
  void AppendValues(const FujitsuDA4ClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                    std::vector<Values>& out) const;
  // Per solution: the time of the first progress entry with its energy and penalty energy (within
  // 1e-10), else the time of the last matched solution before it, else solve_time (those of
  // solutions without configuration left out).
  std::vector<double> SolutionTimes(const FujitsuDA4ClientResult& r) const;

 private:
  const FujitsuDA4Client& client_;
};

inline FujitsuSolveSteps MakeSolveSteps(const FujitsuDA4Client& client) { return FujitsuSolveSteps(client); }

Result<FujitsuDA4ClientResult> SolveWithClientModel(Model& model, const FujitsuDA4Client& client,
                                                    const SolveOptions& options);

}  // namespace libtavo
