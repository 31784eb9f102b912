/*
 * Implements Constraint's construction, weight changes, equality, satisfaction tests and
 * finiteness test, and the helpers that run over spans of shared constraints. Every constructor
 * moves or copies the conditional into one shared immutable object, then either estimates the left
 * side's range from it or takes a given range, stores the penalty and finally warns if that range
 * makes the condition unmeetable. The unit-sum cache fills on the first unit_sum_form call, and a
 * weight change drops the weighted-penalty cache. prepare reaches both cache getters, so reads
 * after it find them filled.
 */
#include "core/constraint/constraint.hpp"

#include "core/runtime/diagnostics.hpp"
#include "core/poly/values.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace libtavo {
namespace {

// Copies of a Constraint share this one object, and operator== compares it by pointer, so two
// constraints built from equal conditionals still differ.
SharedConditional Share(Conditional&& conditional) {
  return std::make_shared<const Conditional>(std::move(conditional));
}

// Checks only the coefficient of each term; a polynomial with no terms counts as finite.
bool AllFinite(const Poly& p) noexcept {
  for (const auto& term : p)
    if (!std::isfinite(term.second)) return false;
  return true;
}

}  // namespace

// Indexes kEntries by the enum's value, which works because the entries are listed in value order
// 0 to 5.
std::string_view PenaltyFormulationName(PenaltyFormulation formulation) noexcept {
  const auto i = static_cast<std::size_t>(formulation);
  const auto& entries = EnumNames<PenaltyFormulation>::kEntries;
  return i < entries.size() ? entries[i].first : std::string_view();
}

// Members initialise in declaration order, and conditional_ is declared before left_min_max_, so
// *conditional_ is already valid when the range is estimated from it.
Constraint::Constraint(Conditional&& conditional, const Poly& penalty, std::string label)
    : conditional_(Share(std::move(conditional))),
      left_min_max_(estimate_lhs_range(*conditional_)),
      penalty_(std::make_shared<const Poly>(penalty)),
      label_(std::move(label)) {
  // Runs last so that both the conditional and the range it reads are set; it only warns, and the
  // constraint is still built.
  WarnIfInfeasible();
}

Constraint::Constraint(Conditional&& conditional, SharedPoly penalty, std::string label,
                       PenaltyFormulation formulation)
    : conditional_(Share(std::move(conditional))),
      left_min_max_(estimate_lhs_range(*conditional_)),
      penalty_(std::move(penalty)),
      label_(std::move(label)),
      penalty_formulation_(formulation) {
  WarnIfInfeasible();
}

// The range is stored as given and never estimated, which domain_wall relies on to supply its
// known range.
Constraint::Constraint(Conditional&& conditional, const LhsRange& range, SharedPoly penalty, std::string label)
    : conditional_(Share(std::move(conditional))),
      left_min_max_(range),
      penalty_(std::move(penalty)),
      label_(std::move(label)) {
  WarnIfInfeasible();
}

// The conditional is copied here because it arrives as a const reference, unlike the moving
// overloads.
Constraint::Constraint(const Conditional& conditional, Poly&& penalty, std::string label,
                       PenaltyFormulation formulation)
    : conditional_(MakeSharedConditional(conditional)),
      left_min_max_(estimate_lhs_range(*conditional_)),
      penalty_(std::make_shared<const Poly>(std::move(penalty))),
      label_(std::move(label)),
      penalty_formulation_(formulation) {
  WarnIfInfeasible();
}

Constraint::Constraint(Conditional&& conditional, const LhsRange& range, Poly&& penalty, std::string label,
                       PenaltyFormulation formulation)
    : conditional_(Share(std::move(conditional))),
      left_min_max_(range),
      penalty_(std::make_shared<const Poly>(std::move(penalty))),
      label_(std::move(label)),
      penalty_formulation_(formulation) {
  WarnIfInfeasible();
}

void Constraint::WarnIfInfeasible() const {
  if (!is_infeasible()) return;
  warn(fmt::format(
      "infeasible constraint {}: The possible left-hand-side value is {} <= LHS <= {}, and the penalty "
      "function will be 0 if generated",
      *conditional_, left_min_max_.min, left_min_max_.max));
}

// The conditional behind conditional_ is immutable, so a cached form never goes stale.
const ConstraintExtra& Constraint::unit_sum_form() {
  if (!unit_sum_) unit_sum_ = ComputeUnitSumForm(conditional_->left);
  return *unit_sum_;
}

void Constraint::prepare() {
  weighted_penalty();
  unit_sum_form();
}

void PrepareConstraints(std::span<const SharedConstraint> constraints) {
  for (const SharedConstraint& c : constraints) c->prepare();
}

// An empty span yields true.
bool AllAlwaysSatisfied(std::span<const SharedConstraint> constraints) {
  for (const SharedConstraint& c : constraints) {
    if (!c->is_always_satisfied()) return false;
  }
  return true;
}

// Joins each constraint's left-side allocator into the running result in order, starting from the
// objective's.
AllocatorPtr SharedAllocator(AllocatorPtr first, std::span<const SharedConstraint> constraints) {
  for (const SharedConstraint& c : constraints) JoinAllocator(first, c->conditional().left.allocator());
  return first;
}

// The negative check comes first so a throw leaves weight and cache untouched. Example: weight 2
// then *= 0.5 gives candidate 1.0, which is stored and drops the weighted penalty.
void Constraint::ApplyWeight(double candidate) {
  if (candidate < 0) throw std::invalid_argument(kNegativeWeight);
  if (NearlyEqual(candidate, weight_)) return;
  weight_ = candidate;
  weighted_penalty_.reset();
}

void Constraint::set_weight(double weight) { ApplyWeight(weight); }

Constraint& Constraint::operator*=(double factor) {
  ApplyWeight(weight_ * factor);
  return *this;
}

Constraint& Constraint::operator/=(double divisor) {
  ApplyWeight(weight_ / divisor);
  return *this;
}

// The implicit copy shares the conditional and penalty pointers; only the copy's weight and
// weighted-penalty cache change.
Constraint Constraint::operator*(double factor) const {
  Constraint copy(*this);
  copy *= factor;
  return copy;
}

Constraint Constraint::operator/(double divisor) const {
  Constraint copy(*this);
  copy /= divisor;
  return copy;
}

// Range bounds are compared only when the range is valid, so invalid ranges with different
// leftover numbers still match; penalties are compared by pointer.
bool Constraint::operator==(const Constraint& o) const {
  if (conditional_ != o.conditional_) return false;
  if (left_min_max_.valid != o.left_min_max_.valid) return false;
  if (left_min_max_.valid && (left_min_max_.min != o.left_min_max_.min || left_min_max_.max != o.left_min_max_.max))
    return false;
  return penalty_ == o.penalty_ && weighted_penalty_ == o.weighted_penalty_ && weight_ == o.weight_ &&
         label_ == o.label_ && penalty_formulation_ == o.penalty_formulation_ && unit_sum_ == o.unit_sum_;
}

bool Constraint::is_satisfied_by(double v) const noexcept { return ConditionHolds(*conditional_, v); }

// A mismatch is raised only when both allocators are set and differ; a missing allocator on either
// side skips the check.
bool Constraint::is_satisfied(const Values& values) const {
  const Poly& left = conditional_->left;
  if (values.allocator() && left.allocator() && values.allocator() != left.allocator())
    throw std::invalid_argument(kAllocatorMismatch);
  return is_satisfied_by(EvaluatePoly(left, values.value_table(), std::nullopt));
}

// Sums coefficient times the values of the term's variables. Example: term 3·x·y with x = 2, y =
// 0.5 adds 3. An out-of-domain value warns but is still used.
bool Constraint::is_satisfied(const IdValueMap& values, const AllocatorPtr& allocator) const {
  const Poly& left = conditional_->left;
  if (allocator && left.allocator() && allocator != left.allocator()) throw std::invalid_argument(kAllocatorMismatch);
  double total = 0.0;
  for (const auto& [key, k] : left) {
    double product = k;
    for (Symbols::index_type i : key) {
      const VariableRecord& record = (*left.allocator())[i];
      const auto it = values.find(i);
      if (it == values.end() || std::isnan(it->second))
        throw std::invalid_argument(fmt::format("Variable {} is not found in the map", record.name));
      if (!record.IsValidValue(it->second)) warn(fmt::format(kOutOfBoundsWarning, record.name, it->second));
      product *= it->second;
    }
    total += product;
  }
  return is_satisfied_by(total);
}

// Non-const because penalty() may generate and cache the penalty; the cheaper checks run first, so
// generation happens only when they all pass.
bool Constraint::is_finite() {
  if (!std::isfinite(weight_)) return false;
  const Conditional& c = *conditional_;
  if (!AllFinite(c.left) || !std::isfinite(c.right) || !std::isfinite(c.lower)) return false;
  return AllFinite(*penalty());
}

bool objective_is_finite(const Poly& objective) { return AllFinite(objective); }

SharedConditional MakeSharedConditional(const Conditional& conditional) {
  return std::make_shared<const Conditional>(conditional);
}

// A null shared pointer falls through to the throw, as does a holder holding neither alternative.
Poly PenaltyFromHolder(std::variant<Poly, SharedPoly>&& holder) {
  if (Poly* p = std::get_if<Poly>(&holder)) return std::move(*p);
  if (const SharedPoly* p = std::get_if<SharedPoly>(&holder); p && *p) return **p;
  throw std::runtime_error("internal error: empty penalty holder");
}

}  // namespace libtavo
