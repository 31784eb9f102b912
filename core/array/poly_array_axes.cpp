/*
 * Builds views that reorder axes, and new arrays for diagonal and roll. The permuted, reversed,
 * transposed and swapped views all go through PermutedView, which picks shape and stride entries
 * by the permutation and shares the source block through MakePolyArrayView, so no element is
 * copied. DiagonalPolyArray and RollPolyArray instead walk the source with ForEachOffset and copy
 * into a fresh block in row-major order. Axis arguments are normalised by CheckedAxis, which adds
 * ndim to a negative axis and reports the axis as given.
 */
#include "core/array/poly_array_axes.hpp"

#include "core/array/strided_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace libtavo {
namespace {

// axis + ndim when negative; invalid_argument "{prefix}axis {} is out of bounds for array of
// dimension {}" (the axis as given) outside [0, ndim).
std::size_t CheckedAxis(std::int64_t axis, std::size_t ndim, const char* prefix) {
  const auto n = static_cast<std::int64_t>(ndim);
  // For example, with ndim 3, axis -1 becomes 2, while axis -4 becomes -1 and is refused.
  const std::int64_t a = axis < 0 ? axis + n : axis;
  if (a < 0 || a >= n) {
    throw std::invalid_argument(
        fmt::format("{}axis {} is out of bounds for array of dimension {}", prefix, axis, ndim));
  }
  return static_cast<std::size_t>(a);
}

}  // namespace

PolyArray PermutedView(const PolyArray& array, std::span<const std::size_t> permutation) {
  ArrayShape shape(permutation.size());
  ArrayStrides strides(permutation.size());
  for (std::size_t i = 0; i < permutation.size(); ++i) {
    shape[i] = array.shape()[permutation[i]];
    strides[i] = array.strides()[permutation[i]];
  }
  return detail::MakePolyArrayView(array, const_cast<Poly*>(array.data()), std::move(shape), std::move(strides));
}

PolyArray ReversedAxesView(const PolyArray& array) {
  std::vector<std::size_t> permutation(array.dimension());
  std::iota(permutation.rbegin(), permutation.rend(), std::size_t{0});
  return PermutedView(array, permutation);
}

PolyArray TransposedView(const PolyArray& array, std::span<const std::int64_t> axes) {
  const std::size_t ndim = array.dimension();
  const auto n = static_cast<std::int64_t>(ndim);
  std::vector<std::size_t> permutation;
  permutation.reserve(axes.size());
  for (std::int64_t a : axes) {
    // The bound is checked before normalising, so every permutation entry, and each index into
    // `seen` below, stays within [0, ndim).
    if (a < -n || a >= n) {
      throw std::invalid_argument(fmt::format("axis {} is out of bounds for self of dimension {}", a, ndim));
    }
    permutation.push_back(static_cast<std::size_t>(a < 0 ? a + n : a));
  }
  std::vector<bool> seen(ndim, false);
  // A permutation needs exactly ndim entries with no repeats; for a 2-D array, [0, 0] fails on its
  // second entry and [1] fails on its length.
  bool valid = permutation.size() == ndim;
  for (std::size_t i = 0; valid && i < permutation.size(); ++i) {
    valid = !seen[permutation[i]];
    seen[permutation[i]] = true;
  }
  if (!valid) throw std::invalid_argument("Wrong permutation");
  return PermutedView(array, permutation);
}

PolyArray SwappedAxesView(const PolyArray& array, std::int64_t axis1, std::int64_t axis2) {
  const std::size_t ndim = array.dimension();
  const std::size_t a = CheckedAxis(axis1, ndim, "axis1: ");
  const std::size_t b = CheckedAxis(axis2, ndim, "axis2: ");
  std::vector<std::size_t> permutation(ndim);
  std::iota(permutation.begin(), permutation.end(), std::size_t{0});
  std::swap(permutation[a], permutation[b]);
  return PermutedView(array, permutation);
}

PolyArray DiagonalPolyArray(const PolyArray& array, std::int32_t offset, std::int32_t axis1, std::int32_t axis2) {
  const std::size_t ndim = array.dimension();
  const std::size_t a1 = CheckedAxis(axis1, ndim, "axis1: ");
  const std::size_t a2 = CheckedAxis(axis2, ndim, "axis2: ");
  if (a1 == a2) throw std::invalid_argument("axis1 and axis2 cannot be the same");
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const auto l1 = static_cast<std::int64_t>(shape[a1]);
  const auto l2 = static_cast<std::int64_t>(shape[a2]);
  // A positive offset moves the start right along axis2, and a negative one moves it down along
  // axis1; for example, offset -1 on a 3x4 matrix starts at row 1, column 0, with length min(4 -
  // 0, 3 - 1) = 2.
  const std::int64_t row = -std::min<std::int64_t>(offset, 0);
  const std::int64_t column = std::max<std::int64_t>(offset, 0);
  const std::int64_t length = std::max<std::int64_t>(std::min(l2 - column, l1 - row), 0);
  // The diagonal as a strided region: the remaining axes, then one axis stepping both.
  ArrayShape diagonal_shape;
  ArrayStrides diagonal_strides;
  for (std::size_t k = 0; k < ndim; ++k) {
    if (k == a1 || k == a2) continue;
    diagonal_shape.push_back(shape[k]);
    diagonal_strides.push_back(strides[k]);
  }
  diagonal_shape.push_back(static_cast<std::size_t>(length));
  // A diagonal of length 0 or 1 gets stride 0, matching the rule that an axis of length 1 has
  // stride 0.
  diagonal_strides.push_back(length > 1 ? strides[a1] + strides[a2] : 0);
  // Returning early here means `first` is never formed from a start that may lie past the end of
  // an axis.
  if (length == 0) return CreatePolyArray(diagonal_shape);
  const Poly* first = array.data() + row * strides[a1] + column * strides[a2];
  PolyBlock block = AllocatePolyBlock(ElementCount(diagonal_shape));
  Poly* out = block.get();
  // One step on the last axis advances both axis1 and axis2 by one, so the walk reads row + t,
  // column + t.
  ForEachOffset(diagonal_shape, diagonal_strides.data(), [&](std::ptrdiff_t o) { *out++ = first[o]; });
  return CreatePolyArrayOnBlock(std::move(block), diagonal_shape);
}

PolyArray RollPolyArray(const PolyArray& array, std::int32_t shift, std::optional<std::int32_t> axis) {
  const auto& shape = array.shape();
  if (!axis) {
    PolyArray result = CopyPolyArray(array, false);
    const std::size_t n = result.size();
    if (n == 0) return result;
    // The double modulo maps any shift, negative ones included, into [0, n); for example, shift -2
    // with n 5 gives 3, and the rotate then moves the last 3 elements to the front.
    const auto s = static_cast<std::size_t>(((static_cast<std::int64_t>(shift) % static_cast<std::int64_t>(n)) +
                                             static_cast<std::int64_t>(n)) %
                                            static_cast<std::int64_t>(n));
    std::rotate(result.data(), result.data() + (n - s), result.data() + n);
    return result;
  }
  const std::size_t a = CheckedAxis(*axis, array.dimension(), "*axis: *");
  const std::size_t length = shape[a];
  // An array without elements is returned here, before the modulo below, which would divide by
  // zero when the rolled axis has length 0.
  if (array.size() == 0) return CopyPolyArray(array, false);
  const auto l = static_cast<std::int64_t>(length);
  const auto s = static_cast<std::size_t>(((static_cast<std::int64_t>(shift) % l) + l) % l);
  // Row-major over (axes before, the axis, axes after); position j reads j - s mod length.
  const std::span<const std::size_t> outer(shape.data(), a);
  const std::span<const std::size_t> inner(shape.data() + a + 1, shape.size() - a - 1);
  const std::ptrdiff_t* strides = array.strides().data();
  const std::ptrdiff_t step = strides[a];
  const Poly* in = array.data();
  PolyBlock block = AllocatePolyBlock(array.size());
  Poly* out = block.get();
  // The outer walk covers the axes before `a` using the leading strides, and the inner walk uses
  // the strides after `a`, so out is filled in row-major order.
  ForEachOffset(outer, strides, [&](std::ptrdiff_t base) {
    for (std::size_t j = 0; j < length; ++j) {
      // Output position j reads source position j - s, wrapped around; for example, length 4 and s
      // 1 give sources 3, 0, 1, 2.
      const std::size_t source = j >= s ? j - s : j + length - s;
      const Poly* row = in + base + static_cast<std::ptrdiff_t>(source) * step;
      ForEachOffset(inner, strides + a + 1, [&](std::ptrdiff_t o) { *out++ = row[o]; });
    }
  });
  return CreatePolyArrayOnBlock(std::move(block), shape);
}

}  // namespace libtavo
