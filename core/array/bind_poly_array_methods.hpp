// Member groups of the Python class PolyArray for reductions, selections, shape changes,
// evaluation, substitution and exports, in binding order; and the gathering routine that take and
// repeat share.
#pragma once

#include "core/array/poly_array_binding.hpp"

#include <cstdint>
#include <span>

namespace libtavo {

void BindPolyArrayRepeat(PolyArrayClass& cls);      // repeat
void BindPolyArrayReshape(PolyArrayClass& cls);     // reshape
void BindPolyArraySum(PolyArrayClass& cls);         // sum
void BindPolyArrayTake(PolyArrayClass& cls);        // take, nonzero
void BindPolyArrayEvaluate(PolyArrayClass& cls);    // evaluate, decode, substitute
void BindPolyArrayExport(PolyArrayClass& cls);      // to_list, tolist, to_numpy, tonumpy

// A new array of `array`'s shape with the extent of `axis` replaced by positions.size(), whose
// slice k along `axis` copies the source slice positions[k] (valid, non-negative positions).
// Without `keep_axis` (one position) the axis is dropped.
PolyArray GatherAlongAxis(const PolyArray& array, std::size_t axis, std::span<const std::int64_t> positions,
                          bool keep_axis = true);

}  // namespace libtavo
