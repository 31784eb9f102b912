/*
 * Sums PolyArray elements, either all into one polynomial or along chosen axes into a smaller
 * array. SumAlongAxis and SumAlongAxes normalise negative axes, reject out-of-range or repeated
 * ones, and mark the summed axes in a flag vector. Reduce then builds the result shape from the
 * unmarked axes and walks the input once with ForEachRowMajor, adding each element into its
 * target. Every element addition polls for interrupts, so a long sum can stop between elements.
 */
#include "core/array/poly_array_sum.hpp"
#include "core/runtime/interrupt.hpp"

#include "core/array/strided_walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>


namespace libtavo {
namespace {

[[noreturn]] void ThrowAxisOutOfBounds(std::int32_t axis, std::size_t ndim) {
  throw std::out_of_range(fmt::format("axis {} is out of bounds for array of dimension {}", axis, ndim));
}

// Adds every element into the element of the result whose index is the input's index without the
// axes marked in `reduced`, in one row-major pass.
PolyArray Reduce(const PolyArray& array, const std::vector<bool>& reduced) {
  const auto& shape = array.shape();
  const std::size_t nd = shape.size();
  ArrayShape result_shape;
  for (std::size_t a = 0; a < nd; ++a)
    if (!reduced[a]) result_shape.push_back(shape[a]);
  PolyArray result = CreatePolyArray(std::move(result_shape));
  // With no elements there is nothing to add, so the result is returned as CreatePolyArray made
  // it.
  if (array.size() == 0) return result;
  // The result's strides spread over the input's axes; a summed axis does not move.
  ArrayStrides target_strides(nd, 0);
  // r advances only on kept axes. For shape (2,3,4) with axis 1 summed, target_strides is {result
  // stride 0, 0, result stride 1}, so the three inputs along axis 1 all land on one output
  // element.
  for (std::size_t a = 0, r = 0; a < nd; ++a)
    if (!reduced[a]) target_strides[a] = result.strides()[r++];
  Poly* out = result.data();
  const Poly* in = array.data();
  ForEachRowMajor<2>(shape, {array.strides().data(), target_strides.data()},
                     [&](const std::array<std::ptrdiff_t, 2>& o) {
                       InterruptPoll();
                       out[o[1]] += in[o[0]];
                     });
  return result;
}

}  // namespace

Poly SumAll(const PolyArray& array, Poly init) {
  const Poly* in = array.data();
  ForEachOffset(array.shape(), array.strides().data(), [&](std::ptrdiff_t offset) {
    InterruptPoll();
    init += in[offset];
  });
  return init;
}

PolyArray SumAlongAxis(const PolyArray& array, std::int32_t axis) {
  const std::size_t nd = array.dimension();
  // A 0-d array accepts only axis 0 or -1 and returns a copy of itself; any other axis reaches the
  // bound check with n = 0 and throws.
  if (nd == 0 && (axis == 0 || axis == -1)) return CopyPolyArray(array, false);
  const auto n = static_cast<std::int32_t>(nd);
  // Example: on a 3-d array, axis -1 becomes 2, while -4 stays negative and throws.
  if (axis < 0) axis += n;
  if (axis < 0 || axis >= n) ThrowAxisOutOfBounds(axis, nd);
  std::vector<bool> reduced(nd, false);
  reduced[static_cast<std::size_t>(axis)] = true;
  return Reduce(array, reduced);
}

PolyArray SumAlongAxes(const PolyArray& array, std::vector<std::int32_t>& axes) {
  const std::size_t nd = array.dimension();
  // For a 0-d array, an empty list or a single 0 or -1 gives a copy. When nd > 0 and the list is
  // empty, nothing is marked and Reduce keeps every axis.
  if (nd == 0 && (axes.empty() || (axes.size() == 1 && (axes[0] == 0 || axes[0] == -1))))
    return CopyPolyArray(array, false);
  const auto n = static_cast<std::int32_t>(nd);
  for (std::int32_t& axis : axes) {
    if (axis < 0) axis += n;
    if (axis < 0 || axis >= n) ThrowAxisOutOfBounds(axis, nd);
  }
  // Sorting puts equal axes side by side so that adjacent_find catches any repeat. The caller's
  // vector is left normalised and sorted.
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end())
    throw std::invalid_argument("duplicate value in 'axis'");
  std::vector<bool> reduced(nd, false);
  for (std::int32_t axis : axes) reduced[static_cast<std::size_t>(axis)] = true;
  return Reduce(array, reduced);
}

}  // namespace libtavo
