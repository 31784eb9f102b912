// The logic operator families of PolyArray: &, | and ^, forward, reflected and in place, with a
// polynomial array, a polynomial, a bool or an array of bools (logic.cpp; the engine in
// elementwise.hpp).
#pragma once

#include "core/array/ops/apply.hpp"

namespace libtavo {

struct AndOp;
struct OrOp;
struct XorOp;

namespace elementwise {
extern template PolyArray ApplyOperator<AndOp>(const PolyArray&, const LogicOperand&);
extern template PolyArray ApplyReflected<AndOp>(const PolyArray&, const ReflectedLogicOperand&);
extern template void ApplyInPlace<AndOp>(PolyArray&, const LogicOperand&);
extern template PolyArray ApplyOperator<OrOp>(const PolyArray&, const LogicOperand&);
extern template PolyArray ApplyReflected<OrOp>(const PolyArray&, const ReflectedLogicOperand&);
extern template void ApplyInPlace<OrOp>(PolyArray&, const LogicOperand&);
extern template PolyArray ApplyOperator<XorOp>(const PolyArray&, const LogicOperand&);
extern template PolyArray ApplyReflected<XorOp>(const PolyArray&, const ReflectedLogicOperand&);
extern template void ApplyInPlace<XorOp>(PolyArray&, const LogicOperand&);
}  // namespace elementwise

}  // namespace libtavo
