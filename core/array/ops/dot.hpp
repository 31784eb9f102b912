// The dot products of polynomial arrays, with a polynomial array or a typed NumPy operand on either
// side, under NumPy's dot rules: a 0-d operand gives the element-wise product (and two of them one
// polynomial), two 1-D operands their inner product as one polynomial, a 1-D second operand is
// contracted with the first's last axis, and otherwise the first's last axis is contracted with the
// second's second-to-last, the second's leading axes appended after the first's (never broadcast).
//
// Element-wise results keep every scaled term however small; the sums are those of the matrix
// product (matmul.hpp), whose kernels they share: products added in ascending order of the
// contracted index by the sum rule of Poly, a zero factor's scaled copy still giving its allocator.
#pragma once

#include "core/array/ndarray_operand.hpp"
#include "core/array/poly_or_poly_array.hpp"

namespace libtavo {

// Filled with the first operand's shape, the second's (a 1-D second operand as its column, "n, 1"),
// the second's contracted extent and axis, then the first's.
inline constexpr const char* kDotNotAligned = "shapes ({}) and ({}) not aligned: {} (dim {}) != {} (dim {})";

// dot(a, b): a Poly when both operands are 0-d or both 1-D, else a new PolyArray. Shape errors are
// invalid_argument (two 1-D operands of different lengths with the matmul core-dimension message);
// a result too large to count or allocate is BadArrayNewLength before anything is allocated;
// polynomials of different allocators meeting in one sum raise Poly's allocator error.
PolyOrPolyArray DotArrays(const PolyArray& a, const PolyArray& b);
// A polynomial array first, a typed NumPy operand second.
PolyOrPolyArray DotTyped(const PolyArray& a, const NdArrayVariant& b);
// A typed NumPy operand first, a polynomial array second.
PolyOrPolyArray DotTypedArray(const NdArrayVariant& a, const PolyArray& b);

}  // namespace libtavo
