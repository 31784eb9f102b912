// Member groups of the Python class PolyArray for reductions, selections, shape changes,
// evaluation, substitution and exports, in binding order.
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

}  // namespace libtavo
