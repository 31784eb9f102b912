// Python bindings of the element-wise arithmetic operators of PolyArray.
#include "core/array/ops/bind_arithmetic.hpp"

#include "core/array/ops/arithmetic.hpp"
#include "core/array/ops/operand_binding.hpp"

namespace nb = nanobind;

namespace libtavo {
namespace {

using elementwise::ApplyInPlace;
using elementwise::ApplyOperator;
using elementwise::ApplyReflected;

template <class Op, class Operand>
void BindPlain(nb::class_<PolyArray>& cls, const char* name) {
  cls.def(name, [](const PolyArray& self, const Operand& other) { return ApplyOperator<Op>(self, ToEngineOperand(other)); },
          nb::is_operator());
}

template <class Op, class Operand>
void BindInPlace(nb::class_<PolyArray>& cls, const char* name) {
  cls.def(
      name,
      [](PolyArray& self, const Operand& other) -> PolyArray& {
        ApplyInPlace<Op>(self, ToEngineOperand(other));
        return self;
      },
      nb::is_operator(), nb::rv_policy::none);
}

template <class Op>
void BindFamily(nb::class_<PolyArray>& cls, const char* plain, const char* reflected, const char* in_place) {
  BindPlain<Op, PolyArrayOperand>(cls, plain);
  cls.def(
      reflected, [](const PolyArray& self, const PolyArrayReflectedOperand& other) { return ApplyReflected<Op>(self, ToEngineOperand(other)); },
      nb::is_operator());
  BindInPlace<Op, PolyArrayOperand>(cls, in_place);
}

}  // namespace

void BindPolyArrayAddSub(nb::class_<PolyArray>& cls) {
  BindFamily<AddOp>(cls, "__add__", "__radd__", "__iadd__");
  BindFamily<SubOp>(cls, "__sub__", "__rsub__", "__isub__");
}

void BindPolyArrayMulDiv(nb::class_<PolyArray>& cls) {
  BindFamily<MulOp>(cls, "__mul__", "__rmul__", "__imul__");
  BindPlain<DivOp, PolyArrayDivisor>(cls, "__truediv__");
  BindInPlace<DivOp, PolyArrayDivisor>(cls, "__itruediv__");
}

}  // namespace libtavo
