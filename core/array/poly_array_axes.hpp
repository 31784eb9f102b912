// Axis operations of PolyArray: permuted views (T, transpose, swapaxes) and the copying members
// diagonal and roll. Axis errors are ValueError with NumPy's wording.
#pragma once

#include "core/array/poly_array.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace libtavo {

// A view whose axis i is axis permutation[i] of the array (a valid permutation).
PolyArray PermutedView(const PolyArray& array, std::span<const std::size_t> permutation);
// The view with the axes in reverse order.
PolyArray ReversedAxesView(const PolyArray& array);
// The view permuted by `axes` (negative ones count from the end): "axis {} is out of bounds for
// self of dimension {}", "Wrong permutation".
PolyArray TransposedView(const PolyArray& array, std::span<const std::int64_t> axes);
// The view with two axes exchanged: "axis1: axis {} ..." and "axis2: axis {} ..." when out of bounds.
PolyArray SwappedAxesView(const PolyArray& array, std::int64_t axis1, std::int64_t axis2);

// A new array of the diagonals along axis1 and axis2, the diagonal axis last.
PolyArray DiagonalPolyArray(const PolyArray& array, std::int32_t offset, std::int32_t axis1, std::int32_t axis2);
// A new array with the elements rotated by `shift`, in row-major order or along `axis`. An array
// without elements gives an empty copy.
PolyArray RollPolyArray(const PolyArray& array, std::int32_t shift, std::optional<std::int32_t> axis);

}  // namespace libtavo
