/*
 * Builds and analyses conditional constraints, each a polynomial left side, one of six operators
 * and one or two bounds. estimate_lhs_range bounds the left side's value over the variables'
 * domains. It uses direct sums when every variable is binary or every variable is Ising, and
 * per-term interval products otherwise; an invalid LhsRange means no estimate. IsInfeasible,
 * IsAlwaysSatisfied and ReachedBounds take that range and test the condition with kTolerance at
 * its extreme or nearest points. ReachedBounds moves bounds only while a solution is still
 * possible. The remaining functions detect a unit-sum left side and print a conditional as plain
 * text or LaTeX.
 */
#include "core/constraint/conditional.hpp"

#include "core/poly/poly_format.hpp"
#include "core/runtime/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace libtavo {
namespace {

// Extent given to a side with no bound. Large coefficients can still overflow it to an infinity,
// and the NaN checks in the range code catch opposite infinities that meet.
constexpr double kLargest = std::numeric_limits<double>::max();

// Only BW uses lower; a NaN bound passes, because the comparison is false.
void CheckBwBounds(ConditionalOperator op, double lower, double right) {
  if (op == ConditionalOperator::BW && lower > right) throw std::invalid_argument(kInvalidBwBounds);
}

struct Interval {
  double lo;
  double hi;
};

// The domain of one variable; false for a kind outside the four.
bool VariableInterval(const VariableRecord& record, Interval& out) {
  // Integer bounds are rounded inward: bounds 0.5 and 2.7 give [1, 2].
  switch (record.type) {
    case VariableType::Binary: out = {0.0, 1.0}; return true;
    case VariableType::Ising: out = {-1.0, 1.0}; return true;
    case VariableType::Integer:
      out.lo = record.lower_bound ? std::ceil(*record.lower_bound) : -kLargest;
      out.hi = record.upper_bound ? std::floor(*record.upper_bound) : kLargest;
      return true;
    case VariableType::Real:
      out.lo = record.lower_bound ? *record.lower_bound : -kLargest;
      out.hi = record.upper_bound ? *record.upper_bound : kLargest;
      return true;
  }
  // Reached only for a type value outside the four enumerators, which makes the whole range
  // invalid.
  return false;
}

// Range of a sum over terms whose variables may be of any kind; invalid for a term of degree 3 or
// more (with the warning) or an unknown variable kind.
LhsRange GeneralRange(const Poly& left) {
  // Null for a constant left side, which has no term with variables.
  const VariableAllocator* allocator = left.allocator().get();
  double min = 0.0, max = 0.0;
  // Each term's minimum and maximum are added independently, treating a variable shared by several
  // terms as free in each, so the result encloses every value the left side can take.
  for (const auto& [key, k] : left) {
    Interval x{}, y{};
    switch (key.size()) {
      case 0:
        min += k;
        max += k;
        break;
      case 1: {
        if (!VariableInterval((*allocator)[key[0]], x)) return {};
        const double a = k * x.lo, b = k * x.hi;
        min += std::min(a, b);
        max += std::max(a, b);
        break;
      }
      case 2:
        if (!VariableInterval((*allocator)[key[0]], x)) return {};
        // Example: x in [-2, 3] with k = 1 gives [0, 9]; x in [1, 3] with k = -1 gives [-9, -1].
        if (key[0] == key[1]) {
          if (x.lo < 0 && 0 < x.hi) {
            // The square takes every value from 0 up to the larger of the two squares.
            const double a = k * std::max(x.lo * x.lo, x.hi * x.hi);
            min += std::min(0.0, a);
            max += std::max(0.0, a);
          } else {
            const double a = k * (x.lo * x.lo), b = k * (x.hi * x.hi);
            min += std::min(a, b);
            max += std::max(a, b);
          }
        } else {
          if (!VariableInterval((*allocator)[key[1]], y)) return {};
          // k times the product of the bounds: an overflowing product gives an infinity, not a NaN.
          const std::array<double, 4> p{k * (x.lo * y.lo), k * (x.lo * y.hi), k * (x.hi * y.lo), k * (x.hi * y.hi)};
          // Example: x in [-1, 2], y in [3, 4], k = 1 gives the corners -3, -4, 6, 8 and so [-4,
          // 8].
          min += *std::min_element(p.begin(), p.end());
          max += *std::max_element(p.begin(), p.end());
        }
        break;
      default:
        // Returns at the first such term, so the warning is issued once per call.
        warn(kHighOrderRangeWarning);
        return {};
    }
  }
  // inf plus -inf, for instance from two unbounded terms of opposite sign, gives NaN and so no
  // estimate.
  if (std::isnan(min) || std::isnan(max)) return {};
  return {min, max, true};
}

const char* OperatorSign(ConditionalOperator op, bool latex) {
  switch (op) {
    case ConditionalOperator::EQ: return latex ? "=" : "==";
    case ConditionalOperator::LE: return latex ? "\\le" : "<=";
    case ConditionalOperator::GE: return latex ? "\\ge" : ">=";
    case ConditionalOperator::LT: return latex ? "\\lt" : "<";
    case ConditionalOperator::GT: return latex ? "\\gt" : ">";
    // BW prints the same sign on both sides of the left side.
    case ConditionalOperator::BW: return latex ? "\\le" : "<=";
  }
  return "";
}

[[noreturn]] void Unreachable() { throw std::invalid_argument("unreachable"); }

void CheckOperator(ConditionalOperator op) {
  // An op outside the six named enumerators has an empty name.
  if (ConditionalOperatorName(op).empty()) Unreachable();
}

// The value of [m, M] nearest to those that meet the condition: the condition holds somewhere in
// the range exactly when it holds there.
double NearestInRange(const Conditional& c, double m, double M) {
  // Example: EQ with right 5 over [0, 3] clamps 5 to 3. BW with lower 4 over [7, 10] gives 7,
  // which then fails the right bound when right is 6.
  double anchor = 0.0;
  switch (c.op) {
    case ConditionalOperator::LE:
    case ConditionalOperator::LT: return m;
    case ConditionalOperator::GE:
    case ConditionalOperator::GT: return M;
    case ConditionalOperator::EQ: anchor = c.right; break;
    case ConditionalOperator::BW: anchor = c.lower; break;
    default: Unreachable();
  }
  return std::min(std::max(m, anchor), M);
}

}  // namespace

std::string_view ConditionalOperatorName(ConditionalOperator op) noexcept {
  static constexpr std::array<std::string_view, 6> kNames{"EQ", "LE", "GE", "LT", "GT", "BW"};
  const auto i = static_cast<std::uint32_t>(op);
  // An underlying value past the six names gives an empty view, which CheckOperator rejects.
  return i < kNames.size() ? kNames[i] : std::string_view();
}

Conditional::Conditional(const Poly& left_, ConditionalOperator op_, double lower_, double right_)
    : left(left_), op(op_), lower(lower_), right(right_) {
  CheckBwBounds(op, lower, right);
}

Conditional::Conditional(Poly&& left_, ConditionalOperator op_, double lower_, double right_)
    : op(op_), lower(lower_), right(right_) {
  // Bounds are checked before left is moved in, so a rejected BW pair leaves the caller's Poly
  // unmoved.
  CheckBwBounds(op, lower, right);
  left = std::move(left_);
}

LhsRange estimate_lhs_range(const Conditional& conditional) {
  const Poly& left = conditional.left;
  // A polynomial with no terms is constant zero.
  if (left.empty()) return {0.0, 0.0, true};
  std::array<bool, kNumVariableTypes> occurs{};
  if (const VariableAllocator* allocator = left.allocator().get()) {
    for (const auto& [key, k] : left)
      for (Symbols::index_type i : key) {
        const auto type = static_cast<std::uint32_t>((*allocator)[i].type);
        // Every variable index of every term is checked; a type value outside the table makes the
        // estimate invalid.
        if (type >= kNumVariableTypes) return {};
        occurs[type] = true;
      }
  }
  // occurs is read by underlying value: 0 binary, 1 Ising, 2 integer and 3 real.
  const bool binary = occurs[0], ising = occurs[1], integer = occurs[2], real = occurs[3];
  // Every product of binaries is 0 or 1, so a term adds either k or nothing, whatever its degree:
  // 3x - 2y + 1 gives [-1, 4].
  if (binary && !ising && !integer && !real) {
    double min = 0.0, max = 0.0;
    for (const auto& [key, k] : left) {
      if (key.empty()) {
        min += k;
        max += k;
      } else if (k > 0) {
        max += k;
      } else {
        min += k;
      }
    }
    if (std::isnan(min) || std::isnan(max)) return {};
    return {min, max, true};
  }
  // Every product of Ising spins is -1 or 1, so a term spans ±|k|: 2s - t + 1 gives [-2, 4].
  if (ising && !binary && !integer && !real) {
    double constant = 0.0, spread = 0.0;
    for (const auto& [key, k] : left) {
      if (key.empty()) {
        constant += k;
      } else {
        spread += std::fabs(k);
      }
    }
    const double min = constant - spread, max = constant + spread;
    if (std::isnan(min) || std::isnan(max)) return {};
    return {min, max, true};
  }
  return GeneralRange(left);
}

bool ConditionHolds(const Conditional& c, double v) noexcept {
  const double r = c.right;
  switch (c.op) {
    // Non-strict operators widen by kTolerance and strict ones narrow: LT with right 1 needs v
    // below 1 - kTolerance.
    case ConditionalOperator::EQ: return std::fabs(v - r) <= kTolerance;
    case ConditionalOperator::LE: return v <= r + kTolerance;
    case ConditionalOperator::GE: return v >= r - kTolerance;
    case ConditionalOperator::LT: return v < r - kTolerance;
    case ConditionalOperator::GT: return v > r + kTolerance;
    case ConditionalOperator::BW: return c.lower - kTolerance <= v && v <= r + kTolerance;
  }
  return false;
}

bool IsInfeasible(const Conditional& c, const LhsRange& range) {
  // Without an estimate, nothing is judged infeasible.
  if (!range.valid) return false;
  const double m = range.min, M = range.max;
  CheckOperator(c.op);
  // A NaN is not judged here: the conversion reports it.
  const bool nan_bound = std::isnan(c.right) || (c.op == ConditionalOperator::BW && std::isnan(c.lower));
  if (nan_bound || std::isnan(m) || std::isnan(M)) return false;
  // The condition is tested only at the one point of the range closest to satisfying it.
  return !ConditionHolds(c, NearestInRange(c, m, M));
}

bool IsAlwaysSatisfied(const Conditional& c, const LhsRange& range) {
  if (!range.valid) return false;
  CheckOperator(c.op);
  // Each operator's satisfying set is an interval or a half-line, so holding at both ends means
  // holding across the whole range.
  return ConditionHolds(c, range.min) && ConditionHolds(c, range.max);
}

ConditionBounds ReachedBounds(const Conditional& c, const LhsRange& range) {
  ConditionBounds bounds{c.lower, c.right};
  // Once feasibility has passed, a bound outside [m, M] is off by at most kTolerance, and it is
  // pulled to the nearest end; for example, LE with right slightly below m becomes m.
  if (!range.valid || IsInfeasible(c, range)) return bounds;
  const double m = range.min, M = range.max;
  switch (c.op) {
    case ConditionalOperator::EQ:
      if (c.right > M) bounds.right = M;
      if (c.right < m) bounds.right = m;
      break;
    case ConditionalOperator::LE:
      if (c.right < m) bounds.right = m;
      break;
    case ConditionalOperator::GE:
      if (c.right > M) bounds.right = M;
      break;
    case ConditionalOperator::BW:
      if (c.lower > M) bounds.lower = M;
      if (c.right < m) bounds.right = m;
      break;
    default: break;  // a strict bound that holds somewhere lies inside the range by the tolerance
  }
  return bounds;
}

ConstraintExtra ComputeUnitSumForm(const Poly& left) {
  ConstraintExtra extra;
  double constant = 0.0;
  std::vector<std::uint32_t> ids;
  const VariableAllocator* allocator = left.allocator().get();
  for (const auto& [key, k] : left) {
    if (key.empty()) {
      constant += k;
    } else if (key.size() == 1 && (*allocator)[key[0]].type == VariableType::Binary && IsOne(k)) {
      ids.push_back(key[0]);
    } else {
      return extra;
    }
  }
  // A constant-only left side has no unit-sum form.
  if (ids.empty()) return extra;
  std::sort(ids.begin(), ids.end());
  extra.constant = constant;
  extra.ids = std::move(ids);
  extra.valid = true;
  return extra;
}

void AppendConditionalText(const Conditional& c, bool latex, fmt::memory_buffer& out) {
  auto it = std::back_inserter(out);
  const char* sign = OperatorSign(c.op, latex);
  // BW prints as lower <= left <= right, such as 1 <= x + y <= 3; every other operator prints as
  // left, sign, right.
  if (c.op == ConditionalOperator::BW) {
    fmt::format_to(it, "{} {} ", c.lower, sign);
    AppendPolyText(c.left, out);
    fmt::format_to(it, " {} {}", sign, c.right);
    return;
  }
  AppendPolyText(c.left, out);
  fmt::format_to(it, " {} {}", sign, c.right);
}

std::string ConditionalText(const Conditional& conditional) {
  fmt::memory_buffer out;
  AppendConditionalText(conditional, false, out);
  return fmt::to_string(out);
}

}  // namespace libtavo
