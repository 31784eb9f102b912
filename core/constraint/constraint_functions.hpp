// The native constraint builders behind equal_to, one_hot, less_equal, greater_equal, clamp and
// domain_wall. Each has a copying form (the polynomial is copied into the conditional) and a moving
// form (it is taken over).
#pragma once

#include "core/constraint/constraint.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace libtavo {

inline constexpr const char* kInvalidClampBounds = "the given bounds are not valid";
// Every builder refuses a NaN right side or bound (std::invalid_argument).
inline constexpr const char* kNaNBound = "a constraint bound must not be NaN";

Constraint equal_to(const Poly& poly, double right, std::string label);
Constraint equal_to(Poly&& poly, double right, std::string label);
Constraint less_equal(const Poly& poly, double right, std::string label, PenaltyFormulation formulation);
Constraint less_equal(Poly&& poly, double right, std::string label, PenaltyFormulation formulation);
Constraint greater_equal(const Poly& poly, double right, std::string label, PenaltyFormulation formulation);
Constraint greater_equal(Poly&& poly, double right, std::string label, PenaltyFormulation formulation);
// None removes a side. Both None: std::invalid_argument(kInvalidClampBounds); bounds within 1e-10 of
// each other: equal_to(lower); one side: less_equal / greater_equal with formulation Default; else BW
// with `formulation`.
Constraint clamp(const Poly& poly, std::optional<double> lower, std::optional<double> upper, std::string label,
                 PenaltyFormulation formulation);
Constraint clamp(Poly&& poly, std::optional<double> lower, std::optional<double> upper, std::string label,
                 PenaltyFormulation formulation);

inline constexpr const char* kDomainWallLength = "length of polynomial array must be >= 2";
inline constexpr const char* kDomainWallKind = "domain wall constraint supports only binary or Ising variables";

// The domain-wall constraint W == 0 over the n polynomials first[0], first[stride], ...: each a single
// binary or Ising variable with coefficient 1, all of one kind. Range [0, n - 1].
Constraint domain_wall(const Poly* first, std::ptrdiff_t stride, std::size_t n, std::string label, bool ascending);

}  // namespace libtavo
