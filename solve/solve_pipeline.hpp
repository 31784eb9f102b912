// The solve pipeline: from a user's model and a client to a Result.
//
// SolveModel converts the model with the client's acceptable degrees, runs the client's solves
// (SolveWithClient, or SolveWithClientDryRun), decodes every answer back to the user's variables and
// assembles the Result. The client enters through a steps object with these members:
//   using Client, ClientResult;
//   AcceptableDegrees acceptable_degrees() const;
//   void set_embedding(const GraphEmbeddingParameters&);          // read only by the D-Wave sampler
//   void Prepare(const Model& model);                              // once, before the first solve
//   bool IsTrivial(const Model& model) const;
//   ClientResult SolveOnce(const Model& model) const;              // build the request, call the client
//   void DryRunOnce(const Model& model) const;                     // build (and write) the request
//   double ResponseTime(const ClientResult&) const;               // milliseconds
//   double ExecutionTime(const ClientResult&) const;              // milliseconds
//   void AppendValues(const ClientResult&, const AllocatorPtr&, std::uint32_t n, std::vector<Values>& out) const;
//   std::vector<double> SolutionTimes(const ClientResult&) const;  // one per answer, as far as known
// Every instance is made in its client's folder (clients/<name>/<name>_solve.cpp), with
//   <Steps> MakeSolveSteps(const Client&);                         // found by argument-dependent lookup
// A steps class whose solves call Python (they need the interpreter lock) also declares
//   static constexpr bool kRunsOnCallingThread = true;
// so that parallel_solve runs them on the calling thread, never on a pool worker. A client whose
// solves do not fit these steps runs its own routine and ends with AssembleResult.
#pragma once

#include "core/model/conversion/acceptable_degrees.hpp"
#include "core/model/model.hpp"
#include "core/runtime/diagnostics.hpp"
#include "embedding/embedding_method.hpp"
#include "net/interruptible.hpp"
#include "solve/result.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace libtavo {

inline constexpr const char* kTrivialModelWarning =
    "The given model is trivial and cannot be handled by the solver. All of the solutions will be the default "
    "value and client_result will be None.";
inline constexpr const char* kNegativeNumSolves = "num_solves must be greater than or equal to 0";
inline constexpr const char* kAllSolvesFailed = "all solves failed";

// What a client's solve routine hands back to the driver; every per-solve list has one entry per
// recorded solve, in solve order. Durations in milliseconds.
template <class ClientResult>
struct ClientSolveOutput {
  ModelConversion model_conversion;
  std::optional<GraphConversion> graph_conversion;
  std::vector<std::shared_ptr<const ClientResult>> client_results;
  Timing timing;
  double routine_time = 0.0;
  double solve_phase_time = 0.0;
  std::vector<double> solve_times;
  std::vector<std::vector<double>> solution_times;
};

// The arguments of solve after the binding layer read them; names are resolved by SolveModel.
struct SolveOptions {
  IntegerEncodingMethodArg integer_encoding_method{IntegerEncodingMethod::Default};
  QuadratizationMethodArg quadratization_method{QuadratizationMethod::IshikawaKZFD};
  double substitution_multiplier = 1.0;
  StringOrEnum<EmbeddingMethod> embedding_method{EmbeddingMethod::Default};
  double embedding_timeout = 10.0;  // seconds
  double chain_strength = 1.0;
  bool dry_run = false;
  std::int64_t num_solves = 1;
  bool filter_solution = true;
  bool sort_solution = true;
};

namespace detail {
using SolveClock = std::chrono::steady_clock;
inline double MillisecondsSince(SolveClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SolveClock::now() - start).count();
}
}  // namespace detail

// Logs "solve {}: RuntimeError: {}" at level error.
void LogSolveError(std::size_t solve, std::string_view text);

// The trivial-model test of the clients that share the maker's: the objective has no variable term
// (a Matrix objective no variables) and every constraint is always satisfied.
bool IsTrivialModel(const Model& model);

// The objective with every constraint's weighted penalty added: a Poly by ToUnconstrainedPoly, a
// Matrix as a copy with the penalty terms folded into Q (i <= j), p and c. For the clients that take
// no constraints.
Objective MakeUnconstrainedObjective(const Model& model);
// Adds each constraint's weighted penalty to `matrix` term by term (ids index Q and p directly);
// std::invalid_argument(degree_error) for a term above degree two, and "the variable id {} of a
// penalty polynomial is outside the matrix of {} variables" for an id past the matrix.
void FoldPenaltiesIntoMatrix(Matrix& matrix, std::span<const SharedConstraint> constraints,
                             const char* degree_error);
// Whether an objective has no variable term (a Matrix: no variables).
bool HasNoVariableTerm(const Objective& objective);

// The variable index of an answer's key: its leading decimal digits; std::runtime_error "invalid
// variable index: {}" when it does not start with a digit, "variable index out of range: {}" beyond
// 64 bits.
std::uint64_t ParseVariableKey(std::string_view key);

// The allocator that the intermediate model's objective and constraints share and its number of
// variables (0 without one); std::invalid_argument kAllocatorMismatch for two allocators.
std::pair<AllocatorPtr, std::uint32_t> IntermediateAllocator(const Model& model);

// One answer in intermediate variables decoded into a solution of the user's model.
Solution DecodeSolution(const Values& answer, double time, const IntermediateMapping& mapping, const Model& model,
                        std::uint32_t num_variables);

// The solve loop of the routines: `num_solves` calls of solve_once() (none for a trivial model,
// which logs the warning and records an empty result), each timed; times(result) gives its
// response and execution times. A runtime error is rethrown with `rethrow_errors`, else logged and
// the solve dropped; KeyboardInterrupt always passes. Fills everything of `out` but the answers.
template <class ClientResult, class SolveOnce, class Times>
void RunSolves(ClientSolveOutput<ClientResult>& out, bool trivial, std::uint64_t num_solves, bool rethrow_errors,
               SolveOnce&& solve_once, Times&& times) {
  out.timing.response_times.reserve(num_solves);
  out.timing.execution_times.reserve(num_solves);
  out.client_results.reserve(num_solves);
  out.solve_times.reserve(num_solves);
  const auto loop = detail::SolveClock::now();
  for (std::uint64_t i = 0; i < num_solves; ++i) {
    const auto start = detail::SolveClock::now();
    if (trivial) {
      log_message(LogLevel::Warning, kTrivialModelWarning);
      out.client_results.emplace_back();
      out.timing.response_times.push_back(0.0);
      out.timing.execution_times.push_back(0.0);
    } else {
      std::shared_ptr<const ClientResult> result;
      try {
        result = std::make_shared<const ClientResult>(solve_once());
      } catch (const KeyboardInterrupt&) {
        throw;
      } catch (const std::runtime_error& e) {
        if (rethrow_errors) throw;
        LogSolveError(i, e.what());
        continue;
      }
      const auto [response, execution] = times(*result);
      out.timing.response_times.push_back(response);
      out.timing.execution_times.push_back(execution);
      out.client_results.push_back(std::move(result));
    }
    out.solve_times.push_back(detail::MillisecondsSince(start));
  }
  out.solve_phase_time = detail::MillisecondsSince(loop);
}

// Runs `num_solves` solves; a runtime error is rethrown with `rethrow_errors`, else logged and the
// solve dropped; KeyboardInterrupt always passes.
template <class Steps>
ClientSolveOutput<typename Steps::ClientResult> SolveWithClient(Model model, IntermediateMapping mapping,
                                                                 Steps& steps, std::uint64_t num_solves,
                                                                 bool rethrow_errors) {
  using ClientResult = typename Steps::ClientResult;
  const auto entry = detail::SolveClock::now();
  steps.Prepare(model);
  const bool trivial = steps.IsTrivial(model);
  ClientSolveOutput<ClientResult> out;
  RunSolves(
      out, trivial, num_solves, rethrow_errors, [&] { return steps.SolveOnce(model); },
      [&](const ClientResult& r) { return std::pair{steps.ResponseTime(r), steps.ExecutionTime(r)}; });

  const auto [allocator, n] = IntermediateAllocator(model);
  const auto decode = detail::SolveClock::now();
  std::vector<std::vector<Values>> values_lists;
  values_lists.reserve(out.client_results.size());
  out.solution_times.reserve(out.client_results.size());
  for (std::size_t i = 0; i < out.client_results.size(); ++i) {
    const auto start = detail::SolveClock::now();
    std::vector<Values>& values = values_lists.emplace_back();
    if (const ClientResult* result = out.client_results[i].get()) {
      steps.AppendValues(*result, allocator, n, values);
      out.solution_times.push_back(steps.SolutionTimes(*result));
    } else {
      values.emplace_back(allocator, std::vector<double>(n, std::numeric_limits<double>::quiet_NaN()));
      out.solution_times.push_back({0.0});
    }
    out.solve_times[i] += detail::MillisecondsSince(start);
  }
  out.solve_phase_time += detail::MillisecondsSince(decode);
  out.model_conversion = ModelConversion(std::move(model), std::move(mapping), std::move(values_lists));
  out.routine_time = detail::MillisecondsSince(entry);
  return out;
}

// Builds (and writes, where the client is asked to) one request per solve and sends nothing.
template <class Steps>
ClientSolveOutput<typename Steps::ClientResult> SolveWithClientDryRun(Model model, IntermediateMapping mapping,
                                                                       Steps& steps,
                                                                       std::uint64_t num_solves) {
  const auto entry = detail::SolveClock::now();
  steps.Prepare(model);
  const bool trivial = steps.IsTrivial(model);
  for (std::uint64_t i = 0; i < num_solves; ++i) {
    if (trivial) {
      log_message(LogLevel::Warning, kTrivialModelWarning);
    } else {
      steps.DryRunOnce(model);
    }
  }
  ClientSolveOutput<typename Steps::ClientResult> out;
  out.client_results.resize(num_solves);
  out.timing.response_times.assign(num_solves, 0.0);
  out.timing.execution_times.assign(num_solves, 0.0);
  out.solve_times.assign(num_solves, 0.0);
  out.solution_times.resize(num_solves);
  out.model_conversion =
      ModelConversion(std::move(model), std::move(mapping), std::vector<std::vector<Values>>(num_solves));
  out.routine_time = detail::MillisecondsSince(entry);
  return out;
}

template <class ClientResult>
Result<ClientResult> AssembleResult(const Model& model, std::uint32_t num_variables, ClientSolveOutput<ClientResult> out,
                                    const SolveOptions& options, detail::SolveClock::time_point start);

// solve: converts `model` for the client of `steps` (folding a Matrix objective in place and adding
// auxiliary variables to the user's allocator), solves, decodes and assembles the Result.
template <class Steps>
Result<typename Steps::ClientResult> SolveModel(Model& model, Steps& steps, const SolveOptions& options) {
  if (options.num_solves < 0) throw std::invalid_argument(kNegativeNumSolves);
  steps.set_embedding(GraphEmbeddingParameters{ResolveStringOrEnum(options.embedding_method),
                                               options.embedding_timeout, options.chain_strength});
  ConversionOptions conversion;
  conversion.integer_encoding_method = ResolveIntegerEncodingMethod(options.integer_encoding_method);
  conversion.quadratization_method = ResolveQuadratizationMethod(options.quadratization_method);
  conversion.substitution_multiplier = options.substitution_multiplier;

  const auto start = detail::SolveClock::now();
  const std::uint32_t num_variables = CountModelVariables(model);
  auto [intermediate, mapping] = model.ToIntermediateModel(steps.acceptable_degrees(), conversion);
  const auto num_solves = static_cast<std::uint64_t>(options.num_solves);
  auto out = options.dry_run
                 ? SolveWithClientDryRun(std::move(intermediate), std::move(mapping), steps, num_solves)
                 : SolveWithClient(std::move(intermediate), std::move(mapping), steps, num_solves, num_solves == 1);
  return AssembleResult(model, num_variables, std::move(out), options, start);
}

// The end of solve: the failure count, every answer decoded onto the user's model and the Result
// assembled; `start` is the moment before the conversion, `num_variables` the user's variable count.
template <class ClientResult>
Result<ClientResult> AssembleResult(const Model& model, std::uint32_t num_variables, ClientSolveOutput<ClientResult> out,
                                    const SolveOptions& options, detail::SolveClock::time_point start) {
  const auto num_solves = static_cast<std::uint64_t>(options.num_solves);
  const std::size_t succeeded = out.client_results.size();
  if (num_solves > 0 && succeeded == 0) throw std::runtime_error(kAllSolvesFailed);
  if (succeeded < num_solves) {
    log_message(LogLevel::Error, fmt::format("{} cases out of {} solves failed", num_solves - succeeded, num_solves));
  }

  std::vector<SolutionListView::SharedSolutionList> solutions;
  solutions.reserve(num_solves);
  const auto decode = detail::SolveClock::now();
  const ValuesList& values_list = out.model_conversion.values_list;
  const IntermediateMapping& used_mapping = *out.model_conversion.mapping;
  for (std::size_t i = 0; i < values_list.lists().size(); ++i) {
    const auto solve_start = detail::SolveClock::now();
    const std::vector<Values>& answers = *values_list.lists()[i];
    const std::vector<double>& times = out.solution_times[i];
    auto decoded = std::make_shared<std::vector<Solution>>();
    decoded->reserve(answers.size());
    for (std::size_t j = 0; j < answers.size(); ++j) {
      decoded->push_back(
          DecodeSolution(answers[j], j < times.size() ? times[j] : 0.0, used_mapping, model, num_variables));
    }
    solutions.push_back(std::move(decoded));
    out.solve_times[i] += detail::MillisecondsSince(solve_start);
  }
  out.solve_phase_time += detail::MillisecondsSince(decode);
  out.timing.total = detail::MillisecondsSince(start);
  for (const double t : out.solve_times) out.timing.solve_total_times.push_back(t + out.timing.total - out.solve_phase_time);

  return Result<ClientResult>(
      SolutionListView(std::move(solutions), options.filter_solution, options.sort_solution),
      std::move(out.model_conversion), std::move(out.graph_conversion), std::move(out.client_results),
      std::move(out.timing));
}

}  // namespace libtavo
