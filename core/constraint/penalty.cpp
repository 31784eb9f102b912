// Penalty generation: the polynomial that is 0 where the condition holds and positive elsewhere.
#include "core/constraint/constraint.hpp"

#include "core/poly/linear_product.hpp"
#include "core/runtime/diagnostics.hpp"
#include "core/runtime/interrupt.hpp"
#include "core/runtime/thread_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace libtavo {
namespace {

constexpr double kTol = kTolerance;

// P squared: P times itself, without a further copy of P.
Poly Square(const Poly& p) { return p * p; }

// (L - t) squared. A linear L is squared with t subtracted on the way, without the copy L - t.
Poly SquareOfDifference(const Poly& L, double t) {
  if (L.allocator() && L.is_linear()) {
    Poly result(0.0, L.allocator());
    if (ShiftedSquareByNumbers(result.terms(), L, -t, *L.allocator())) return result;
  }
  return Square(L - t);
}

// Integer coefficients (the constant included) and no Real variable.
bool IsIntegerValued(const Poly& left) {
  const VariableAllocator* allocator = left.allocator().get();
  for (const auto& [key, c] : left) {
    const double f = std::floor(c);
    if (!(c <= f + kTol || f + 1 <= c + kTol)) return false;
    for (Symbols::index_type i : key)
      if ((*allocator)[i].type == VariableType::Real) return false;
  }
  return true;
}

// The target [t0, t1] rounded to integers. Strict bounds take the nearest integer on the admitted
// side of r (and of its tolerance): the largest integer below r - tol for LT, the smallest above
// r + tol for GT. Adding 0.0 turns a rounded -0 into 0.
void RoundTarget(const Conditional& c, double& t0, double& t1) {
  t0 = (c.op == ConditionalOperator::GT ? std::floor(c.right + kTol) + 1 : std::ceil(t0 - kTol)) + 0.0;
  t1 = (c.op == ConditionalOperator::LT ? std::ceil(c.right - kTol) - 1 : std::floor(t1 + kTol)) + 0.0;
}

// L - s for a new slack variable s of `type` with bounds [t0, t1] in L's allocator, squared.
Poly SlackPenalty(const Poly& left, VariableType type, double t0, double t1) {
  const AllocatorPtr& allocator = left.allocator();
  if (!allocator) throw std::invalid_argument("unreachable");
  AllowSideEffects();
  const std::uint32_t id = allocator->add_variable(type, t0, t1);
  Poly difference(left);
  difference -= Poly(allocator, Symbols{id});
  return Square(difference);
}

}  // namespace

Poly Constraint::generate_penalty() const {
  if (is_always_satisfied() || is_infeasible()) return Poly();
  const Conditional& c = *conditional_;
  const Poly& L = c.left;
  const PenaltyFormulation f = penalty_formulation_;
  const bool generic = f == PenaltyFormulation::Default || f == PenaltyFormulation::IntegerVariable ||
                       f == PenaltyFormulation::RealVariable;

  if (!left_min_max_.valid) {
    if (c.op == ConditionalOperator::EQ) return SquareOfDifference(L, c.right);
    if (generic)
      throw std::runtime_error(
          "failed to generate penalty: cannot estimate the range of possible values for the LHS of the "
          "condition");
    AllowSideEffects();
    warn("penalty function will be generated using relaxation method, but the penalty function will probably be "
         "inaccurate");
    switch (c.op) {
      case ConditionalOperator::LE:
      case ConditionalOperator::LT: return L;
      case ConditionalOperator::GE:
      case ConditionalOperator::GT: return -L;
      default: return SquareOfDifference(L, (c.lower + c.right) * 0.5);
    }
  }

  double m = left_min_max_.min, M = left_min_max_.max;
  if (std::isnan(m) || std::isnan(M)) throw std::invalid_argument("NaN cannot be set to left_min_max");

  // A bound that the range misses within the tolerance counts as the range's end.
  const auto [lower, r] = ReachedBounds(c, left_min_max_);
  double t0 = 0.0, t1 = 0.0;
  switch (c.op) {
    case ConditionalOperator::EQ: t0 = t1 = r; break;
    case ConditionalOperator::LE: t0 = m, t1 = r; break;
    case ConditionalOperator::GE: t0 = r, t1 = M; break;
    case ConditionalOperator::LT: t0 = m, t1 = r - kTol; break;
    case ConditionalOperator::GT: t0 = r + kTol, t1 = M; break;
    case ConditionalOperator::BW: t0 = std::max(m, lower), t1 = std::min(M, r); break;
    default: throw std::invalid_argument("unreachable");
  }

  bool integer_valued = false, integral = false;
  if (f == PenaltyFormulation::Default || f == PenaltyFormulation::IntegerVariable) {
    integer_valued = IsIntegerValued(L);
    if (integer_valued) {
      RoundTarget(c, t0, t1);
      m = std::ceil(m - kTol) + 0.0;
      M = std::floor(M + kTol) + 0.0;
      if (t0 >= t1 + kTol) {
        AllowSideEffects();
        warn(fmt::format("infeasible constraint {}: The LHS always takes an integer value, but the constraint "
                         "requires to take a non-integer value. The penalty function will be 0",
                         c));
        return Poly();
      }
      integral = true;
    } else if (f == PenaltyFormulation::IntegerVariable) {
      RoundTarget(c, t0, t1);
      if (t0 >= t1 + kTol) {
        AllowSideEffects();
        warn("the range of the value which LHS of the constraint can take is not large enough and cannot handled "
             "by `PenaltyFormulation.IntegerVariable. The penalty will be 0");
        return Poly();
      }
    }
  }

  if (NearlyEqual(t0, t1)) {
    if (NearlyEqual(t0, m)) return L - m;
    if (NearlyEqual(t1, M)) return M - L;
    return SquareOfDifference(L, t0);
  }

  const double d = t1 - t0;
  if (generic) {
    if (f == PenaltyFormulation::IntegerVariable && !integer_valued) {
      AllowSideEffects();
      warn("Inequality constraints for real coefficients polynomials or for real value may not be accurately "
           "represented by integer. Relaxation methods or real value encoding may be useful.");
    }
    if (integral || f == PenaltyFormulation::IntegerVariable) {
      if (IsOne(d)) {
        Poly product = L - t0;
        product *= L - t1;
        product *= 0.5;
        return product;
      }
      return SlackPenalty(L, VariableType::Integer, t0, t1);
    }
    return SlackPenalty(L, VariableType::Real, t0, t1);
  }

  const bool linear = f == PenaltyFormulation::LinearRelaxation ||
                      (f == PenaltyFormulation::Relaxation && !L.is_linear());
  if (linear) {
    if (NearlyEqual(t0, m)) return (L - t0) / d;
    if (NearlyEqual(t1, M)) return (t1 - L) / d;
    if (f == PenaltyFormulation::LinearRelaxation) {
      AllowSideEffects();
      warn("the linear relaxation method cannot be used in the penalty creation. The quadratic relaxation method "
           "will be used instead");
    }
  }
  const double center = 0.5 * t1 + 0.5 * t0;
  const double q = (t1 - t0) * (t1 - t0) * 0.25;
  Poly penalty = SquareOfDifference(L, center);
  penalty /= q;
  return penalty;
}

void GeneratePenaltiesAhead(std::span<Constraint* const> constraints) {
  ThreadPool& pool = global_thread_pool();
  if (pool.get_thread_count() <= 1) return;
  std::vector<Constraint*> pending;
  std::size_t work = 0;
  for (Constraint* c : constraints) {
    if (c->penalty_) continue;
    pending.push_back(c);
    const std::size_t terms = c->conditional().left.size();
    work += terms * terms;  // a penalty is mostly a square
  }
  // Many small penalties are made faster on the calling thread: on the pool their few products
  // each would mostly contend for the shared counts of the allocator they all hold.
  constexpr std::size_t kWorkFrom = std::size_t{1} << 14, kWorkPerPenaltyFrom = std::size_t{1} << 10;
  if (pending.size() < 2 || work < kWorkFrom || work < kWorkPerPenaltyFrom * pending.size()) return;
  // The same constraint may appear twice: each is generated by one task only.
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  auto tasks = pool.submit_blocks(std::size_t{0}, pending.size(), [&](std::size_t first, std::size_t last) {
    // A generation that would warn or add a slack variable stops, and is left for its first use on
    // the calling thread. A block may run on the calling thread too (WaitAll), whose Ctrl-C ends the
    // call.
    for (std::size_t i = first; i < last; ++i) {
      Constraint& c = *pending[i];
      try {
        RunRefusingSideEffects([&c] { c.penalty_ = std::make_shared<const Poly>(c.generate_penalty()); });
      } catch (const Interrupted&) {
        throw;
      } catch (...) {
        // Failed: generated again (and reported) on first use.
      }
    }
  });
  WaitAll(tasks);
}

const SharedPoly& Constraint::penalty() {
  if (!penalty_) penalty_ = std::make_shared<const Poly>(generate_penalty());
  return penalty_;
}

const SharedPoly& Constraint::weighted_penalty() {
  if (!weighted_penalty_) {
    const SharedPoly& base = penalty();
    // Weight 1 leaves every coefficient as it is: share the penalty instead of copying it.
    weighted_penalty_ = weight_ == 1.0 ? base : std::make_shared<const Poly>(*base * weight_);
  }
  return weighted_penalty_;
}

}  // namespace libtavo
