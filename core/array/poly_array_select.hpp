// Selections that copy elements: gathering slices along an axis (take, repeat), the positions of
// the nonzero elements, and repetition.
#pragma once

#include "core/array/poly_array.hpp"
#include "core/array/poly_or_poly_array.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace libtavo {

// A new array of `array`'s shape with the extent of `axis` replaced by positions.size(), whose
// slice k along `axis` copies the source slice positions[k] (valid, non-negative positions).
// Without `keep_axis` (one position) the axis is dropped.
PolyArray GatherAlongAxis(const PolyArray& array, std::size_t axis, std::span<const std::int64_t> positions,
                          bool keep_axis = true);

// `axis` counted from the end when negative; invalid_argument "axis {} is out of bounds for array of
// dimension {}" outside the array's axes.
std::size_t NormalizeAxis(const PolyArray& array, std::int64_t axis);

// take: one index (`single`, a Poly, or an array without `axis` on arrays of more dimensions) or a
// list of indices, by row-major position without an axis or along the normalised `axis`. Indices
// count from the end when negative; out_of_range "index {} is out of bounds for axis {} with size {}".
PolyOrPolyArray TakeElements(const PolyArray& array, std::vector<std::int64_t> indices, bool single,
                             std::optional<std::size_t> axis);

// One list of positions per axis (one list for a 0-d array) of the elements that are not zero.
std::vector<std::vector<std::uint64_t>> NonzeroPositions(const PolyArray& array);

// repeat: element i repeated counts[i] times (counts[0] for every element when `single`), along the
// normalised `axis` or over the flattened array; invalid_argument for a count list of another length.
PolyArray RepeatElements(const PolyArray& array, std::span<const std::int64_t> counts, bool single,
                         std::optional<std::size_t> axis);

}  // namespace libtavo
