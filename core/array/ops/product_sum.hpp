// Sums of products of polynomial vectors, shared by the matrix-product kernels.
#pragma once

#include "core/poly/poly.hpp"

#include <cstddef>

namespace libtavo {

// Polynomials p[j] = data[j * stride], j < size.
struct PolyVector {
  const Poly* data;
  std::size_t size;
  std::ptrdiff_t stride;
  const Poly& operator[](std::size_t j) const noexcept { return data[static_cast<std::ptrdiff_t>(j) * stride]; }
};

// out (a zero polynomial whose allocator is already the sum's) becomes the sum over j of a[j] * b[j],
// with the result of adding each product by += in turn (`pairs` is the count of term pairs), when
// every term of a and b has at most one variable and the variables are few enough to give each key
// of degree <= 2 a place of its own in a table: the sum is then made by index arithmetic, with no
// hashing until the result's index is built. False, with out unchanged, when the terms do not allow
// it.
bool DenseProductSum(const PolyVector& a, const PolyVector& b, std::size_t pairs, Poly& out);

}  // namespace libtavo
