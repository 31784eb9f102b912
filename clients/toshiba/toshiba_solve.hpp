// The Toshiba SQBM+ client in the solve pipeline.
#pragma once

#include "clients/toshiba/toshiba_client.hpp"
#include "solve/solve_pipeline.hpp"

namespace libtavo {

class ToshibaSolveSteps : public SolveSteps<ToshibaSQBM2Client, ToshibaSQBM2ClientResult> {
 public:
  using SolveSteps::SolveSteps;

  // By the solver kind and, for QPLIB, the server's version (asked once and kept).
  AcceptableDegrees acceptable_degrees() const { return client_.GetAcceptableDegrees(); }
  double ResponseTime(const ToshibaSQBM2ClientResult& r) const { return r.elapsed_ms; }
  double ExecutionTime(const ToshibaSQBM2ClientResult& r) const { return r.time * 1000.0; }
  // The answer's own result, then each of `others`: the first min(n, size) values, the rest NaN.
  // A solution whose result is empty (as in the answer {}) is none.
  void AppendValues(const ToshibaSQBM2ClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                    std::vector<Values>& out) const;
  std::vector<double> SolutionTimes(const ToshibaSQBM2ClientResult& r) const;
};

inline ToshibaSolveSteps MakeSolveSteps(const ToshibaSQBM2Client& client) { return ToshibaSolveSteps(client); }

Result<ToshibaSQBM2ClientResult> SolveWithClientModel(Model& model, const ToshibaSQBM2Client& client,
                                                      const SolveOptions& options);

}  // namespace libtavo
