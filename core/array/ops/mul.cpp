// Multiplication: a * x, x * a and a *= x. A polynomial times a number is a scaled copy of the
// polynomial (no terms, allocator kept, for a factor within 1e-10 of 0); two polynomials multiply
// with the left factor's terms in the outer loop.
#include "core/array/ops/arithmetic.hpp"
#include "core/array/ops/elementwise.hpp"

namespace libtavo {

struct MulOp {
  static void Make(Poly& out, const Poly& a, const Poly& b) { out = a * b; }
  static void Make(Poly& out, const Poly& a, double v) {
    if (IsZero(v)) {
      out.set_allocator(a.allocator());
      return;
    }
    out = a;
    out *= v;
  }
  static void Make(Poly& out, double v, const Poly& a) { Make(out, a, v); }
  static void Update(Poly& element, const Poly& b) { element *= b; }
  static void Update(Poly& element, double v) { element *= v; }
};

namespace elementwise {
template PolyArray ApplyOperator<MulOp>(const PolyArray&, const Operand&);
template PolyArray ApplyReflected<MulOp>(const PolyArray&, const ReflectedOperand&);
template void ApplyInPlace<MulOp>(PolyArray&, const Operand&);
template PolyArray BroadcastPolyOp<MulOp>(const Poly&, const NdArrayVariant&);
template PolyArray BroadcastPolyOpReflected<MulOp>(const Poly&, const NdArrayVariant&);
}  // namespace elementwise

}  // namespace libtavo
