#include "solve/solve_pipeline.hpp"

#include <cmath>

namespace libtavo {

void LogSolveError(std::size_t solve, std::string_view text) {
  log_message(LogLevel::Error, fmt::format("solve {}: RuntimeError: {}", solve, text));
}

bool HasNoVariableObjective(const Model& model) {
  if (const auto* matrix = std::get_if<SharedMatrix>(&model.objective)) return (*matrix)->num_variables() == 0;
  const Poly& poly = *std::get<SharedObjectivePoly>(model.objective);
  return poly.empty() || (poly.size() == 1 && poly.begin()->first.empty());
}

bool IsTrivialModel(const Model& model) {
  if (!HasNoVariableObjective(model)) return false;
  for (const SharedConstraint& c : model.constraints.items) {
    if (!c->is_always_satisfied()) return false;
  }
  return true;
}

std::pair<AllocatorPtr, std::uint32_t> IntermediateAllocator(const Model& model) {
  AllocatorPtr adopted = model.objective_allocator();
  for (const SharedConstraint& c : model.constraints.items) {
    const AllocatorPtr& a = c->conditional().left.allocator();
    if (!a) continue;
    if (!adopted) {
      adopted = a;
    } else if (a != adopted) {
      throw std::invalid_argument(kAllocatorMismatch);
    }
  }
  const auto n = adopted ? static_cast<std::uint32_t>(adopted->size()) : 0u;
  return {std::move(adopted), n};
}

Solution DecodeSolution(const Values& answer, double time, const IntermediateMapping& mapping, const Model& model,
                        std::uint32_t num_variables) {
  std::vector<double> table(num_variables, std::numeric_limits<double>::quiet_NaN());
  const std::span<const double> intermediate = answer.value_table();
  for (const auto& [id, poly] : mapping.map) {
    if (id < table.size()) table[id] = EvaluatePoly(poly, intermediate, std::numeric_limits<double>::quiet_NaN());
  }
  Solution solution;
  if (const auto* matrix = std::get_if<SharedMatrix>(&model.objective)) {
    solution.objective = (*matrix)->Evaluate(table);
  } else {
    solution.objective = EvaluatePoly(*std::get<SharedObjectivePoly>(model.objective), table, std::nullopt);
  }
  solution.feasible = true;
  for (const SharedConstraint& c : model.constraints.items) {
    if (!c->is_satisfied_by(EvaluatePoly(c->conditional().left, table, std::nullopt))) {
      solution.feasible = false;
      break;
    }
  }
  solution.values = Values(mapping.allocator, std::move(table));
  solution.time = time;
  return solution;
}

}  // namespace libtavo
