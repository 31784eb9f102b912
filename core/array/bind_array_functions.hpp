// Registration steps of the module-level array functions, run by BindArrayFunctions in this order.
#pragma once

#include <nanobind/nanobind.h>

namespace libtavo {

// The twelve overloads of `sum`.
void BindModuleSum(nanobind::module_& m);
// `einsum`.
void BindEinsum(nanobind::module_& m);

}  // namespace libtavo
