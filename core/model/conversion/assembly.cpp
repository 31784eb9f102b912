// The intermediate model: the converted objective and constraints, and the finiteness check.
#include "core/model/conversion/conversion_state.hpp"

#include "core/runtime/thread_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace libtavo {
namespace {

// Appends the converted constraint k (none when its left side is constant); returns whether it did.
bool ConvertConstraint(ConversionState& state, const Constraint& c, std::size_t k, SkipPenaltyPredicate drop_penalty,
                       Model& model, bool& penalty_dropped) {
  PolySlot& left = state.slots[2 * k];
  if (left.get().is_constant()) return false;
  const Conditional& source = c.conditional();
  Conditional conditional(left.take(), source.op, source.lower, source.right);
  const Constraint provisional(conditional, Poly(), c.label(), PenaltyFormulation::Default);
  penalty_dropped = drop_penalty(provisional);
  // A solver that takes the constraint as it is gets bounds that its left side reaches.
  const ConditionBounds reached = ReachedBounds(conditional, provisional.left_min_max());
  conditional.lower = reached.lower;
  conditional.right = reached.right;
  Poly penalty = penalty_dropped ? Poly() : state.slots[2 * k + 1].take();
  Constraint converted(std::move(conditional), LhsRange{}, std::move(penalty), c.label(), PenaltyFormulation::Default);
  converted.set_weight(c.weight());
  model.constraints.items.push_back(std::make_shared<Constraint>(std::move(converted)));
  return true;
}

}  // namespace

std::pair<Model, SubstitutionMap> AssembleIntermediateModel(ConversionState& state,
                                                            std::span<const SharedConstraint> constraints,
                                                            SkipPenaltyPredicate drop_penalty, KnownFinite& known) {
  // Read before the slots are taken: with no phase run, the polynomials are the ones planning read.
  const bool planned = state.as_planned;
  if (planned && !state.has_matrix()) known.objective = state.objective_finite ? 1 : 0;
  Model model = state.has_matrix()
                    ? Model(Objective(std::make_shared<Matrix>(state.matrix_slot().take())))
                    : Model(Objective(std::make_shared<Poly>(state.objective_slot().take())));
  const std::size_t total = constraints.size() + state.product_constraints.size();
  model.constraints.items.reserve(total);
  known.constraints.reserve(total);
  for (std::size_t k = 0; k < total; ++k) {
    const Constraint& c = k < constraints.size() ? *constraints[k] : state.product_constraints[k - constraints.size()];
    bool dropped = false;
    if (!ConvertConstraint(state, c, k, drop_penalty, model, dropped)) continue;
    std::int8_t flag = -1;
    if (planned && 2 * k + 1 < state.slot_finite.size())
      flag = state.slot_finite[2 * k] && (dropped || state.slot_finite[2 * k + 1]) ? 1 : 0;
    known.constraints.push_back(flag);
  }
  return {std::move(model), std::move(state.mapping)};
}

void CheckModelFinite(Model& model, const KnownFinite& known) {
  const auto finite = [](const CoefficientArray& a) {
    return std::all_of(a.data(), a.data() + a.size(), [](double x) { return std::isfinite(x); });
  };
  const auto objective_finite = [&] {
    if (known.objective >= 0) return known.objective == 1;
    return model.has_matrix_objective()
               ? finite(std::get<SharedMatrix>(model.objective)->quadratic) &&
                     finite(std::get<SharedMatrix>(model.objective)->linear)
               : objective_is_finite(*std::get<SharedObjectivePoly>(model.objective));
  };
  const auto& items = model.constraints.items;
  // A constraint whose left side and penalty are known: only its numbers are read.
  const auto constraint_finite = [&](std::size_t i) -> std::uint8_t {
    const std::int8_t flag = i < known.constraints.size() ? known.constraints[i] : -1;
    if (flag < 0) return items[i]->is_finite();
    const Conditional& c = items[i]->conditional();
    return flag == 1 && std::isfinite(items[i]->weight()) && std::isfinite(c.right) && std::isfinite(c.lower);
  };
  // Every penalty is in place (the assembly sets them), so the checks only read and may run on
  // the worker pool: the objective as one task, the constraints in blocks. The objective is
  // reported first, then the first failing constraint.
  std::size_t work =
      model.has_matrix_objective() || known.objective >= 0 ? 0 : std::get<SharedObjectivePoly>(model.objective)->size();
  for (std::size_t i = 0; i < items.size(); ++i)
    if (i >= known.constraints.size() || known.constraints[i] < 0)
      work += items[i]->conditional().left.size() + items[i]->penalty()->size();
  bool objective_ok = true;
  std::vector<std::uint8_t> ok(items.size(), 1);
  ThreadPool& pool = global_thread_pool();
  if (work < (std::size_t{1} << 16) || pool.get_thread_count() <= 1) {
    objective_ok = objective_finite();
    if (objective_ok)
      for (std::size_t i = 0; i < items.size(); ++i) ok[i] = constraint_finite(i);
  } else {
    std::vector<ComputeTask> tasks;
    tasks.push_back(pool.submit_compute([&] { objective_ok = objective_finite(); }));
    for (auto& f : pool.submit_blocks(std::size_t{0}, items.size(), [&](std::size_t first, std::size_t last) {
           for (std::size_t i = first; i < last; ++i) ok[i] = constraint_finite(i);
         }))
      tasks.push_back(std::move(f));
    WaitAll(tasks);
  }
  if (!objective_ok)
    throw std::invalid_argument("The objective function contains NaN or Inf, which Zandrel Model class cannot handle.");
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!ok[i])
      throw std::invalid_argument(
          fmt::format("The {}th constraint contains NaN or Inf, which Zandrel Model class cannot handle.", i));
}

}  // namespace libtavo
