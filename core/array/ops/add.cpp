// Addition: a + x, x + a and a += x. Each sum starts as a copy of the polynomial operand (the left
// one of two) in its result slot, to which the other operand is added in place.
#include "core/array/ops/arithmetic.hpp"
#include "core/array/ops/elementwise.hpp"

namespace libtavo {

struct AddOp {
  static void Make(Poly& out, const Poly& a, const Poly& b) {
    elementwise::CopyWithRoom(out, a, b.size());
    out += b;
  }
  static void Make(Poly& out, const Poly& a, double v) {
    elementwise::CopyWithRoom(out, a, elementwise::ConstantRoom(a, v));
    out += v;
  }
  static void Make(Poly& out, double v, const Poly& a) { Make(out, a, v); }
  static void Update(Poly& element, const Poly& b) { element += b; }
  static void Update(Poly& element, double v) { element += v; }
};

namespace elementwise {
template PolyArray ApplyOperator<AddOp>(const PolyArray&, const Operand&);
template PolyArray ApplyReflected<AddOp>(const PolyArray&, const ReflectedOperand&);
template void ApplyInPlace<AddOp>(PolyArray&, const Operand&);
template PolyArray BroadcastPolyOp<AddOp>(const Poly&, const NdArrayVariant&);
template PolyArray BroadcastPolyOpReflected<AddOp>(const Poly&, const NdArrayVariant&);
}  // namespace elementwise

}  // namespace libtavo
