// The solve pipeline: from a user's model and a client to a Result.
//
// solve (SolveModel) and parallel_solve (ParallelSolve) run the same three parts:
//   the front: ResolveSolveOptions (argument checks, names resolved) and ConvertModel (the model
//     converted with the client's acceptable degrees, timed from just before);
//   the routine: SolveWithClient, or SolveWithClientDryRun, over the client's steps
//     (solve/solve_steps.hpp): the solves one after another, each answer read into values of the
//     intermediate variables;
//   the end: AssembleResult, every answer decoded onto the user's model and the Result assembled.
// A client whose solves do not fit the steps (the D-Wave sampler, which embeds) has its own
// SolveWithClient and SolveWithClientDryRun overloads for its steps type, built from RunSolves,
// DecodeAnswers, RunDryRuns and FillDryRunOutput below, and shares the front and the end.
#pragma once

#include "core/model/conversion/acceptable_degrees.hpp"
#include "core/model/model.hpp"
#include "core/runtime/diagnostics.hpp"
#include "embedding/embedding_method.hpp"
#include "net/interruptible.hpp"
#include "solve/result.hpp"
#include "solve/solve_steps.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace libtavo {

inline constexpr const char* kTrivialModelWarning =
    "The given model is trivial and cannot be handled by the solver. All of the solutions will be the default "
    "value and client_result will be None.";
inline constexpr const char* kNegativeNumSolves = "num_solves must be greater than or equal to 0";
inline constexpr const char* kAllSolvesFailed = "all solves failed";

// What a solve routine hands back, but the client results; every per-solve list has one entry per
// recorded solve, in solve order. Durations in milliseconds.
struct SolveOutput {
  ModelConversion model_conversion;
  std::optional<GraphConversion> graph_conversion;
  Timing timing;
  double routine_time = 0.0;
  double solve_phase_time = 0.0;
  std::vector<double> solve_times;
  std::vector<std::vector<double>> solution_times;
};

template <class ClientResult>
struct ClientSolveOutput : SolveOutput {
  std::vector<std::shared_ptr<const ClientResult>> client_results;
};

// The options of solve as the binding layer read them, in parameter order, each held as Entry<T>:
// one value (SolveOptions), or for parallel_solve one value for every task or a list of one per task
// (ParallelSolveOptionArgs, solve/parallel_solve.hpp). An option is a member here, a line in
// VisitSolveOptions and its resolution in ResolveSolveOptions; its Python parameter is in
// solve/solve_arguments_binding.hpp.
template <template <class> class Entry>
struct BasicSolveOptions {
  Entry<IntegerEncodingMethodArg> integer_encoding_method{IntegerEncodingMethodArg(IntegerEncodingMethod::Default)};
  Entry<QuadratizationMethodArg> quadratization_method{QuadratizationMethodArg(QuadratizationMethod::IshikawaKZFD)};
  Entry<double> substitution_multiplier{1.0};
  Entry<StringOrEnum<EmbeddingMethod>> embedding_method{StringOrEnum<EmbeddingMethod>(EmbeddingMethod::Default)};
  Entry<double> embedding_timeout{10.0};  // seconds
  Entry<double> chain_strength{1.0};
  Entry<bool> dry_run{false};
  Entry<std::int64_t> num_solves{std::int64_t{1}};
  Entry<bool> filter_solution{true};
  Entry<bool> sort_solution{true};
};

// f(name, option of each of `options`...) for every option, in parameter order; `name` is the
// Python parameter's.
template <class F, class... Options>
void VisitSolveOptions(F&& f, Options&&... options) {
  f("integer_encoding_method", options.integer_encoding_method...);
  f("quadratization_method", options.quadratization_method...);
  f("substitution_multiplier", options.substitution_multiplier...);
  f("embedding_method", options.embedding_method...);
  f("embedding_timeout", options.embedding_timeout...);
  f("chain_strength", options.chain_strength...);
  f("dry_run", options.dry_run...);
  f("num_solves", options.num_solves...);
  f("filter_solution", options.filter_solution...);
  f("sort_solution", options.sort_solution...);
}

template <class T>
using OneValue = T;
// The arguments of solve, or of one task of parallel_solve; names are resolved by ResolveSolveOptions.
using SolveOptions = BasicSolveOptions<OneValue>;

// The options of one solve call or parallel task, names resolved.
struct SolveTaskOptions {
  ConversionOptions conversion;
  GraphEmbeddingParameters embedding;
  bool dry_run = false;
  std::uint64_t num_solves = 1;
  bool filter_solution = true;
  bool sort_solution = true;
};

// The front of solve and of each task of parallel_solve: a negative num_solves throws
// std::invalid_argument kNegativeNumSolves; then the embedding method, the integer encoding and the
// quadratization method are resolved, in this order (their conversion errors propagate).
SolveTaskOptions ResolveSolveOptions(const SolveOptions& options);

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

// The allocator that the intermediate model's objective and constraints share and its number of
// variables (0 without one); std::invalid_argument kAllocatorMismatch for two allocators.
std::pair<AllocatorPtr, std::uint32_t> IntermediateAllocator(const Model& model);

// One answer in intermediate variables decoded into a solution of the user's model.
Solution DecodeSolution(const Values& answer, double time, const IntermediateMapping& mapping, const Model& model,
                        std::uint32_t num_variables);

// The front of a solve: the moment just before the conversion, the user's variable count and the
// model converted for the client.
struct ConvertedModel {
  detail::SolveClock::time_point start;
  std::uint32_t num_variables = 0;
  Model model;
  IntermediateMapping mapping;
};

// Hands the steps the embedding parameters, then converts `model` with the steps' acceptable degrees
// (folding a Matrix objective in place and adding auxiliary variables to the user's allocator).
template <class Steps>
ConvertedModel ConvertModel(Model& model, Steps& steps, const SolveTaskOptions& options) {
  steps.set_embedding(options.embedding);
  const auto start = detail::SolveClock::now();
  const std::uint32_t num_variables = CountModelVariables(model);
  auto [intermediate, mapping] = model.ToIntermediateModel(steps.acceptable_degrees(), options.conversion);
  return {start, num_variables, std::move(intermediate), std::move(mapping)};
}

// What every solve of a routine is handed (see kFoldsConstraints in solve/solve_steps.hpp), and
// whether the model is trivial (the client is then not asked).
struct SolveInput {
  Objective objective;
  std::span<const SharedConstraint> constraints;
  bool trivial = false;
};
SolveInput MakeSolveInput(const Model& model, bool fold_constraints);

// f(objective, constraints) with the objective as `const Poly&` or `const Matrix&`: the one place
// where the routines tell the two apart.
template <class F>
decltype(auto) VisitSolveInput(const SolveInput& input, F&& f) {
  return std::visit([&](const auto& objective) -> decltype(auto) { return f(*objective, input.constraints); },
                    input.objective);
}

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

// The answer conversion of the routines: for each recorded solve, in order, decode(result, values)
// (result null for a solve of a trivial model) appends its values and returns its solution times.
// The time spent is added to the solve's time and to the solve phase. The values lists, one per solve.
template <class ClientResult, class Decode>
std::vector<std::vector<Values>> DecodeAnswers(ClientSolveOutput<ClientResult>& out, Decode&& decode) {
  std::vector<std::vector<Values>> lists;
  lists.reserve(out.client_results.size());
  out.solution_times.reserve(out.client_results.size());
  const auto phase = detail::SolveClock::now();
  for (std::size_t i = 0; i < out.client_results.size(); ++i) {
    const auto start = detail::SolveClock::now();
    out.solution_times.push_back(decode(out.client_results[i].get(), lists.emplace_back()));
    out.solve_times[i] += detail::MillisecondsSince(start);
  }
  out.solve_phase_time += detail::MillisecondsSince(phase);
  return lists;
}

// The request loop of the dry runs: `num_solves` calls of dry_run_once(), or the trivial-model
// warning each time; nothing caught.
template <class DryRunOnce>
void RunDryRuns(bool trivial, std::uint64_t num_solves, DryRunOnce&& dry_run_once) {
  for (std::uint64_t i = 0; i < num_solves; ++i) {
    if (trivial) {
      log_message(LogLevel::Warning, kTrivialModelWarning);
    } else {
      dry_run_once();
    }
  }
}

// The output of a dry run of `num_solves` solves: zero times, an empty values list per solve; the
// client results (all null) are the caller's.
void FillDryRunOutput(SolveOutput& out, Model model, IntermediateMapping mapping, std::uint64_t num_solves);

// Runs `num_solves` solves; a runtime error is rethrown with `rethrow_errors`, else logged and the
// solve dropped; KeyboardInterrupt always passes.
template <class Steps>
ClientSolveOutput<typename Steps::ClientResult> SolveWithClient(Model model, IntermediateMapping mapping,
                                                                 Steps& steps, std::uint64_t num_solves,
                                                                 bool rethrow_errors) {
  using ClientResult = typename Steps::ClientResult;
  const auto entry = detail::SolveClock::now();
  const SolveInput input = MakeSolveInput(model, Steps::kFoldsConstraints);
  ClientSolveOutput<ClientResult> out;
  RunSolves(
      out, input.trivial, num_solves, rethrow_errors,
      [&] {
        return VisitSolveInput(input, [&](const auto& objective, auto constraints) {
          return steps.SolveOnce(objective, constraints);
        });
      },
      [&](const ClientResult& r) { return std::pair{steps.ResponseTime(r), steps.ExecutionTime(r)}; });

  const std::pair<AllocatorPtr, std::uint32_t> intermediate = IntermediateAllocator(model);
  const AllocatorPtr& allocator = intermediate.first;
  const std::uint32_t n = intermediate.second;
  auto values = DecodeAnswers(out, [&](const ClientResult* result, std::vector<Values>& list) -> std::vector<double> {
    if (!result) {
      list.emplace_back(allocator, std::vector<double>(n, std::numeric_limits<double>::quiet_NaN()));
      return {0.0};
    }
    steps.AppendValues(*result, allocator, n, list);
    return steps.SolutionTimes(*result);
  });
  out.model_conversion = ModelConversion(std::move(model), std::move(mapping), std::move(values));
  out.routine_time = detail::MillisecondsSince(entry);
  return out;
}

// Builds (and writes, where the client is asked to) one request per solve and sends nothing.
template <class Steps>
ClientSolveOutput<typename Steps::ClientResult> SolveWithClientDryRun(Model model, IntermediateMapping mapping,
                                                                       Steps& steps,
                                                                       std::uint64_t num_solves) {
  const auto entry = detail::SolveClock::now();
  const SolveInput input = MakeSolveInput(model, Steps::kFoldsConstraints);
  RunDryRuns(input.trivial, num_solves, [&] {
    VisitSolveInput(input, [&](const auto& objective, auto constraints) { steps.DryRunOnce(objective, constraints); });
  });
  ClientSolveOutput<typename Steps::ClientResult> out;
  out.client_results.resize(num_solves);
  FillDryRunOutput(out, std::move(model), std::move(mapping), num_solves);
  out.routine_time = detail::MillisecondsSince(entry);
  return out;
}

// The routine of a converted model: SolveWithClient, or SolveWithClientDryRun for a dry run.
template <class Steps>
ClientSolveOutput<typename Steps::ClientResult> RunRoutine(ConvertedModel&& converted, Steps& steps,
                                                            const SolveTaskOptions& options, bool rethrow_errors) {
  if (options.dry_run) {
    return SolveWithClientDryRun(std::move(converted.model), std::move(converted.mapping), steps, options.num_solves);
  }
  return SolveWithClient(std::move(converted.model), std::move(converted.mapping), steps, options.num_solves,
                         rethrow_errors);
}

// Every answer of `out` decoded onto the user's model (`num_variables` its variable count), one
// solution list per solve, and the timing completed: the total is `before` milliseconds plus the
// time since `since`, and each solve's total its own time plus what lies outside the solve phase.
std::vector<SolutionListView::SharedSolutionList> DecodeOntoModel(SolveOutput& out, const Model& model,
                                                                  std::uint32_t num_variables, double before,
                                                                  detail::SolveClock::time_point since);

// The end of a solve: DecodeOntoModel, then the Result.
template <class ClientResult>
Result<ClientResult> AssembleResult(const Model& model, std::uint32_t num_variables,
                                    ClientSolveOutput<ClientResult> out, const SolveTaskOptions& options,
                                    double before, detail::SolveClock::time_point since) {
  auto solutions = DecodeOntoModel(out, model, num_variables, before, since);
  return Result<ClientResult>(
      SolutionListView(std::move(solutions), options.filter_solution, options.sort_solution),
      std::move(out.model_conversion), std::move(out.graph_conversion), std::move(out.client_results),
      std::move(out.timing));
}

// The failure count of solve: kAllSolvesFailed when all of num_solves > 0 solves failed, else the
// record "{} cases out of {} solves failed" at level error when some did.
void CheckSolveFailures(std::size_t succeeded, std::uint64_t num_solves);

// solve: converts `model` for the client of `steps` (folding a Matrix objective in place and adding
// auxiliary variables to the user's allocator), solves, decodes and assembles the Result.
template <class Steps>
Result<typename Steps::ClientResult> SolveModel(Model& model, Steps& steps, const SolveOptions& options) {
  const SolveTaskOptions task = ResolveSolveOptions(options);
  ConvertedModel converted = ConvertModel(model, steps, task);
  const auto start = converted.start;
  const std::uint32_t num_variables = converted.num_variables;
  auto out = RunRoutine(std::move(converted), steps, task, task.num_solves == 1);
  CheckSolveFailures(out.client_results.size(), task.num_solves);
  return AssembleResult(model, num_variables, std::move(out), task, 0.0, start);
}

}  // namespace libtavo
