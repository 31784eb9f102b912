// The comparison operator family of PolyArray: a == x and a != x element by element into an array
// of bools (compare.cpp; the engine in elementwise.hpp).
#pragma once

#include "core/array/ops/apply.hpp"

namespace libtavo {

struct EqOp;
struct NeOp;

namespace elementwise {
extern template SharedBlockArray<bool> ApplyComparison<EqOp>(const PolyArray&, const Operand&);
extern template SharedBlockArray<bool> ApplyComparison<NeOp>(const PolyArray&, const Operand&);
}  // namespace elementwise

}  // namespace libtavo
