// Python bindings of the element-wise arithmetic operators of PolyArray.
#include "core/array/ops/bind_arithmetic.hpp"

#include "core/array/ops/arithmetic.hpp"
#include "core/array/ops/bind_elementwise.hpp"
#include "core/array/ops/operand_binding.hpp"

namespace nb = nanobind;

namespace libtavo {

using elementwise::BindFamily;
using elementwise::BindInPlace;
using elementwise::BindPlain;

// Each form loads a PolyArrayOperand (PolyArrayReflectedOperand for the reflected form) and passes
// it to the engine's AddOp or SubOp instantiations.
void BindPolyArrayAddSub(nb::class_<PolyArray>& cls) {
  BindFamily<AddOp, PolyArrayOperand, PolyArrayReflectedOperand>(cls, "__add__", "__radd__", "__iadd__");
  BindFamily<SubOp, PolyArrayOperand, PolyArrayReflectedOperand>(cls, "__sub__", "__rsub__", "__isub__");
}

void BindPolyArrayMulDiv(nb::class_<PolyArray>& cls) {
  BindFamily<MulOp, PolyArrayOperand, PolyArrayReflectedOperand>(cls, "__mul__", "__rmul__", "__imul__");
  // Division binds only a PolyArray divided by a divisor, with no reflected form, because DivOp's
  // instantiations include no ApplyReflected.
  BindPlain<DivOp, PolyArrayDivisor>(cls, "__truediv__");
  BindInPlace<DivOp, PolyArrayDivisor>(cls, "__itruediv__");
}

}  // namespace libtavo
