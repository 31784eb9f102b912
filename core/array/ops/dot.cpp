// The dot products: the element-wise cases through the product rule of *, the contractions as
// batched matrix products on the kernels of matmul_kernel.cpp. The first operand's rows are its
// second-to-last axis (one row when it is 1-D); its axes before that, then the second operand's
// leading axes, index the batches, and the result takes the first's leading axes, the second's,
// then the second's last extent.
#include "core/array/ops/dot.hpp"

#include "core/array/ops/arithmetic.hpp"
#include "core/array/ops/matmul.hpp"
#include "core/array/strided_walk.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace libtavo {
namespace {

std::size_t Dimension(const NdArrayVariant& v) {
  return std::visit([](const auto& view) { return view.dimension(); }, v);
}

// The element-wise product of a case with a 0-d operand; two 0-d operands give its one polynomial.
PolyOrPolyArray ElementwiseResult(PolyArray&& product, bool both_scalar) {
  if (both_scalar) return {Poly(std::move(*product.data()))};
  return {std::move(product)};
}

std::string ShapeText(std::span<const std::size_t> shape) { return fmt::format("{}", fmt::join(shape, ", ")); }

// The contractions: a and b have at least one axis each.
template <class L, class R>
PolyOrPolyArray Contract(const ArrayRef<L>& a, const ArrayRef<R>& b) {
  const std::size_t na = a.shape.size(), nb = b.shape.size();
  const std::size_t k = a.shape[na - 1];
  const std::ptrdiff_t a_col_stride = a.strides[na - 1];
  if (na == 1 && nb == 1) {
    if (b.shape[0] != k) throw std::invalid_argument(fmt::format(kMatmulCoreMismatch, b.shape[0], k));
    PolyOrPolyArray result{Poly()};
    const BatchOffsets only{0, 0, 0};
    BatchedProduct(MatrixWindow<L>{a.data, 1, k, 0, a_col_stride}, MatrixWindow<R>{b.data, k, 1, b.strides[0], 0},
                   ProductTarget{&std::get<Poly>(result.value), 0, 0}, std::span(&only, 1));
    return result;
  }

  // A 1-D b is a column; otherwise its second-to-last axis is contracted.
  const bool column = nb == 1;
  const std::size_t b_axis = column ? 0 : nb - 2;
  if (b.shape[b_axis] != k) {
    const std::string b_text = column ? fmt::format("{}, 1", b.shape[0]) : ShapeText(b.shape);
    throw std::invalid_argument(
        fmt::format(kDotNotAligned, ShapeText(a.shape), b_text, b.shape[b_axis], b_axis, k, na - 1));
  }
  const std::size_t n = column ? 1 : b.shape[nb - 1];
  const std::size_t rows = na >= 2 ? a.shape[na - 2] : 1;
  const std::span<const std::size_t> a_outer = a.shape.first(na >= 2 ? na - 2 : 0);
  const std::span<const std::size_t> b_leading = b.shape.first(b_axis);

  ArrayShape shape(a.shape.begin(), a.shape.end() - 1);
  shape.insert(shape.end(), b_leading.begin(), b_leading.end());
  if (!column) shape.push_back(n);
  PolyOrPolyArray result{CreatePolyArray(shape)};
  PolyArray& c = std::get<PolyArray>(result.value);
  if (c.size() == 0) return result;

  // One batch per index of a's outer axes and b's leading axes, b's fastest.
  std::vector<std::ptrdiff_t> a_offsets, b_offsets;
  ForEachOffset(a_outer, a.strides.data(), [&](std::ptrdiff_t o) { a_offsets.push_back(o); });
  ForEachOffset(b_leading, b.strides.data(), [&](std::ptrdiff_t o) { b_offsets.push_back(o); });
  const std::size_t leading = b_offsets.size();
  std::vector<BatchOffsets> batches;
  batches.reserve(a_offsets.size() * leading);
  for (std::size_t i = 0; i < a_offsets.size(); ++i) {
    for (std::size_t j = 0; j < leading; ++j) {
      const auto out = static_cast<std::ptrdiff_t>((i * rows * leading + j) * n);
      batches.push_back(BatchOffsets{a_offsets[i], b_offsets[j], out});
    }
  }
  const MatrixWindow<L> left{a.data, rows, k, na >= 2 ? a.strides[na - 2] : 0, a_col_stride};
  const MatrixWindow<R> right{b.data, k, n, b.strides[b_axis], column ? 0 : b.strides[nb - 1]};
  BatchedProduct(left, right, ProductTarget{c.data(), static_cast<std::ptrdiff_t>(leading * n), 1},
                 std::span<const BatchOffsets>(batches));
  return result;
}

}  // namespace

PolyOrPolyArray DotArrays(const PolyArray& a, const PolyArray& b) {
  if (a.dimension() == 0 || b.dimension() == 0) {
    return ElementwiseResult(elementwise::ApplyOperator<MulOp>(a, elementwise::Operand{&b}),
                             a.dimension() == 0 && b.dimension() == 0);
  }
  return Contract(RefOf(a), RefOf(b));
}

PolyOrPolyArray DotTyped(const PolyArray& a, const NdArrayVariant& b) {
  const std::size_t nb = Dimension(b);
  if (a.dimension() == 0 || nb == 0) {
    return ElementwiseResult(elementwise::ApplyOperator<MulOp>(a, elementwise::Operand{b}),
                             a.dimension() == 0 && nb == 0);
  }
  return std::visit([&](const auto& view) { return Contract(RefOf(a), RefOf(view)); }, b);
}

PolyOrPolyArray DotTypedArray(const NdArrayVariant& a, const PolyArray& b) {
  const std::size_t na = Dimension(a);
  if (na == 0 || b.dimension() == 0) {
    return ElementwiseResult(elementwise::ApplyReflected<MulOp>(b, elementwise::ReflectedOperand{a}),
                             na == 0 && b.dimension() == 0);
  }
  return std::visit([&](const auto& view) { return Contract(RefOf(view), RefOf(b)); }, a);
}

}  // namespace libtavo
