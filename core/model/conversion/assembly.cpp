// The intermediate model: the converted objective and constraints, and the finiteness check.
#include "core/model/conversion/conversion_state.hpp"

#include "core/runtime/thread_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace libtavo {
namespace {

void ConvertConstraint(ConversionState& state, const Constraint& c, std::size_t k, SkipPenaltyPredicate drop_penalty,
                       Model& model) {
  PolySlot& left = state.slots[2 * k];
  if (left.get().is_constant()) return;
  const Conditional& source = c.conditional();
  Conditional conditional(left.take(), source.op, source.lower, source.right);
  const Constraint provisional(conditional, Poly(), c.label(), PenaltyFormulation::Default);
  Poly penalty = drop_penalty(provisional) ? Poly() : state.slots[2 * k + 1].take();
  Constraint converted(std::move(conditional), LhsRange{}, std::move(penalty), c.label(), PenaltyFormulation::Default);
  converted.set_weight(c.weight());
  model.constraints.items.push_back(std::make_shared<Constraint>(std::move(converted)));
}

}  // namespace

std::pair<Model, SubstitutionMap> AssembleIntermediateModel(ConversionState& state,
                                                            std::span<const SharedConstraint> constraints,
                                                            SkipPenaltyPredicate drop_penalty) {
  Model model = state.has_matrix()
                    ? Model(Objective(std::make_shared<Matrix>(state.matrix_slot().take())))
                    : Model(Objective(std::make_shared<Poly>(state.objective_slot().take())));
  model.constraints.items.reserve(constraints.size() + state.product_constraints.size());
  for (std::size_t i = 0; i < constraints.size(); ++i) ConvertConstraint(state, *constraints[i], i, drop_penalty, model);
  for (std::size_t j = 0; j < state.product_constraints.size(); ++j)
    ConvertConstraint(state, state.product_constraints[j], constraints.size() + j, drop_penalty, model);
  return {std::move(model), std::move(state.mapping)};
}

void CheckModelFinite(Model& model) {
  const auto finite = [](const CoefficientArray& a) {
    return std::all_of(a.data(), a.data() + a.size(), [](double x) { return std::isfinite(x); });
  };
  const auto objective_finite = [&] {
    return model.has_matrix_objective()
               ? finite(std::get<SharedMatrix>(model.objective)->quadratic) &&
                     finite(std::get<SharedMatrix>(model.objective)->linear)
               : objective_is_finite(*std::get<SharedObjectivePoly>(model.objective));
  };
  const auto& items = model.constraints.items;
  // Every penalty is in place (the assembly sets them), so the checks only read and may run on
  // the worker pool: the objective as one task, the constraints in blocks. The objective is
  // reported first, then the first failing constraint.
  std::size_t work = model.has_matrix_objective() ? 0 : std::get<SharedObjectivePoly>(model.objective)->size();
  for (const SharedConstraint& c : items) work += c->conditional().left.size() + c->penalty()->size();
  bool objective_ok = true;
  std::vector<std::uint8_t> ok(items.size(), 1);
  ThreadPool& pool = global_thread_pool();
  if (work < (std::size_t{1} << 16) || pool.get_thread_count() <= 1) {
    objective_ok = objective_finite();
    if (objective_ok)
      for (std::size_t i = 0; i < items.size(); ++i) ok[i] = items[i]->is_finite();
  } else {
    std::vector<std::future<void>> futures;
    futures.push_back(pool.submit_task([&] { objective_ok = objective_finite(); }));
    for (auto& f : pool.submit_blocks(std::size_t{0}, items.size(), [&](std::size_t first, std::size_t last) {
           for (std::size_t i = first; i < last; ++i) ok[i] = items[i]->is_finite();
         }))
      futures.push_back(std::move(f));
    WaitAll(futures);
  }
  if (!objective_ok)
    throw std::invalid_argument("The objective function contains NaN or Inf, which Zandrel Model class cannot handle.");
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!ok[i])
      throw std::invalid_argument(
          fmt::format("The {}th constraint contains NaN or Inf, which Zandrel Model class cannot handle.", i));
}

}  // namespace libtavo
