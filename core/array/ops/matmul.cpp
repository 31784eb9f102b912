// The shape rules of the matrix products: checks and messages, 1-D promotion, batch broadcasting
// and the result's shape; the products themselves are the batched kernels of matmul_kernel.cpp.
#include "core/array/ops/matmul.hpp"

#include "core/array/strided_walk.hpp"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace libtavo {
namespace {

using Extents = boost::container::small_vector<std::size_t, 8>;
using Steps = boost::container::small_vector<std::ptrdiff_t, 8>;

// The last two axes of an operand as a matrix; a 1-D operand as a row (left) or a column (right).
template <class T>
MatrixWindow<T> CoreWindow(const ArrayRef<T>& a, bool left) {
  const std::size_t nd = a.shape.size();
  if (nd == 1) {
    const std::size_t n = a.shape[0];
    const std::ptrdiff_t s = n == 1 ? 0 : a.strides[0];
    return left ? MatrixWindow<T>{a.data, 1, n, 0, s} : MatrixWindow<T>{a.data, n, 1, s, 0};
  }
  auto stride = [&](std::size_t axis) { return a.shape[axis] == 1 ? std::ptrdiff_t{0} : a.strides[axis]; };
  return MatrixWindow<T>{a.data, a.shape[nd - 2], a.shape[nd - 1], stride(nd - 2), stride(nd - 1)};
}

[[noreturn]] void ThrowCoreMismatch(std::size_t right, std::size_t left) {
  throw std::invalid_argument(fmt::format(kMatmulCoreMismatch, right, left));
}

// The broadcast of the operands' batch axes (all but their last two; none for a 1-D operand),
// aligned at their ends; "Invalid operand shapes" when two extents differ and neither is 1.
Extents BatchShape(std::span<const std::size_t> a, std::span<const std::size_t> b) {
  const std::size_t na = a.size() > 1 ? a.size() - 2 : 0, nb = b.size() > 1 ? b.size() - 2 : 0;
  const std::size_t n = std::max(na, nb);
  Extents shape(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t x = i < na ? a[na - 1 - i] : 1, y = i < nb ? b[nb - 1 - i] : 1;
    if (x != y && x != 1 && y != 1) throw std::invalid_argument(kMatmulBatchMismatch);
    shape[n - 1 - i] = x == 1 ? y : x;
  }
  return shape;
}

// An operand's strides over the batch shape: 0 along an axis it lacks or holds once.
template <class T>
Steps BatchStrides(const ArrayRef<T>& a, std::size_t batch_axes) {
  Steps strides(batch_axes, 0);
  const std::size_t own = a.shape.size() > 1 ? a.shape.size() - 2 : 0;
  for (std::size_t i = 0; i < own; ++i) {
    if (a.shape[i] != 1) strides[batch_axes - own + i] = a.strides[i];
  }
  return strides;
}

template <class L, class R>
PolyOrPolyArray Matmul(const ArrayRef<L>& a, const ArrayRef<R>& b) {
  if (a.shape.empty()) throw std::invalid_argument(kMatmulOperand0NoDims);
  if (b.shape.empty()) throw std::invalid_argument(kMatmulOperand1NoDims);
  const MatrixWindow<L> left = CoreWindow(a, true);
  const MatrixWindow<R> right = CoreWindow(b, false);
  if (left.cols != right.rows) ThrowCoreMismatch(right.rows, left.cols);
  if (a.shape.size() == 1 && b.shape.size() == 1) {
    PolyOrPolyArray result{Poly()};
    const BatchOffsets only{0, 0, 0};
    BatchedProduct(left, right, ProductTarget{&std::get<Poly>(result.value), 0, 0}, std::span(&only, 1));
    return result;
  }
  const Extents batch = BatchShape(a.shape, b.shape);
  ArrayShape shape(batch.begin(), batch.end());
  if (a.shape.size() > 1) shape.push_back(left.rows);
  if (b.shape.size() > 1) shape.push_back(right.cols);
  PolyOrPolyArray result{CreatePolyArray(shape)};
  PolyArray& c = std::get<PolyArray>(result.value);
  if (c.size() == 0) return result;

  const std::size_t rows = left.rows, cols = right.cols;
  const Steps a_strides = BatchStrides(a, batch.size()), b_strides = BatchStrides(b, batch.size());
  std::vector<BatchOffsets> batches;
  batches.reserve(c.size() / (rows * cols));
  ForEachRowMajor<2>(std::span<const std::size_t>(batch.data(), batch.size()), {a_strides.data(), b_strides.data()}, [&](const std::array<std::ptrdiff_t, 2>& o) {
    const auto out = static_cast<std::ptrdiff_t>(batches.size() * rows * cols);
    batches.push_back(BatchOffsets{o[0], o[1], out});
  });
  const ProductTarget target{c.data(), static_cast<std::ptrdiff_t>(cols), 1};
  BatchedProduct(left, right, target, std::span<const BatchOffsets>(batches));
  return result;
}

}  // namespace

PolyOrPolyArray MatmulArrays(const PolyArray& left, const PolyArray& right) {
  return Matmul(RefOf(left), RefOf(right));
}

PolyOrPolyArray MatmulTyped(const PolyArray& left, const NdArrayVariant& right) {
  return std::visit([&](const auto& view) { return Matmul(RefOf(left), RefOf(view)); }, right);
}

PolyOrPolyArray RMatmulTyped(const NdArrayVariant& left, const PolyArray& right) {
  return std::visit([&](const auto& view) { return Matmul(RefOf(view), RefOf(right)); }, left);
}

}  // namespace libtavo
