/*
 * Locates the part of a PolyArray's block that a parsed index names, without copying.
 * SelectedElement sums position times stride to reach one element. SelectSlices walks a slice list
 * axis by axis, adding integer and range starts to an offset while it builds the region's shape
 * and strides. ViewOfSelection hands that region to a view that shares the array's block, and
 * range bounds follow Python's slice rules through ResolveRange.
 */
#include "core/array/poly_array_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace libtavo {
namespace {

// The first position, the count and the step of a range on an axis of length n (Python's rules).
struct AxisRange {
  std::int64_t first, count, step;
};

AxisRange ResolveRange(const SliceRecord& r, std::size_t length) {
  const auto n = static_cast<std::int64_t>(length);
  const std::int64_t step = r.has_step ? r.step : 1;
  // Out-of-range bounds are clamped into the axis: with n = 5, -7 becomes -1 for a negative step
  // (one before position 0) or 0 otherwise, and 9 becomes 4 or 5.
  auto clamp = [&](std::int64_t v) {
    if (v < 0) {
      v += n;
      if (v < 0) v = step < 0 ? -1 : 0;
    } else if (v >= n) {
      v = step < 0 ? n - 1 : n;
    }
    return v;
  };
  const std::int64_t start = r.has_start ? clamp(r.start) : (step < 0 ? n - 1 : 0);
  const std::int64_t stop = r.has_stop ? clamp(r.stop) : (step < 0 ? -1 : n);
  std::int64_t count = 0;
  // Counts the positions reached before stop: with n = 5, step -2 and no bounds, start 4 and stop
  // -1 give (4 - (-1) - 1) / 2 + 1 = 3, that is 4, 2, 0; start 2, stop 7, step 2 on n = 10 gives
  // (7 - 2 - 1) / 2 + 1 = 3.
  if (step < 0) {
    if (stop < start) {
      // |step| without overflow for the most negative step.
      const auto magnitude = static_cast<std::uint64_t>(-(step + 1)) + 1;
      count = static_cast<std::int64_t>(static_cast<std::uint64_t>(start - stop - 1) / magnitude + 1);
    }
  } else if (start < stop) {
    count = (stop - start - 1) / step + 1;
  }
  return {start, count, step};
}

}  // namespace

Poly& SelectedElement(const PolyArray& array, const IndexSelection& selection) {
  Poly* data = const_cast<Poly*>(array.data());
  const auto& strides = array.strides();
  // ParseIndex makes a lone integer only for a 1-D array, so the first stride alone locates it.
  if (const auto* j = std::get_if<std::int64_t>(&selection)) return data[*j * strides[0]];
  const auto& position = std::get<ElementPosition>(selection);
  std::ptrdiff_t offset = 0;
  for (std::size_t k = 0; k < position.size(); ++k) offset += position[k] * strides[k];
  return data[offset];
}

StridedSelection SelectSlices(const PolyArray& array, const SliceList& slices) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const std::size_t ndim = shape.size();
  std::size_t consumed = 0;
  for (const SliceRecord& r : slices) {
    consumed += r.kind == SliceRecord::Kind::Integer || r.kind == SliceRecord::Kind::Range;
  }
  const std::size_t result_ndim = ndim - consumed + (slices.size() - consumed) -
                                  static_cast<std::size_t>(std::count_if(slices.begin(), slices.end(), [](const SliceRecord& r) {
                                    return r.kind == SliceRecord::Kind::Ellipsis;
                                  }));
  if (result_ndim > kMaxDims) {
    throw std::out_of_range(fmt::format("number of dimensions must be within [0, {}], indexing result would have {}",
                                        kMaxDims, result_ndim));
  }
  StridedSelection result;
  result.shape.reserve(ndim + slices.size());
  result.strides.reserve(ndim + slices.size());
  std::ptrdiff_t offset = 0;
  bool empty = false;
  std::size_t axis = 0;
  auto keep_axis = [&](std::size_t a) {
    result.shape.push_back(shape[a]);
    // A length-1 axis gets stride 0, as do ranges of at most one position below.
    result.strides.push_back(shape[a] == 1 ? 0 : strides[a]);
    empty |= shape[a] == 0;
  };
  for (const SliceRecord& r : slices) {
    switch (r.kind) {
      case SliceRecord::Kind::NewAxis:
        result.shape.push_back(1);
        result.strides.push_back(0);
        break;
      case SliceRecord::Kind::Ellipsis:
        // The ellipsis keeps in full each axis that no integer or range record takes: on 4 axes,
        // [integer, ellipsis, range] keeps axes 1 and 2.
        for (std::size_t end = axis + (ndim - consumed); axis < end; ++axis) keep_axis(axis);
        break;
      case SliceRecord::Kind::Integer:
        // An integer drops its axis and only moves the start.
        offset += r.start * strides[axis];
        ++axis;
        break;
      case SliceRecord::Kind::Range: {
        const AxisRange range = ResolveRange(r, shape[axis]);
        result.shape.push_back(static_cast<std::size_t>(range.count));
        result.strides.push_back(range.count > 1 ? strides[axis] * range.step : 0);
        // An empty range may resolve its first position to -1 or n, so it must not move the
        // offset.
        if (range.count > 0) {
          offset += range.first * strides[axis];
        } else {
          empty = true;
        }
        ++axis;
        break;
      }
    }
  }
  for (; axis < ndim; ++axis) keep_axis(axis);
  // An empty selection addresses nothing: keep its pointer at the array's first element.
  result.data = const_cast<Poly*>(array.data()) + (empty ? 0 : offset);
  return result;
}

PolyArray ViewOfSelection(const PolyArray& array, StridedSelection&& selection) {
  return detail::MakePolyArrayView(array, selection.data, std::move(selection.shape), std::move(selection.strides));
}

}  // namespace libtavo
