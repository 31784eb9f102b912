// The other operand of the PolyArray element-wise operators as the engine reads it: a polynomial
// array, a polynomial, a number or a bool, an array converted from a nested list, or a typed NumPy
// view.
// The binding layer loads Python objects and converts them into these (ops/operand_binding.hpp).
#pragma once

#include "core/array/ndarray_operand.hpp"
#include "core/array/poly_array.hpp"

#include <variant>

namespace libtavo::elementwise {

// The right operand of a op x and a op= x.
struct Operand {
  std::variant<const PolyArray*, const Poly*, double, SharedBlockArray<Poly>, NdArrayVariant> value;
};

// The left operand of x op a.
struct ReflectedOperand {
  std::variant<const Poly*, double, SharedBlockArray<Poly>, NdArrayVariant> value;
};

// The divisor of a / x and a /= x.
struct Divisor {
  std::variant<double, SharedBlockArray<double>, NdArrayVariant> value;
};

// The right operand of the logic operators a op x and a op= x (&, |, ^).
struct LogicOperand {
  std::variant<const PolyArray*, const Poly*, bool, SharedBlockArray<bool>, BoolNdArray> value;
};

// The left operand of x op a for the logic operators.
struct ReflectedLogicOperand {
  std::variant<const Poly*, bool, SharedBlockArray<bool>, BoolNdArray> value;
};

}  // namespace libtavo::elementwise
