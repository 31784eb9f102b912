// NumPy's basic indexing for polynomial arrays: the selection an index names and the strided
// region it selects. The Python index argument is read in poly_array_index_binding.hpp.
#pragma once

#include "core/array/poly_array.hpp"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace libtavo {

// One record of a slice list.
struct SliceRecord {
  enum class Kind : std::uint8_t { Integer, Range, NewAxis, Ellipsis };
  Kind kind = Kind::NewAxis;
  bool has_start = false, has_stop = false, has_step = false;
  // Integer: start is the (non-negative, bounds-tested) position.
  std::int64_t start = 0, stop = 0, step = 1;
};

using SliceList = boost::container::small_vector<SliceRecord, 4>;
// One non-negative position per axis.
using ElementPosition = boost::container::small_vector<std::int64_t, 4>;
// A lone integer on a 1-D array, a full tuple of integers, or anything else as a slice list.
using IndexSelection = std::variant<std::int64_t, ElementPosition, SliceList>;

// A strided region of an array's block.
struct StridedSelection {
  Poly* data = nullptr;
  ArrayShape shape;
  ArrayStrides strides;
};

// The element that a single position or an element position names.
Poly& SelectedElement(const PolyArray& array, const IndexSelection& selection);

// The region that a slice list names (positions already bounds-tested by ParseIndex).
StridedSelection SelectSlices(const PolyArray& array, const SliceList& slices);

// A view of `array` over a region of its block.
PolyArray ViewOfSelection(const PolyArray& array, StridedSelection&& selection);

}  // namespace libtavo
