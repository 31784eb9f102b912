/*
 * Implements the non-template steps that the pipeline's templates call. ResolveSolveOptions turns
 * the read options into task options. MakeSolveInput and MakeUnconstrainedObjective prepare what
 * each solve is handed. DecodeOntoModel and DecodeSolution map intermediate answers back onto the
 * user's model. Durations are milliseconds on the shared steady clock, and DecodeOntoModel adds to
 * the per-solve times that RunSolves and DecodeAnswers recorded, so it runs after them.
 */
#include "solve/solve_pipeline.hpp"

#include <fmt/format.h>

#include <cmath>

namespace libtavo {

SolveTaskOptions ResolveSolveOptions(const SolveOptions& options) {
  // Checked before the cast below, where -1 would become 2^64 - 1 solves.
  if (options.num_solves < 0) throw std::invalid_argument(kNegativeNumSolves);
  SolveTaskOptions task;
  // The embedding method is resolved before the integer encoding and the quadratization method, so
  // its conversion error is the one raised when several names are bad.
  task.embedding = GraphEmbeddingParameters{ResolveStringOrEnum(options.embedding_method), options.embedding_timeout,
                                            options.chain_strength};
  task.conversion.integer_encoding_method = ResolveIntegerEncodingMethod(options.integer_encoding_method);
  task.conversion.quadratization_method = ResolveQuadratizationMethod(options.quadratization_method);
  task.conversion.substitution_multiplier = options.substitution_multiplier;
  task.dry_run = options.dry_run;
  task.num_solves = static_cast<std::uint64_t>(options.num_solves);
  task.filter_solution = options.filter_solution;
  task.sort_solution = options.sort_solution;
  return task;
}

void LogSolveError(std::size_t solve, std::string_view text) {
  log_message(LogLevel::Error, fmt::format("solve {}: RuntimeError: {}", solve, text));
}

SolveInput MakeSolveInput(const Model& model, bool fold_constraints) {
  // The constraints span views model.constraints.items, so the model must outlive the returned
  // input.
  if (!fold_constraints) return {model.objective, model.constraints.items, IsTrivialModel(model)};
  // When folding, no constraints are passed on and triviality is judged on the folded objective
  // alone, so a penalty with a variable term makes the model non-trivial.
  SolveInput input{MakeUnconstrainedObjective(model), {}, false};
  input.trivial = HasNoVariableTerm(input.objective);
  return input;
}

void FillDryRunOutput(SolveOutput& out, Model model, IntermediateMapping mapping, std::uint64_t num_solves) {
  // One zero entry per requested solve: num_solves 3 gives three zero response, execution and
  // solve times, three empty solution-time lists and three empty values lists.
  out.timing.response_times.assign(num_solves, 0.0);
  out.timing.execution_times.assign(num_solves, 0.0);
  out.solve_times.assign(num_solves, 0.0);
  out.solution_times.resize(num_solves);
  out.model_conversion =
      ModelConversion(std::move(model), std::move(mapping), std::vector<std::vector<Values>>(num_solves));
}

void CheckSolveFailures(std::size_t succeeded, std::uint64_t num_solves) {
  // A zero num_solves never throws; 5 solves with 2 succeeded log "3 cases out of 5 solves
  // failed".
  if (num_solves > 0 && succeeded == 0) throw std::runtime_error(kAllSolvesFailed);
  if (succeeded < num_solves) {
    log_message(LogLevel::Error, fmt::format("{} cases out of {} solves failed", num_solves - succeeded, num_solves));
  }
}

std::vector<SolutionListView::SharedSolutionList> DecodeOntoModel(SolveOutput& out, const Model& model,
                                                                  std::uint32_t num_variables, double before,
                                                                  detail::SolveClock::time_point since) {
  const ValuesList& values_list = out.model_conversion.values_list;
  std::vector<SolutionListView::SharedSolutionList> solutions;
  solutions.reserve(values_list.lists().size());
  const auto decode = detail::SolveClock::now();
  const IntermediateMapping& mapping = *out.model_conversion.mapping;
  for (std::size_t i = 0; i < values_list.lists().size(); ++i) {
    const auto start = detail::SolveClock::now();
    const std::vector<Values>& answers = *values_list.lists()[i];
    const std::vector<double>& times = out.solution_times[i];
    auto decoded = std::make_shared<std::vector<Solution>>();
    decoded->reserve(answers.size());
    for (std::size_t j = 0; j < answers.size(); ++j) {
      // A solve that reports fewer times than answers gives 0.0 to the answers past its list.
      decoded->push_back(DecodeSolution(answers[j], j < times.size() ? times[j] : 0.0, mapping, model, num_variables));
    }
    solutions.push_back(std::move(decoded));
    out.solve_times[i] += detail::MillisecondsSince(start);
  }
  out.solve_phase_time += detail::MillisecondsSince(decode);
  out.timing.total = before + detail::MillisecondsSince(since);
  out.timing.solve_total_times.reserve(out.solve_times.size());
  for (const double t : out.solve_times) {
    // Each solve's total is the overall total minus the whole solve phase plus that solve's own
    // time: total 100, phase 60 and solve 25 give 65.
    out.timing.solve_total_times.push_back(out.timing.total - out.solve_phase_time + t);
  }
  return solutions;
}

bool HasNoVariableTerm(const Objective& objective) {
  if (const auto* matrix = std::get_if<SharedMatrix>(&objective)) return (*matrix)->num_variables() == 0;
  const Poly& poly = *std::get<SharedObjectivePoly>(objective);
  // A Poly whose only term has an empty key is a constant, so it counts as having no variable
  // term.
  return poly.empty() || (poly.size() == 1 && poly.begin()->first.empty());
}

void FoldPenaltiesIntoMatrix(Matrix& matrix, std::span<const SharedConstraint> constraints,
                             const char* degree_error) {
  const std::size_t n = matrix.num_variables();
  double* q = matrix.quadratic.data();
  double* p = matrix.linear.data();
  for (const SharedConstraint& c : constraints) {
    for (const auto& [key, coefficient] : *c->weighted_penalty()) {
      // The degree is checked before the ids, so a cubic term reports degree_error even when its
      // ids are out of range.
      if (key.size() > 2) throw std::invalid_argument(degree_error);
      for (const Symbols::index_type id : key) {
        if (id >= n) {
          throw std::invalid_argument(fmt::format(
              "the variable id {} of a penalty polynomial is outside the matrix of {} variables", id, n));
        }
      }
      if (key.size() == 2) {
        // Q is read as a flat row-major n by n array: with n = 4 the key (1, 3) adds to q[7]. The
        // key's order is used as stored.
        q[static_cast<std::size_t>(key[0]) * n + key[1]] += coefficient;
      } else if (key.size() == 1) {
        p[key[0]] += coefficient;
      } else {
        // An empty key is a constant term and goes to the matrix's constant.
        matrix.constant += coefficient;
      }
    }
  }
}

Objective MakeUnconstrainedObjective(const Model& model) {
  if (!std::holds_alternative<SharedMatrix>(model.objective)) {
    return std::make_shared<Poly>(model.ToUnconstrainedPoly());
  }
  auto matrix = std::make_shared<Matrix>(*std::get<SharedMatrix>(model.objective));
  // The degree error text is empty here.
  FoldPenaltiesIntoMatrix(*matrix, model.constraints.items, "");
  return matrix;
}

bool IsTrivialModel(const Model& model) {
  return HasNoVariableTerm(model.objective) && AllAlwaysSatisfied(model.constraints.items);
}

std::pair<AllocatorPtr, std::uint32_t> IntermediateAllocator(const Model& model) {
  AllocatorPtr adopted = SharedAllocator(model.objective_allocator(), model.constraints.items);
  // Without a shared allocator the intermediate model has 0 variables.
  const auto n = adopted ? static_cast<std::uint32_t>(adopted->size()) : 0u;
  return {std::move(adopted), n};
}

Solution DecodeSolution(const Values& answer, double time, const IntermediateMapping& mapping, const Model& model,
                        std::uint32_t num_variables) {
  // NaN marks a user variable that the mapping gives no value. Ids at or past num_variables are
  // skipped.
  std::vector<double> table(num_variables, std::numeric_limits<double>::quiet_NaN());
  const std::span<const double> intermediate = answer.value_table();
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  mapping.Visit(
      [&](std::uint32_t id, const Poly& poly) {
        if (id < table.size()) table[id] = EvaluatePoly(poly, intermediate, kNone);
      },
      [&](std::uint32_t id, std::uint32_t to) {
        if (id < table.size()) table[id] = EvaluateVariable(*mapping.kept_allocator, to, intermediate, kNone);
      });
  // Every variable's value, or its default when it has none. When all of them lie in their domains
  // (the usual case) the objective and the constraints are evaluated on it without further checks;
  // otherwise by the checking evaluation, which warns at each use of a value out of its domain.
  std::vector<double> filled(table);
  bool all_valid = true;
  // Without an allocator no defaults are filled and all_valid stays true.
  if (mapping.allocator) {
    const VariableAllocator& records = *mapping.allocator;
    for (std::uint32_t i = 0; i < num_variables; ++i) {
      const VariableRecord& record = records[i];
      if (std::isnan(filled[i])) filled[i] = record.default_value();
      all_valid = all_valid && record.IsValidValue(filled[i]);
    }
  }
  auto evaluate = [&](const Poly& p) {
    double value;
    // The checked evaluation on the unfilled table is used when any value was out of its domain or
    // when the unchecked evaluation returns false.
    if (all_valid && EvaluatePolyUnchecked(p, filled, value)) return value;
    return EvaluatePoly(p, table, std::nullopt);
  };
  Solution solution;
  if (const auto* matrix = std::get_if<SharedMatrix>(&model.objective)) {
    // A Matrix objective is evaluated on the unfilled table and not through evaluate.
    solution.objective = (*matrix)->Evaluate(table);
  } else {
    solution.objective = evaluate(*std::get<SharedObjectivePoly>(model.objective));
  }
  solution.feasible = true;
  for (const SharedConstraint& c : model.constraints.items) {
    // The first unsatisfied constraint makes the solution infeasible and ends the loop.
    if (!c->is_satisfied_by(evaluate(c->conditional().left))) {
      solution.feasible = false;
      break;
    }
  }
  // The stored values are the unfilled table, so unmapped variables keep NaN.
  solution.values = Values(mapping.allocator, std::move(table));
  solution.time = time;
  return solution;
}

}  // namespace libtavo
