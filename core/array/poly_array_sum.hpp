// Sums of a PolyArray: all elements, along one axis, along several axes, and the dispatch on the
// Python `axis` argument. Results own new blocks; the input is never changed. Axes outside the
// array throw std::out_of_range "axis {} is out of bounds for array of dimension {}"; a repeated
// axis std::invalid_argument "duplicate value in 'axis'".
#pragma once

#include "core/array/array_args.hpp"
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
// None: SumAll; an int: SumAlongAxis; a tuple: SumAlongAxes of its items (TypeError "argument {}
// cannot be interpreted as axes" when they are not all 32-bit integers). A result without
// dimensions is its single element as a Poly.
PolyOrPolyArray SumByAxisArg(const PolyArray& array, const AxisArg& axis);

}  // namespace libtavo
