// Products of polynomials of degree <= 1 by index arithmetic.
#pragma once

#include "core/poly/poly.hpp"

namespace libtavo {

// Products of fewer term pairs than this are left to the general product.
inline constexpr std::size_t kNumberedFrom = 16;

// p * q into the empty map `out`, p and q of degree <= 1 over `allocator`, with the result of adding
// the pair products term by term by the sum rule (p's terms outer, q's inner; for a square, p == q,
// the two products of two different variables added at once as one term of twice the coefficient,
// as Poly's square does). The variables are numbered locally and every product key has a place of
// its own in a table, so no key is hashed until the result's index is built. False, with `out`
// unchanged, when the variables are too many for the table.
bool LinearProductByNumbers(TermMap& out, const Poly& p, const Poly& q, const VariableAllocator& allocator);

// (p + k) * (p + k) into the empty map `out`, p of degree <= 1 over `allocator`: the terms and order
// of that product, without building p + k. False, with `out` unchanged, when the product of p + k by
// itself would not be taken by LinearProductByNumbers.
bool ShiftedSquareByNumbers(TermMap& out, const Poly& p, double k, const VariableAllocator& allocator);

}  // namespace libtavo
