// The D-Wave clients in the solve pipeline. Every solve calls Python, so these routines run on the
// thread that holds the interpreter lock.
//
// The two Leap hybrid clients are steps of the common routine. The QPU sampler shares the front and
// the end of the pipeline but has its own routine (SolveWithClient and SolveWithClientDryRun for its
// steps type): it folds the model into one polynomial, embeds it once on the sampler's hardware
// graph, samples the embedded polynomial in every solve, and brings each hardware sample back to the
// intermediate variables by a vote over each chain, recording the embedding and the hardware samples
// in the Result's graph conversion.
#pragma once

#include "clients/dwave/dwave_client_binding.hpp"
#include "solve/solve_pipeline.hpp"

namespace libtavo {

// Reads a sample set per solve: one Values per sample (width n), every solution timed by `time`.
void AppendSampleSetValues(const PackageObject& sample_set, const AllocatorPtr& allocator, std::uint32_t n,
                           std::vector<Values>& out);
std::vector<double> SampleSetTimes(const PackageObject& sample_set, double time);

// The steps of a hybrid solver: solves that call Python, and answers that are a sample set with the
// time the sampling took.
template <class Client, class ClientResult>
class SampleSetSteps : public SolveSteps<Client, ClientResult> {
 public:
  static constexpr bool kRunsOnCallingThread = true;

  using SolveSteps<Client, ClientResult>::SolveSteps;

  double ResponseTime(const ClientResult& r) const { return r.sample_time; }
  double ExecutionTime(const ClientResult& r) const { return GetRunTime(r.sample_set); }
  void AppendValues(const ClientResult& r, const AllocatorPtr& allocator, std::uint32_t n,
                    std::vector<Values>& out) const {
    AppendSampleSetValues(r.sample_set, allocator, n, out);
  }
  std::vector<double> SolutionTimes(const ClientResult& r) const {
    return SampleSetTimes(r.sample_set, GetRunTime(r.sample_set));
  }
};

// LeapHybridSamplerClient: the unconstrained objective (penalties folded in) in every solve, a
// Matrix one by ToPoly.
class LeapHybridSolveSteps : public SampleSetSteps<LeapHybridSamplerClient, LeapHybridSamplerClientResult> {
 public:
  static constexpr bool kFoldsConstraints = true;

  using SampleSetSteps::SampleSetSteps;

  template <class Objective>
  ClientResult SolveOnce(const Objective& objective, std::span<const SharedConstraint>) const {
    return SampleBqm(client_, AsPoly(objective), true);
  }
  template <class Objective>
  void DryRunOnce(const Objective& objective, std::span<const SharedConstraint>) const {
    DryRunBqm(client_, AsPoly(objective), true);
  }
};

// LeapHybridCQMSamplerClient: the model's objective (a Matrix one by ToPoly) and constraints in
// every solve.
class LeapHybridCQMSolveSteps
    : public SampleSetSteps<LeapHybridCQMSamplerClient, LeapHybridCQMSamplerClientResult> {
 public:
  using SampleSetSteps::SampleSetSteps;

  template <class Objective>
  ClientResult SolveOnce(const Objective& objective, std::span<const SharedConstraint> constraints) const {
    return SampleCqm(client_, AsPoly(objective), constraints, true);
  }
  template <class Objective>
  void DryRunOnce(const Objective& objective, std::span<const SharedConstraint> constraints) const {
    DryRunCqm(client_, AsPoly(objective), constraints, true);
  }
};

// The polynomial on the hardware graph: the logical edges, one chain per variable (none for n = 0)
// and the embedded polynomial.
struct GraphEmbeddingResult {
  EdgeList source_edges;
  Chains chains;
  Poly embedded_poly;
};
GraphEmbeddingResult EmbedPolyOnGraph(const Poly& poly, std::uint32_t n, const PhysicalGraphView& graph,
                                      const GraphEmbeddingParameters& parameters);

// DWaveSamplerClient: the front's embedding parameters kept for its own routine (SolveWithClient and
// SolveWithClientDryRun below).
class DWaveSamplerSolveRoutine : public SolveSteps<DWaveSamplerClient, DWaveSamplerClientResult> {
 public:
  static constexpr bool kRunsOnCallingThread = true;

  using SolveSteps::SolveSteps;

  void set_embedding(const GraphEmbeddingParameters& parameters) { parameters_ = parameters; }
  const Client& client() const noexcept { return client_; }
  const GraphEmbeddingParameters& embedding() const noexcept { return parameters_; }

 private:
  GraphEmbeddingParameters parameters_;
};

ClientSolveOutput<DWaveSamplerClientResult> SolveWithClient(Model model, IntermediateMapping mapping,
                                                            DWaveSamplerSolveRoutine& routine,
                                                            std::uint64_t num_solves, bool rethrow_errors);
ClientSolveOutput<DWaveSamplerClientResult> SolveWithClientDryRun(Model model, IntermediateMapping mapping,
                                                                  DWaveSamplerSolveRoutine& routine,
                                                                  std::uint64_t num_solves);

// In the namespace of the client classes, where argument-dependent lookup finds them.
namespace dwave_client_detail {
inline DWaveSamplerSolveRoutine MakeSolveSteps(const DWaveSamplerClient& client) {
  return DWaveSamplerSolveRoutine(client);
}
inline LeapHybridSolveSteps MakeSolveSteps(const LeapHybridSamplerClient& client) {
  return LeapHybridSolveSteps(client);
}
inline LeapHybridCQMSolveSteps MakeSolveSteps(const LeapHybridCQMSamplerClient& client) {
  return LeapHybridCQMSolveSteps(client);
}
}  // namespace dwave_client_detail

Result<DWaveSamplerClientResult> SolveWithClientModel(Model& model, const DWaveSamplerClient& client,
                                                      const SolveOptions& options);
Result<LeapHybridSamplerClientResult> SolveWithClientModel(Model& model, const LeapHybridSamplerClient& client,
                                                           const SolveOptions& options);
Result<LeapHybridCQMSamplerClientResult> SolveWithClientModel(Model& model, const LeapHybridCQMSamplerClient& client,
                                                              const SolveOptions& options);

}  // namespace libtavo
