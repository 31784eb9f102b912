// NumPy broadcasting of two strided operands: the result shape and, for each operand, the strides
// that read it at every index of that shape (0 along axes it lacks or has of extent 1).
#pragma once

#include "core/array/poly_array.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

namespace libtavo {

struct BroadcastPlan {
  ArrayShape shape;
  std::size_t size = 0;  // the product of the extents
  ArrayStrides left, right;
};

// Throws xt::broadcast_error for shapes that do not broadcast, and BadArrayNewLength when the
// element count of the result cannot be represented; both before anything is allocated.
BroadcastPlan PlanBroadcast(std::span<const std::size_t> left_shape, std::span<const std::ptrdiff_t> left_strides,
                            std::span<const std::size_t> right_shape, std::span<const std::ptrdiff_t> right_strides);

// The strides that read an operand of (shape, strides) at every index of a result of `ndim` axes
// into which it broadcasts (its axes aligned at the last one).
ArrayStrides BroadcastStrides(std::size_t ndim, std::span<const std::size_t> shape,
                              std::span<const std::ptrdiff_t> strides);

// The same number of axes and the same extents (two 0-d shapes are equal).
inline bool SameShape(std::span<const std::size_t> a, std::span<const std::size_t> b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace libtavo
