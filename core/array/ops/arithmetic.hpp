// The element-wise arithmetic operator families of PolyArray. Each family is a struct of element
// rules defined, and its three entry points explicitly instantiated, in its own translation unit
// (add.cpp, sub.cpp, ...); elementwise.hpp holds the shared engine.
#pragma once

#include "core/array/ops/operand.hpp"
#include "core/array/poly_array.hpp"

#include <nanobind/nanobind.h>

namespace libtavo {

struct AddOp;
struct SubOp;
struct MulOp;
struct DivOp;

namespace elementwise {
// self op operand, into a new array.
template <class Op, class Operand>
PolyArray ApplyOperator(const PolyArray& self, const Operand& operand);
// operand op self, into a new array.
template <class Op>
PolyArray ApplyReflected(const PolyArray& self, const PolyArrayReflectedOperand& operand);
// self op= operand, changing self's elements where they lie.
template <class Op, class Operand>
void ApplyInPlace(PolyArray& self, const Operand& operand);

extern template PolyArray ApplyOperator<AddOp>(const PolyArray&, const PolyArrayOperand&);
extern template PolyArray ApplyReflected<AddOp>(const PolyArray&, const PolyArrayReflectedOperand&);
extern template void ApplyInPlace<AddOp>(PolyArray&, const PolyArrayOperand&);
extern template PolyArray ApplyOperator<SubOp>(const PolyArray&, const PolyArrayOperand&);
extern template PolyArray ApplyReflected<SubOp>(const PolyArray&, const PolyArrayReflectedOperand&);
extern template void ApplyInPlace<SubOp>(PolyArray&, const PolyArrayOperand&);
extern template PolyArray ApplyOperator<MulOp>(const PolyArray&, const PolyArrayOperand&);
extern template PolyArray ApplyReflected<MulOp>(const PolyArray&, const PolyArrayReflectedOperand&);
extern template void ApplyInPlace<MulOp>(PolyArray&, const PolyArrayOperand&);
extern template PolyArray ApplyOperator<DivOp>(const PolyArray&, const PolyArrayDivisor&);
extern template void ApplyInPlace<DivOp>(PolyArray&, const PolyArrayDivisor&);
}  // namespace elementwise

// __add__, __radd__, __iadd__, __sub__, __rsub__, __isub__.
void BindPolyArrayAddSub(nanobind::class_<PolyArray>& cls);
// __mul__, __rmul__, __imul__, __truediv__, __itruediv__.
void BindPolyArrayMulDiv(nanobind::class_<PolyArray>& cls);

}  // namespace libtavo
