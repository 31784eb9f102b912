/*
 * Registers the module-level sum, einsum, matmul and dot functions, in that order.
 */
#include "core/array/bind_array_functions.hpp"
#include "core/array/ops/bind_dot.hpp"
#include "core/array/ops/bind_matmul.hpp"
#include "module/registrars.hpp"

namespace libtavo {

void BindArrayFunctions(nanobind::module_& m) {
  BindModuleSum(m);
  BindEinsum(m);
  BindModuleMatmul(m);
  BindModuleDot(m);
}

}  // namespace libtavo
