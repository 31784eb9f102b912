// Sums of a PolyArray: all elements, along one axis, along several axes, and the
// Python `axis` argument's dispatch (array_args_binding.hpp). Results own new blocks; the input is never changed. Axes outside the
// array throw std::out_of_range "axis {} is out of bounds for array of dimension {}"; a repeated
// axis std::invalid_argument "duplicate value in 'axis'".
#pragma once

#include "core/array/poly_array.hpp"
#include "core/array/poly_or_poly_array.hpp"

#include <cstdint>
#include <vector>

namespace libtavo {

// init plus every element, in row-major order.
Poly SumAll(const PolyArray& array, Poly init);
// The array without `axis` (negative counts from the end).
PolyArray SumAlongAxis(const PolyArray& array, std::int32_t axis);
// The array without the given axes; `axes` is normalised and sorted in place.
PolyArray SumAlongAxes(const PolyArray& array, std::vector<std::int32_t>& axes);
}  // namespace libtavo
