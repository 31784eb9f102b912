// The Fujitsu Digital Annealer client in the solve pipeline (FujitsuDA3cClient solves as its base).
#pragma once

#include "clients/fujitsu/fujitsu_client.hpp"
#include "solve/solve_pipeline.hpp"

namespace libtavo {

class FujitsuSolveSteps : public SolveSteps<FujitsuDA4Client, FujitsuDA4ClientResult> {
 public:
  using SolveSteps::SolveSteps;

  // Each solve: the client's Solve with its defaults (a job is sent again after a delete and deleted
  // after its answer).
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
};

inline FujitsuSolveSteps MakeSolveSteps(const FujitsuDA4Client& client) { return FujitsuSolveSteps(client); }

Result<FujitsuDA4ClientResult> SolveWithClientModel(Model& model, const FujitsuDA4Client& client,
                                                    const SolveOptions& options);

}  // namespace libtavo
