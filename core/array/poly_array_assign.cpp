/*
 * Writes polynomials into strided regions of a block. FillWithPoly copies one polynomial to every
 * offset of a region. AssignIntoSelection broadcasts a value array into a StridedSelection after
 * checking the shapes with CanBroadcastInto. BroadcastStrides gives the value stride 0 on its
 * missing leading axes and on its extent-1 axes, so one walk over the region's shape reads the
 * matching value element for each target element. When the target and the value share a block
 * owner, the value is first copied into a fresh array; otherwise its elements are copied, or moved
 * when it is owned and exactly as large as the region.
 */
#include "core/array/poly_array_assign.hpp"

#include "core/array/strided_walk.hpp"

#include <fmt/format.h>


namespace libtavo {
namespace {

// Strides that read `value` broadcast to a target of `ndim` axes (0 on missing and extent-1 axes).
ArrayStrides BroadcastStrides(const PolyArray& value, std::size_t ndim) {
  ArrayStrides strides(ndim, 0);
  const auto& shape = value.shape();
  // Assumes shape.size() <= ndim, which CanBroadcastInto has already checked; for example, shape
  // [3] into 3 axes gives lead 2, so only the last stride is copied.
  const std::size_t lead = ndim - shape.size();
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (shape[k] != 1) strides[lead + k] = value.strides()[k];
  }
  return strides;
}

}  // namespace

bool CanBroadcastInto(std::span<const std::size_t> value_shape, std::span<const std::size_t> target_shape) noexcept {
  if (value_shape.size() > target_shape.size()) return false;
  const std::size_t lead = target_shape.size() - value_shape.size();
  for (std::size_t k = 0; k < value_shape.size(); ++k) {
    if (value_shape[k] != 1 && value_shape[k] != target_shape[lead + k]) return false;
  }
  return true;
}

void FillWithPoly(Poly* data, std::span<const std::size_t> shape, std::span<const std::ptrdiff_t> strides,
                  const Poly& p) {
  // A local copy is needed because p may lie inside the region and could be overwritten before the
  // walk ends.
  const Poly value = p;
  ForEachOffset(shape, strides.data(), [&](std::ptrdiff_t offset) { data[offset] = value; });
}

void AssignIntoSelection(const PolyArray& target, const StridedSelection& region, const PolyArray& value, bool owned) {
  if (!CanBroadcastInto(value.shape(), region.shape)) {
    throw std::invalid_argument(fmt::format("could not broadcast input array from shape ({}) into shape ({})",
                                      fmt::join(value.shape(), ", "), fmt::join(region.shape, ", "))
                              .c_str());
  }
  const ArrayStrides in_strides = BroadcastStrides(value, region.shape.size());
  const Poly* in = value.data();
  Poly* out = region.data;
  const bool shared = target.storage().owner() && target.storage().owner() == value.storage().owner();
  if (shared) {
    // Copy the broadcast value out first: the region may overlap it.
    PolyArray copy = CreatePolyArray(region.shape);
    Poly* tmp = copy.data();
    ForEachOffset(region.shape, in_strides.data(), [&](std::ptrdiff_t o) { *tmp++ = in[o]; });
    tmp = copy.data();
    ForEachOffset(region.shape, region.strides.data(), [&](std::ptrdiff_t o) { out[o] = std::move(*tmp++); });
    return;
  }
  const std::array<const std::ptrdiff_t*, 2> strides{region.strides.data(), in_strides.data()};
  // Moving needs one distinct source element per target element; a broadcast value has fewer
  // elements and reads some of them repeatedly, so it must be copied.
  if (owned && value.size() == ElementCount(region.shape)) {
    Poly* source = const_cast<Poly*>(in);
    ForEachRowMajor<2>(region.shape, strides,
                       [&](const std::array<std::ptrdiff_t, 2>& o) { out[o[0]] = std::move(source[o[1]]); });
  } else {
    ForEachRowMajor<2>(region.shape, strides, [&](const std::array<std::ptrdiff_t, 2>& o) { out[o[0]] = in[o[1]]; });
  }
}

}  // namespace libtavo
