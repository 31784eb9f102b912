// Matrix products of polynomial arrays: a polynomial array with a polynomial array, and with a typed
// NumPy operand on either side, under NumPy's matmul rules (1-D operands promoted to a row on the
// left or a column on the right and the added axis removed again, batch axes broadcast, two 1-D
// operands giving one polynomial) and with NumPy's gufunc messages.
//
// Every result element starts as the zero polynomial and receives its products in ascending order
// of the contracted index, each added by the sum rule of Poly (+= of a temporary): a polynomial
// times a number is a scaled copy of the polynomial (no terms, allocator kept, for a number within
// 1e-10 of 0), two polynomials multiply by Poly's product. The kernels here are shared with the
// dot products; they are instantiated in matmul_kernel.cpp only.
#pragma once

#include "core/array/ndarray_operand.hpp"
#include "core/array/poly_or_poly_array.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace libtavo {

// An operand's elements, shape and strides (in elements).
template <class T>
struct ArrayRef {
  const T* data;
  std::span<const std::size_t> shape;
  std::span<const std::ptrdiff_t> strides;
};

template <class A>
auto RefOf(const A& a) {
  using T = std::remove_const_t<typename A::value_type>;
  return ArrayRef<T>{a.data(), std::span<const std::size_t>(a.shape().data(), a.shape().size()),
                     std::span<const std::ptrdiff_t>(a.strides().data(), a.strides().size())};
}

inline constexpr const char* kMatmulOperand0NoDims =
    "matmul: Input operand 0 does not have enough dimensions (has 0, gufunc core with signature "
    "(n?,k),(k,m?)->(n?,m?) requires 1)";
inline constexpr const char* kMatmulOperand1NoDims =
    "matmul: Input operand 1 does not have enough dimensions (has 0, gufunc core with signature "
    "(n?,k),(k,m?)->(n?,m?) requires 1)";
// Filled with operand 1's contracted extent, then operand 0's.
inline constexpr const char* kMatmulCoreMismatch =
    "matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
    "(n?,k),(k,m?)->(n?,m?) (size {} is different from {})";
inline constexpr const char* kMatmulBatchMismatch = "Invalid operand shapes";

// A two-dimensional strided window of an operand's elements: element (r, c) lies at
// data[r * row_stride + c * col_stride] (plus a batch offset).
template <class T>
struct MatrixWindow {
  const T* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
};

// Where the elements of a product go: element (r, c) is data[r * row_stride + c * col_stride] (plus
// a batch offset), a zero polynomial before the product.
struct ProductTarget {
  Poly* data = nullptr;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
};

// The element offsets of one batch in the left operand, the right operand and the target.
using BatchOffsets = std::array<std::ptrdiff_t, 3>;

// For every batch: target(r, c) = sum over j ascending of left(r, j) * right(j, c), for r below
// left.rows and c below right.cols (right.rows must equal left.cols). L and R are Poly or an element
// type of NdArrayVariant, at least one of them Poly. Large products run on the worker pool, one
// left row (or, with a typed left operand, one right column) per task; the result does not depend
// on the pool size. The allocator error of Poly propagates; then the targets hold partial sums.
template <class L, class R>
void BatchedProduct(const MatrixWindow<L>& left, const MatrixWindow<R>& right, const ProductTarget& target,
                    std::span<const BatchOffsets> batches);

#define ZANDREL_DECLARE_BATCHED_PRODUCT(T)                                                                   \
  extern template void BatchedProduct<Poly, T>(const MatrixWindow<Poly>&, const MatrixWindow<T>&,              \
                                                const ProductTarget&, std::span<const BatchOffsets>);         \
  extern template void BatchedProduct<T, Poly>(const MatrixWindow<T>&, const MatrixWindow<Poly>&,              \
                                                const ProductTarget&, std::span<const BatchOffsets>);
ZANDREL_FOR_EACH_NDARRAY_TYPE(ZANDREL_DECLARE_BATCHED_PRODUCT)
#undef ZANDREL_DECLARE_BATCHED_PRODUCT
extern template void BatchedProduct<Poly, Poly>(const MatrixWindow<Poly>&, const MatrixWindow<Poly>&,
                                                const ProductTarget&, std::span<const BatchOffsets>);

// left @ right: a Poly when both operands are one-dimensional, else a new PolyArray. Shape errors
// are invalid_argument in this order: operand 0 without axes, operand 1 without axes, the core
// mismatch, the batch mismatch; a result too large to count or allocate is BadArrayNewLength or
// bad_alloc before anything is allocated.
PolyOrPolyArray MatmulArrays(const PolyArray& left, const PolyArray& right);
// A polynomial array @ a typed NumPy operand.
PolyOrPolyArray MatmulTyped(const PolyArray& left, const NdArrayVariant& right);
// A typed NumPy operand @ a polynomial array.
PolyOrPolyArray RMatmulTyped(const NdArrayVariant& left, const PolyArray& right);

}  // namespace libtavo
