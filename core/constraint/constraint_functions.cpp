/*
 * Builds constraints from a polynomial and bounds. Every constraint passes through Build, which
 * rejects NaN bounds and passes a null penalty, so the penalty is left for first use. clamp turns
 * optional bounds into LE, GE, EQ or BW, and domain_wall builds an equality whose left side is
 * zero only for a sequence with at most one switch of value.
 */
#include "core/constraint/constraint_functions.hpp"

#include <cmath>
#include <stdexcept>

namespace libtavo {
namespace {

// Operators other than BW ignore lower, so callers pass 0.0 there.
template <class P>
Constraint Build(P&& poly, ConditionalOperator op, double lower, double right, std::string label,
                 PenaltyFormulation formulation) {
  if (std::isnan(right) || std::isnan(lower)) throw std::invalid_argument(kNaNBound);
  return Constraint(Conditional(std::forward<P>(poly), op, lower, right), SharedPoly(), std::move(label),
                    formulation);
}

// Only the BW case passes the given formulation; the one-sided and equal cases always use Default.
// Example: clamp(p, nullopt, 3) gives LE 3, and clamp(p, 1, 1) gives EQ 1.
template <class P>
Constraint Clamp(P&& poly, std::optional<double> lower, std::optional<double> upper, std::string label,
                 PenaltyFormulation formulation) {
  constexpr auto kDefault = PenaltyFormulation::Default;
  if (!lower && !upper) throw std::invalid_argument(kInvalidClampBounds);
  if ((lower && std::isnan(*lower)) || (upper && std::isnan(*upper))) throw std::invalid_argument(kNaNBound);
  if (!lower) return Build(std::forward<P>(poly), ConditionalOperator::LE, 0.0, *upper, std::move(label), kDefault);
  if (!upper) return Build(std::forward<P>(poly), ConditionalOperator::GE, 0.0, *lower, std::move(label), kDefault);
  if (NearlyEqual(*lower, *upper))
    return Build(std::forward<P>(poly), ConditionalOperator::EQ, 0.0, *lower, std::move(label), kDefault);
  return Build(std::forward<P>(poly), ConditionalOperator::BW, *lower, *upper, std::move(label), formulation);
}

// Whether p is a single variable of `kind` with coefficient 1.
bool IsVariableOf(const Poly& p, VariableType kind) {
  // The allocator check comes before the lookup, so a polynomial without one is never a variable
  // of any kind.
  return p.is_single_variable() && p.allocator() && (*p.allocator())[p.begin()->first[0]].type == kind;
}

}  // namespace

// equal_to takes no formulation and always uses Default; the other builders pass theirs through,
// and each has a copying and a moving overload.
Constraint equal_to(const Poly& poly, double right, std::string label) {
  return Build(poly, ConditionalOperator::EQ, 0.0, right, std::move(label), PenaltyFormulation::Default);
}
Constraint equal_to(Poly&& poly, double right, std::string label) {
  return Build(std::move(poly), ConditionalOperator::EQ, 0.0, right, std::move(label), PenaltyFormulation::Default);
}
Constraint less_equal(const Poly& poly, double right, std::string label, PenaltyFormulation formulation) {
  return Build(poly, ConditionalOperator::LE, 0.0, right, std::move(label), formulation);
}
Constraint less_equal(Poly&& poly, double right, std::string label, PenaltyFormulation formulation) {
  return Build(std::move(poly), ConditionalOperator::LE, 0.0, right, std::move(label), formulation);
}
Constraint greater_equal(const Poly& poly, double right, std::string label, PenaltyFormulation formulation) {
  return Build(poly, ConditionalOperator::GE, 0.0, right, std::move(label), formulation);
}
Constraint greater_equal(Poly&& poly, double right, std::string label, PenaltyFormulation formulation) {
  return Build(std::move(poly), ConditionalOperator::GE, 0.0, right, std::move(label), formulation);
}
Constraint clamp(const Poly& poly, std::optional<double> lower, std::optional<double> upper, std::string label,
                 PenaltyFormulation formulation) {
  return Clamp(poly, lower, upper, std::move(label), formulation);
}
Constraint clamp(Poly&& poly, std::optional<double> lower, std::optional<double> upper, std::string label,
                 PenaltyFormulation formulation) {
  return Clamp(std::move(poly), lower, upper, std::move(label), formulation);
}

// Item i is read at first[i * stride], so a caller can pass a strided view; at least two items are
// needed to form a neighbouring pair.
Constraint domain_wall(const Poly* first, std::ptrdiff_t stride, std::size_t n, std::string label, bool ascending) {
  if (n < 2) throw std::invalid_argument(kDomainWallLength);
  auto at = [&](std::size_t i) -> const Poly& { return first[static_cast<std::ptrdiff_t>(i) * stride]; };
  auto all_of_kind = [&](VariableType kind) {
    for (std::size_t i = 0; i < n; ++i)
      if (!IsVariableOf(at(i), kind)) return false;
    return true;
  };
  Poly wall;
  if (all_of_kind(VariableType::Binary)) {
    // Each pair adds x_i(1 − x_{i+1}) ascending or x_{i+1}(1 − x_i) descending. Example: ascending
    // n = 3, (0,1,1) gives 0, while (1,0,1) gives 1.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      Poly step(ascending ? at(i) : at(i + 1));
      step -= at(i) * at(i + 1);
      wall += std::move(step);
    }
  } else if (all_of_kind(VariableType::Ising)) {
    // Ascending n = 2 builds s0 − s1 + 1 − s0·s1; (−1,1) gives 0, and (1,−1) gives 4, quartered to
    // 1.
    wall += ascending ? at(0) : -at(0);
    wall += ascending ? -at(n - 1) : at(n - 1);
    wall += static_cast<double>(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) wall -= at(i) * at(i + 1);
    wall.terms().for_each_coefficient([](double& c) { c *= 0.25; });
  } else {
    throw std::invalid_argument(kDomainWallKind);
  }
  // The range 0..n−1 is supplied, so no estimate runs, and the null penalty is generated on first
  // use.
  return Constraint(Conditional(std::move(wall), ConditionalOperator::EQ, 0.0, 0.0),
                    LhsRange{0.0, static_cast<double>(n - 1), true}, SharedPoly(), std::move(label));
}

}  // namespace libtavo
