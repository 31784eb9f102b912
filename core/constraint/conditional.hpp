// The content of a constraint: a left polynomial, a comparison and its bounds; the estimate of the
// values the left side can take.
#pragma once

#include "core/poly/poly.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace libtavo {

enum class ConditionalOperator : std::uint32_t { EQ = 0, LE = 1, GE = 2, LT = 3, GT = 4, BW = 5 };

// "EQ", "LE", ...; empty outside the six entries.
std::string_view ConditionalOperatorName(ConditionalOperator op) noexcept;

inline constexpr const char* kInvalidBwBounds =
    "invalid bounds for operator BW; leftmost must be smaller than or equal to right";

struct Conditional {
  Poly left;
  ConditionalOperator op = ConditionalOperator::EQ;
  double lower = 0.0;  // BW only
  double right = 0.0;  // for BW the upper bound

  Conditional() = default;
  // Both forms throw std::invalid_argument(kInvalidBwBounds) for BW with lower > right.
  Conditional(const Poly& left, ConditionalOperator op, double lower, double right);
  Conditional(Poly&& left, ConditionalOperator op, double lower, double right);
};

struct LhsRange {
  double min = 0.0;
  double max = 0.0;
  bool valid = false;
};

// The unit-sum form: `left` as a constant plus a sum of binary variables with coefficient 1.
struct ConstraintExtra {
  double constant = 0.0;
  std::vector<std::uint32_t> ids;  // ascending
  bool valid = false;

  bool operator==(const ConstraintExtra&) const = default;
};

inline constexpr const char* kHighOrderRangeWarning =
    "estimating min and max value for high-order polynomials of integer or real variables is currently "
    "NOT supported";

// The range of the left side from its variables' domains; may warn about high-order terms.
LhsRange estimate_lhs_range(const Conditional& conditional);

// Whether the left side's value v meets the condition, tolerance 1e-10: the one rule by which answers
// are judged and from which the judgements on a range below are drawn. The strict operators need a
// margin of more than the tolerance; a NaN value or bound meets nothing, as does an unknown operator.
bool ConditionHolds(const Conditional& conditional, double v) noexcept;

// Judgements on a range (false when it is invalid), by ConditionHolds: infeasible when no value of
// the range meets the condition (never for a NaN bound or range end), always satisfied when every
// value does. Throw std::invalid_argument("unreachable") for an operator outside the six entries.
bool IsInfeasible(const Conditional& conditional, const LhsRange& range);
bool IsAlwaysSatisfied(const Conditional& conditional, const LhsRange& range);

// The bounds a penalty or a solver aims at: a bound that the range misses by no more than the
// tolerance (the condition holds at the range's end) is moved onto that end, as for a bound the
// range reaches; the others, and those of an infeasible condition or an invalid range, stay.
struct ConditionBounds {
  double lower;
  double right;
};
ConditionBounds ReachedBounds(const Conditional& conditional, const LhsRange& range);

// The unit-sum form of `left` (not cached here).
ConstraintExtra ComputeUnitSumForm(const Poly& left);

// Text of a conditional: plain ("==", "<=", ...) or LaTeX ("=", "\le", ...).
void AppendConditionalText(const Conditional& conditional, bool latex, fmt::memory_buffer& out);
std::string ConditionalText(const Conditional& conditional);

}  // namespace libtavo

// "{}" and "{:r}" give the plain text, "{:l}" the LaTeX text; each letter of the format spec selects its
// form, the last one wins.
template <>
struct fmt::formatter<libtavo::Conditional> {
  bool latex = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin(), end = ctx.end();
    for (; it != end && *it != '}'; ++it) {
      if (*it == 'r') {
        latex = false;
      } else if (*it == 'l') {
        latex = true;
      } else {
        throw fmt::format_error("invalid format");
      }
    }
    return it;
  }
  template <class FormatContext>
  auto format(const libtavo::Conditional& conditional, FormatContext& ctx) const {
    fmt::memory_buffer buffer;
    libtavo::AppendConditionalText(conditional, latex, buffer);
    return std::copy(buffer.begin(), buffer.end(), ctx.out());
  }
};
