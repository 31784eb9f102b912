// Constraint: a shared immutable Conditional with its left-hand-side range, a weight, a label, a
// penalty formulation and three lazily filled caches (penalty, weighted penalty, unit-sum form).
//
// The caches are written on first use without a lock. Code that hands constraints to worker threads
// calls prepare() (or PrepareConstraints) on the calling thread first; afterwards every read is safe.
#pragma once

#include "core/constraint/conditional.hpp"
#include "core/runtime/enum_names.hpp"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace libtavo {

class Values;

enum class PenaltyFormulation : std::uint32_t {
  Default = 0,
  IntegerVariable = 1,
  RealVariable = 2,
  Relaxation = 3,
  LinearRelaxation = 4,
  QuadraticRelaxation = 5,
};

template <>
struct EnumNames<PenaltyFormulation> {
  static constexpr std::string_view kName = "PenaltyFormulation";
  static constexpr std::array<std::pair<std::string_view, PenaltyFormulation>, 6> kEntries{{
      {"Default", PenaltyFormulation::Default},
      {"IntegerVariable", PenaltyFormulation::IntegerVariable},
      {"RealVariable", PenaltyFormulation::RealVariable},
      {"Relaxation", PenaltyFormulation::Relaxation},
      {"LinearRelaxation", PenaltyFormulation::LinearRelaxation},
      {"QuadraticRelaxation", PenaltyFormulation::QuadraticRelaxation},
  }};
};

// The entry's name; empty outside the six entries.
std::string_view PenaltyFormulationName(PenaltyFormulation formulation) noexcept;

using SharedPoly = std::shared_ptr<const Poly>;
using SharedConditional = std::shared_ptr<const Conditional>;

inline constexpr const char* kNegativeWeight = "penalty weight cannot be set to a negative value";

class Constraint {
 public:
  // From a penalty polynomial (copied in, never generated); formulation Default.
  Constraint(Conditional&& conditional, const Poly& penalty, std::string label);
  // With a formulation; an empty penalty is generated on first use.
  Constraint(Conditional&& conditional, SharedPoly penalty, std::string label, PenaltyFormulation formulation);
  // With a range taken as given; formulation Default.
  Constraint(Conditional&& conditional, const LhsRange& range, SharedPoly penalty, std::string label);
  // Model conversion: the conditional copied, the penalty taken over.
  Constraint(const Conditional& conditional, Poly&& penalty, std::string label, PenaltyFormulation formulation);
  // Model conversion with a given range.
  Constraint(Conditional&& conditional, const LhsRange& range, Poly&& penalty, std::string label,
             PenaltyFormulation formulation);

  const Conditional& conditional() const noexcept { return *conditional_; }
  const SharedConditional& shared_conditional() const noexcept { return conditional_; }
  const LhsRange& left_min_max() const noexcept { return left_min_max_; }
  double weight() const noexcept { return weight_; }
  const std::string& label() const noexcept { return label_; }
  void set_label(std::string label) { label_ = std::move(label); }
  PenaltyFormulation penalty_formulation() const noexcept { return penalty_formulation_; }

  bool is_infeasible() const { return IsInfeasible(*conditional_, left_min_max_); }
  bool is_always_satisfied() const { return IsAlwaysSatisfied(*conditional_, left_min_max_); }
  // The unit-sum form, computed and cached on the first call.
  const ConstraintExtra& unit_sum_form();

  // The penalty polynomial, new on each call (may add a slack variable and warn).
  Poly generate_penalty() const;
  // The cached penalty, generated on the first call.
  const SharedPoly& penalty();
  // weight x penalty, cached until the weight changes.
  const SharedPoly& weighted_penalty();
  // Generates on the worker pool the penalties not cached yet whose generation neither warns nor
  // adds a slack variable; the others are left to their first use.
  friend void GeneratePenaltiesAhead(std::span<Constraint* const> constraints);
  // Fills the penalty, weighted-penalty and unit-sum caches, so that the constraint can then be read
  // from any thread.
  void prepare();

  // Weight changes: a negative result throws std::invalid_argument(kNegativeWeight) and changes
  // nothing; a result within 1e-10 of the current weight keeps the weight and the cache.
  void set_weight(double weight);
  Constraint& operator*=(double factor);
  Constraint& operator/=(double divisor);
  Constraint operator*(double factor) const;
  Constraint operator/(double divisor) const;

  // Same conditional object, same caches (by reference), equal weight, label, formulation and
  // unit-sum cache.
  bool operator==(const Constraint& other) const;
  bool operator!=(const Constraint& other) const { return !(*this == other); }

  // Satisfaction of the condition, tolerance 1e-10. The table form gives missing values the
  // variables' defaults; the map form throws std::invalid_argument for a missing or NaN value.
  bool is_satisfied(const Values& values) const;
  bool is_satisfied(const IdValueMap& values, const AllocatorPtr& allocator) const;
  // Whether a value v of the left side satisfies the condition.
  bool is_satisfied_by(double v) const noexcept;

  // Whether weight, left coefficients, bounds and penalty coefficients are finite (generates the
  // penalty when needed).
  bool is_finite();

 private:
  // Stores w' after the weight rule.
  void ApplyWeight(double candidate);
  void WarnIfInfeasible() const;

  SharedConditional conditional_;
  LhsRange left_min_max_;
  SharedPoly penalty_;
  SharedPoly weighted_penalty_;
  double weight_ = 1.0;
  std::string label_;
  PenaltyFormulation penalty_formulation_ = PenaltyFormulation::Default;
  std::optional<ConstraintExtra> unit_sum_;
};

using SharedConstraint = std::shared_ptr<Constraint>;

// The value behind the Python class ConstraintList: shared references, never empty.
struct ConstraintList {
  std::vector<SharedConstraint> items;
};

void GeneratePenaltiesAhead(std::span<Constraint* const> constraints);

// Fills the caches of every constraint (see Constraint::prepare).
void PrepareConstraints(std::span<const SharedConstraint> constraints);

// Whether no constraint can be violated (true for none): the test of a trivial model, beside an
// objective without variables.
bool AllAlwaysSatisfied(std::span<const SharedConstraint> constraints);

// The allocator that `first` (an objective's) and the left sides of `constraints` share, those
// without one passed over; null when none has one. std::invalid_argument kAllocatorMismatch for two.
AllocatorPtr SharedAllocator(AllocatorPtr first, std::span<const SharedConstraint> constraints);

// Whether every coefficient of an objective polynomial is finite.
bool objective_is_finite(const Poly& objective);

// A new shared immutable copy of a conditional.
SharedConditional MakeSharedConditional(const Conditional& conditional);
// A penalty from a two-way holder: a Poly taken over, or a shared Poly copied.
Poly PenaltyFromHolder(std::variant<Poly, SharedPoly>&& holder);

}  // namespace libtavo
