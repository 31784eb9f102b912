// Division by numbers: a / d and a /= d for a number, a list of numbers or a NumPy array. Every
// coefficient is divided (IEEE division, no test of the divisor); no term is removed or added.
#include "core/array/ops/arithmetic.hpp"
#include "core/array/ops/elementwise.hpp"

namespace libtavo {

struct DivOp {
  static void Make(Poly& out, const Poly& a, double d) {
    out = a;
    out /= d;
  }
  static void Update(Poly& element, double d) { element /= d; }
};

namespace elementwise {
template PolyArray ApplyOperator<DivOp>(const PolyArray&, const Divisor&);
template void ApplyInPlace<DivOp>(PolyArray&, const Divisor&);
template PolyArray BroadcastPolyOp<DivOp>(const Poly&, const NdArrayVariant&);
}  // namespace elementwise

}  // namespace libtavo
