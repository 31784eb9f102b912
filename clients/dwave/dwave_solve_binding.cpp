/*
 * Reads D-Wave sample sets into rows of Values, and runs the QPU sampler's own solve routine.
 * SolveWithClient embeds the model's unconstrained polynomial once on the client's hardware graph
 * (Embed). It then samples the embedded polynomial in each solve through RunSolves. DecodeAnswers
 * turns each hardware row into intermediate values by VoteChains, and the model and graph
 * conversions are stored on the output. SolveWithClientDryRun embeds the same way, calls DryRunBqm
 * instead of sampling, and fills one empty list per solve. The three SolveWithClientModel
 * overloads pick the steps by client type and hand them to SolveModel.
 */
#include "clients/dwave/dwave_solve_binding.hpp"

#include "embedding/embed_poly.hpp"
#include "embedding/embedding_binding.hpp"

#include <limits>

namespace nb = nanobind;

namespace libtavo {

// ReadSamples fills rows of width n. Each row is moved into a Values with the given allocator and
// appended after what `out` already holds, so several solves can accumulate into one vector.
void AppendSampleSetValues(const PackageObject& sample_set, const AllocatorPtr& allocator, std::uint32_t n,
                           std::vector<Values>& out) {
  std::vector<std::vector<double>> rows;
  ReadSamples(sample_set, n, rows);
  out.reserve(out.size() + rows.size());
  for (auto& row : rows) out.emplace_back(allocator, std::move(row));
}

// One time per sample, all equal: a set of 5 samples with time 0.3 gives five entries of 0.3. A
// negative length from len() means Python has set an error, which is rethrown as python_error.
std::vector<double> SampleSetTimes(const PackageObject& sample_set, double time) {
  const Py_ssize_t m = sample_set.Use([](nb::handle set) {
    const Py_ssize_t length = PyObject_Length(set.ptr());
    if (length < 0) throw nb::python_error();
    return length;
  });
  return std::vector<double>(static_cast<std::size_t>(m), time);
}

GraphEmbeddingResult EmbedPolyOnGraph(const Poly& poly, std::uint32_t n, const PhysicalGraphView& graph,
                                      const GraphEmbeddingParameters& parameters) {
  GraphEmbeddingResult result;
  result.source_edges = ToEdges(poly);
  // With n == 0 the chains stay empty; EmbedPoly still runs and builds the embedded polynomial
  // from them.
  if (n != 0) {
    result.chains = detail::EmbedGraph(result.source_edges, n, graph, parameters.embedding_method,
                                       parameters.embedding_timeout);
  }
  result.embedded_poly = EmbedPoly(poly, graph, result.chains, parameters.chain_strength, 1.0);
  return result;
}

namespace {

// The embedding made once per call, and what the answers are decoded with.
struct Embedded {
  Poly unconstrained;
  PhysicalGraphView graph;
  GraphEmbeddingResult embedding;
  bool trivial = false;
};

// The order matters: the variable count and the graph must exist before embedding. The model
// counts as trivial when the embedded polynomial is constant, and RunSolves then receives that
// flag.
Embedded Embed(const Model& model, const DWaveSamplerClient& client, const GraphEmbeddingParameters& parameters) {
  Embedded e;
  e.unconstrained = model.ToUnconstrainedPoly();
  const std::uint32_t n = CountModelVariables(model);
  e.graph = client.graph();
  e.embedding = EmbedPolyOnGraph(e.unconstrained, n, e.graph, parameters);
  e.trivial = e.embedding.embedded_poly.is_constant();
  return e;
}

// The allocator's size is the hardware width of every sample row; a polynomial without an
// allocator gives width 0.
std::size_t HardwareWidth(const Poly& embedded) {
  return embedded.allocator() ? embedded.allocator()->size() : 0;
}

}  // namespace

ClientSolveOutput<DWaveSamplerClientResult> SolveWithClient(Model model, IntermediateMapping mapping,
                                                            DWaveSamplerSolveRoutine& routine,
                                                            std::uint64_t num_solves, bool rethrow_errors) {
  // The routine time starts before embedding, so it includes the embedding as well as every solve.
  const auto entry = detail::SolveClock::now();
  const DWaveSamplerClient& client = routine.client();
  Embedded e = Embed(model, client, routine.embedding());
  ClientSolveOutput<DWaveSamplerClientResult> out;
  // The second lambda gives, for each answer, its response time and the QPU access time read from
  // its sample set.
  RunSolves(
      out, e.trivial, num_solves, rethrow_errors,
      [&] { return SampleBqm(client, e.embedding.embedded_poly, true); },
      [](const DWaveSamplerClientResult& r) { return std::pair{r.sample_time, GetQpuAccessTime(r.sample_set)}; });

  // Each hardware sample, its chain-break fraction and its intermediate values by the chain vote; a
  // solve of a trivial model has one sample of NaN and consults no chain.
  const AllocatorPtr& logical_allocator = e.unconstrained.allocator();
  const Chains& chains = e.embedding.chains;
  const std::size_t width = HardwareWidth(e.embedding.embedded_poly);
  const AllocatorPtr& hardware_allocator = e.embedding.embedded_poly.allocator();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::vector<Values>> hardware_lists;
  std::vector<std::vector<double>> fraction_lists;
  hardware_lists.reserve(out.client_results.size());
  fraction_lists.reserve(out.client_results.size());
  auto logical_lists = DecodeAnswers(
      out, [&](const DWaveSamplerClientResult* result, std::vector<Values>& logical) -> std::vector<double> {
        std::vector<std::vector<double>> rows;
        if (result) {
          ReadSamples(result->sample_set, width, rows);
        } else {
          rows.emplace_back(width, nan);
        }
        auto& hardware = hardware_lists.emplace_back();
        auto& fractions = fraction_lists.emplace_back();
        hardware.reserve(rows.size());
        fractions.reserve(rows.size());
        logical.reserve(rows.size());
        for (auto& row : rows) {
          // One slot per chain, NaN until VoteChains writes it; with no result the slots stay NaN.
          std::vector<double> values(chains.size(), nan);
          const double fraction = result ? VoteChains(row, chains, values) : 0.0;
          // The row is moved only after VoteChains has read it.
          hardware.emplace_back(hardware_allocator, std::move(row));
          fractions.push_back(fraction);
          logical.emplace_back(logical_allocator, std::move(values));
        }
        // The time list matches the row count: a null result has its single NaN row timed 0.0,
        // while 3 sampled rows get three copies of the set's QPU access time.
        if (!result) return {0.0};
        return std::vector<double>(rows.size(), GetQpuAccessTime(result->sample_set));
      });
  // The model is moved only here, because Embed read it by reference earlier.
  out.model_conversion = ModelConversion(std::move(model), std::move(mapping), std::move(logical_lists));
  // The embedding parts are moved out of `e`, which is not read afterwards.
  out.graph_conversion.emplace(e.graph, std::move(e.embedding.source_edges), std::move(e.embedding.chains),
                               std::move(e.embedding.embedded_poly), std::move(hardware_lists),
                               std::move(fraction_lists));
  out.routine_time = detail::MillisecondsSince(entry);
  return out;
}

ClientSolveOutput<DWaveSamplerClientResult> SolveWithClientDryRun(Model model, IntermediateMapping mapping,
                                                                  DWaveSamplerSolveRoutine& routine,
                                                                  std::uint64_t num_solves) {
  const auto entry = detail::SolveClock::now();
  Embedded e = Embed(model, routine.client(), routine.embedding());
  RunDryRuns(e.trivial, num_solves, [&] { DryRunBqm(routine.client(), e.embedding.embedded_poly, true); });
  ClientSolveOutput<DWaveSamplerClientResult> out;
  // One default client result per solve keeps the result count equal to num_solves.
  out.client_results.resize(num_solves);
  FillDryRunOutput(out, std::move(model), std::move(mapping), num_solves);
  // Empty hardware and fraction lists, one per solve, keep the graph conversion aligned with
  // client_results.
  out.graph_conversion.emplace(e.graph, std::move(e.embedding.source_edges), std::move(e.embedding.chains),
                               std::move(e.embedding.embedded_poly), std::vector<std::vector<Values>>(num_solves),
                               std::vector<std::vector<double>>(num_solves));
  out.routine_time = detail::MillisecondsSince(entry);
  return out;
}

Result<DWaveSamplerClientResult> SolveWithClientModel(Model& model, const DWaveSamplerClient& client,
                                                      const SolveOptions& options) {
  // MakeSolveSteps is found by argument-dependent lookup in dwave_client_detail, chosen by the
  // client type.
  auto steps = MakeSolveSteps(client);
  return SolveModel(model, steps, options);
}

Result<LeapHybridSamplerClientResult> SolveWithClientModel(Model& model, const LeapHybridSamplerClient& client,
                                                           const SolveOptions& options) {
  auto steps = MakeSolveSteps(client);
  return SolveModel(model, steps, options);
}

Result<LeapHybridCQMSamplerClientResult> SolveWithClientModel(Model& model, const LeapHybridCQMSamplerClient& client,
                                                              const SolveOptions& options) {
  auto steps = MakeSolveSteps(client);
  return SolveModel(model, steps, options);
}

}  // namespace libtavo
