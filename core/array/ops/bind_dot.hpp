// Python face of the dot product.
#pragma once

#include <nanobind/nanobind.h>

namespace libtavo {

// The module function dot: (PolyArray, PolyArray or array), then (array, PolyArray).
void BindModuleDot(nanobind::module_& m);

}  // namespace libtavo
