// Python faces of the element-wise arithmetic operators of PolyArray.
#pragma once

#include "core/array/poly_array.hpp"

#include <nanobind/nanobind.h>

namespace libtavo {

// __add__, __radd__, __iadd__, __sub__, __rsub__, __isub__.
void BindPolyArrayAddSub(nanobind::class_<PolyArray>& cls);
// __mul__, __rmul__, __imul__, __truediv__, __itruediv__.
void BindPolyArrayMulDiv(nanobind::class_<PolyArray>& cls);
// The Poly operators +, -, * (and reflected) and / with a NumPy array, appended to class Poly.
void BindPolyNdArrayOperators(nanobind::handle poly_class);

}  // namespace libtavo
