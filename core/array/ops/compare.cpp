// Comparison: a == x and a != x. Two polynomials are equal term by term within 1e-10 (different
// allocators of two polynomials that both have one raise); a polynomial equals a number only when
// it is a constant within 1e-10 of it, whatever its allocator. != is the exact negation, NaN included.
#include "core/array/ops/compare.hpp"
#include "core/array/ops/elementwise.hpp"

namespace libtavo {

struct EqOp {
  static void Make(bool& out, const Poly& a, const Poly& b) { out = a == b; }
  static void Make(bool& out, const Poly& a, double v) { out = a.equals_number(v); }
};

struct NeOp {
  static void Make(bool& out, const Poly& a, const Poly& b) { out = !(a == b); }
  static void Make(bool& out, const Poly& a, double v) { out = !a.equals_number(v); }
};

namespace elementwise {
template SharedBlockArray<bool> ApplyComparison<EqOp>(const PolyArray&, const Operand&);
template SharedBlockArray<bool> ApplyComparison<NeOp>(const PolyArray&, const Operand&);
}  // namespace elementwise

}  // namespace libtavo
