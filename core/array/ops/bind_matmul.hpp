// Python faces of the matrix product.
#pragma once

#include "core/array/poly_array.hpp"

#include <nanobind/nanobind.h>

namespace libtavo {

// __matmul__, __rmatmul__.
void BindPolyArrayMatmul(nanobind::class_<PolyArray>& cls);
// The module function matmul: (PolyArray, PolyArray or array), then (array, PolyArray).
void BindModuleMatmul(nanobind::module_& m);

}  // namespace libtavo
