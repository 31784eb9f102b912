// Python faces of the comparison and logic operators of PolyArray.
#pragma once

#include "core/array/poly_array.hpp"

#include <nanobind/nanobind.h>

namespace libtavo {

// __eq__, __ne__: NumPy bool arrays.
void BindPolyArrayComparison(nanobind::class_<PolyArray>& cls);
// __and__, __rand__, __iand__, __or__, __ror__, __ior__, __xor__, __rxor__, __ixor__.
void BindPolyArrayLogic(nanobind::class_<PolyArray>& cls);

}  // namespace libtavo
