/*
 * Computes NumPy broadcasting of two strided operands. PlanBroadcast fills a shape of the larger
 * axis count with an unset marker, merges each operand's extents into it aligned at the last axis
 * and counts its elements. BroadcastStrides then gives each operand strides with 0 on the axes it
 * lacks or has with extent 1, so that one result index keeps reading the same element there.
 */
#include "core/array/ops/broadcast.hpp"

#include <xtensor/xexception.hpp>

#include <algorithm>

namespace libtavo {
namespace {

constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

// Merges one operand's extents into the result shape, aligned at the last axis.
void MergeShape(ArrayShape& result, std::span<const std::size_t> shape) {
  const std::size_t offset = result.size() - shape.size();
  for (std::size_t i = shape.size(); i-- > 0;) {
    std::size_t& c = result[offset + i];
    const std::size_t e = shape[i];
    // An unset or 1 slot takes the operand's extent. Example: (3, 1) then (1, 4) gives (3, 1),
    // then (3, 4); (2) against (3) throws.
    if (c == kUnset || c == 1) {
      c = e;
    } else if (e != 1 && e != c) {
      throw xt::broadcast_error("Incompatible dimension of arrays, compile in DEBUG for more info");
    }
  }
}

}  // namespace

ArrayStrides BroadcastStrides(std::size_t ndim, std::span<const std::size_t> shape,
                              std::span<const std::ptrdiff_t> strides) {
  ArrayStrides result(ndim, 0);
  const std::size_t offset = ndim - shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != 1) result[offset + i] = strides[i];
  }
  return result;
}

BroadcastPlan PlanBroadcast(std::span<const std::size_t> left_shape, std::span<const std::ptrdiff_t> left_strides,
                            std::span<const std::size_t> right_shape, std::span<const std::ptrdiff_t> right_strides) {
  BroadcastPlan plan;
  const std::size_t ndim = std::max(left_shape.size(), right_shape.size());
  plan.shape.assign(ndim, kUnset);
  MergeShape(plan.shape, left_shape);
  MergeShape(plan.shape, right_shape);
  plan.size = ElementCount(plan.shape);
  plan.left = BroadcastStrides(ndim, left_shape, left_strides);
  plan.right = BroadcastStrides(ndim, right_shape, right_strides);
  return plan;
}

}  // namespace libtavo
