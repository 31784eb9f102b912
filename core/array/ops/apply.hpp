// The entry points of the element-wise operator families of PolyArray. The engine that defines
// them (elementwise.hpp) is included only where a family instantiates them for its element rules;
// the family's header declares those instantiations extern.
#pragma once

#include "core/array/ops/operand.hpp"
#include "core/array/poly_array.hpp"

namespace libtavo::elementwise {

// self op operand, into a new array.
template <class Op, class Operand>
PolyArray ApplyOperator(const PolyArray& self, const Operand& operand);
// operand op self, into a new array.
template <class Op, class Operand>
PolyArray ApplyReflected(const PolyArray& self, const Operand& operand);
// self op= operand, changing self's elements where they lie.
template <class Op, class Operand>
void ApplyInPlace(PolyArray& self, const Operand& operand);
// p op a for one polynomial and every element of a typed NumPy operand, into a new array of a's
// shape.
template <class Op>
PolyArray BroadcastPolyOp(const Poly& p, const NdArrayVariant& a);
// a op p, into a new array of a's shape.
template <class Op>
PolyArray BroadcastPolyOpReflected(const Poly& p, const NdArrayVariant& a);
// self op operand, element by element into a new array of bools.
template <class Op, class Operand>
SharedBlockArray<bool> ApplyComparison(const PolyArray& self, const Operand& operand);

}  // namespace libtavo::elementwise
