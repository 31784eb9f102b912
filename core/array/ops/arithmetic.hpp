// The element-wise arithmetic operator families of PolyArray. Each family is a struct of element
// rules defined, and its entry points explicitly instantiated, in its own translation unit
// (add.cpp, sub.cpp, ...); elementwise.hpp holds the shared engine, apply.hpp its entry points.
#pragma once

#include "core/array/ops/apply.hpp"

namespace libtavo {

struct AddOp;
struct SubOp;
struct MulOp;
struct DivOp;

namespace elementwise {
extern template PolyArray ApplyOperator<AddOp>(const PolyArray&, const Operand&);
extern template PolyArray ApplyReflected<AddOp>(const PolyArray&, const ReflectedOperand&);
extern template void ApplyInPlace<AddOp>(PolyArray&, const Operand&);
extern template PolyArray BroadcastPolyOp<AddOp>(const Poly&, const NdArrayVariant&);
extern template PolyArray BroadcastPolyOpReflected<AddOp>(const Poly&, const NdArrayVariant&);
extern template PolyArray ApplyOperator<SubOp>(const PolyArray&, const Operand&);
extern template PolyArray ApplyReflected<SubOp>(const PolyArray&, const ReflectedOperand&);
extern template void ApplyInPlace<SubOp>(PolyArray&, const Operand&);
extern template PolyArray BroadcastPolyOp<SubOp>(const Poly&, const NdArrayVariant&);
extern template PolyArray BroadcastPolyOpReflected<SubOp>(const Poly&, const NdArrayVariant&);
extern template PolyArray ApplyOperator<MulOp>(const PolyArray&, const Operand&);
extern template PolyArray ApplyReflected<MulOp>(const PolyArray&, const ReflectedOperand&);
extern template void ApplyInPlace<MulOp>(PolyArray&, const Operand&);
extern template PolyArray BroadcastPolyOp<MulOp>(const Poly&, const NdArrayVariant&);
extern template PolyArray BroadcastPolyOpReflected<MulOp>(const Poly&, const NdArrayVariant&);
extern template PolyArray ApplyOperator<DivOp>(const PolyArray&, const Divisor&);
extern template void ApplyInPlace<DivOp>(PolyArray&, const Divisor&);
extern template PolyArray BroadcastPolyOp<DivOp>(const Poly&, const NdArrayVariant&);
}  // namespace elementwise

}  // namespace libtavo
