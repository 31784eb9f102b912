// Subtraction: a - x, x - a and a -= x. A difference starts as a copy of the minuend (or, for a
// number minus a polynomial, as the negated polynomial) in its result slot; the subtrahend's
// negation is then added in place, so the minuend's terms keep their order.
#include "core/array/ops/arithmetic.hpp"
#include "core/array/ops/elementwise.hpp"

namespace libtavo {

struct SubOp {
  static void Make(Poly& out, const Poly& a, const Poly& b) {
    elementwise::CopyWithRoom(out, a, b.size());
    elementwise::SubtractInPlace(out, b);
  }
  static void Make(Poly& out, const Poly& a, double v) {
    elementwise::CopyWithRoom(out, a, elementwise::ConstantRoom(a, v));
    out += -v;
  }
  static void Make(Poly& out, double v, const Poly& a) {
    elementwise::CopyWithRoom(out, a, elementwise::ConstantRoom(a, v));
    out.negate();
    out += v;
  }
  static void Update(Poly& element, const Poly& b) { elementwise::SubtractInPlace(element, b); }
  static void Update(Poly& element, double v) { element += -v; }
};

namespace elementwise {
template PolyArray ApplyOperator<SubOp>(const PolyArray&, const Operand&);
template PolyArray ApplyReflected<SubOp>(const PolyArray&, const ReflectedOperand&);
template void ApplyInPlace<SubOp>(PolyArray&, const Operand&);
template PolyArray BroadcastPolyOp<SubOp>(const Poly&, const NdArrayVariant&);
template PolyArray BroadcastPolyOpReflected<SubOp>(const Poly&, const NdArrayVariant&);
}  // namespace elementwise

}  // namespace libtavo
