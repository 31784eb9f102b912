// The NEC Vector Annealing client in the solve pipeline.
#pragma once

#include "clients/nec/nec_client.hpp"
#include "solve/solve_pipeline.hpp"

namespace libtavo {

class NECSolveSteps : public SolveSteps<NECVA2Client, NECVA2ClientResult> {
 public:
  using SolveSteps::SolveSteps;

  double ResponseTime(const NECVA2ClientResult& r) const { return r.request_time; }
  double ExecutionTime(const NECVA2ClientResult& r) const { return r.timing.execution_time * 1000.0; }
  // One Values per entry of `result`, from its spin map (keys by ParseVariableKey; indices >= n
  // ignored). An entry without spins is no solution.
  void AppendValues(const NECVA2ClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                    std::vector<Values>& out) const;
  std::vector<double> SolutionTimes(const NECVA2ClientResult& r) const;
};

inline NECSolveSteps MakeSolveSteps(const NECVA2Client& client) { return NECSolveSteps(client); }

Result<NECVA2ClientResult> SolveWithClientModel(Model& model, const NECVA2Client& client, const SolveOptions& options);

}  // namespace libtavo
