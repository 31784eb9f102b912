// Logic on polynomials of 0/1 variables, element by element: a & b is the product, a | b and a ^ b
// follow the polynomial rules (poly_logic.cpp), whose sequences decide the term order. The
// operand on the Python left is the left operand of every rule; a bool masks (&), sets to 1 (|) or
// complements (^) on the element's own allocator.
#include "core/array/ops/elementwise.hpp"
#include "core/array/ops/logic.hpp"

namespace libtavo {

struct AndOp {
  static void Make(Poly& out, const Poly& a, const Poly& b) { out = a * b; }
  static void Make(Poly& out, const Poly& a, bool t) { out = a & t; }
  static void Make(Poly& out, bool t, const Poly& a) { out = t & a; }
  static void Update(Poly& element, const Poly& b) { element *= b; }
  static void Update(Poly& element, bool t) { element &= t; }
};

struct OrOp {
  static void Make(Poly& out, const Poly& a, const Poly& b) { out = a | b; }
  static void Make(Poly& out, const Poly& a, bool t) { out = a | t; }
  static void Make(Poly& out, bool t, const Poly& a) { out = t | a; }
  static void Update(Poly& element, const Poly& b) { element |= b; }
  static void Update(Poly& element, bool t) { element |= t; }
};

struct XorOp {
  static void Make(Poly& out, const Poly& a, const Poly& b) { out = a ^ b; }
  static void Make(Poly& out, const Poly& a, bool t) { out = a ^ t; }
  static void Make(Poly& out, bool t, const Poly& a) { out = t ^ a; }
  static void Update(Poly& element, const Poly& b) { element ^= b; }
  static void Update(Poly& element, bool t) { element ^= t; }
};

namespace elementwise {
template PolyArray ApplyOperator<AndOp>(const PolyArray&, const LogicOperand&);
template PolyArray ApplyReflected<AndOp>(const PolyArray&, const ReflectedLogicOperand&);
template void ApplyInPlace<AndOp>(PolyArray&, const LogicOperand&);
template PolyArray ApplyOperator<OrOp>(const PolyArray&, const LogicOperand&);
template PolyArray ApplyReflected<OrOp>(const PolyArray&, const ReflectedLogicOperand&);
template void ApplyInPlace<OrOp>(PolyArray&, const LogicOperand&);
template PolyArray ApplyOperator<XorOp>(const PolyArray&, const LogicOperand&);
template PolyArray ApplyReflected<XorOp>(const PolyArray&, const ReflectedLogicOperand&);
template void ApplyInPlace<XorOp>(PolyArray&, const LogicOperand&);
}  // namespace elementwise

}  // namespace libtavo
