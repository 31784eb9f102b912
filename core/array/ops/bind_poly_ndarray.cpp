// The Poly operators +, -, * (and reflected) and / whose other operand is a NumPy array: each
// combines the polynomial with every element of the array, read in place, into a new PolyArray of
// the array's shape. Appended to class Poly as the second overloads of their names, after those
// that take a polynomial or a number, so that they see only operands that those decline in their
// first pass: a 0-d or one-element array is an array here, not a number.
#include "core/array/ndarray_operand_binding.hpp"
#include "core/array/ops/arithmetic.hpp"
#include "core/array/ops/bind_arithmetic.hpp"
#include "core/array/ops/operand_binding.hpp"

namespace nb = nanobind;

namespace libtavo {
namespace {

template <class Op>
PolyArray Plain(const Poly& p, const ImportedNdArray& a) {
  return elementwise::BroadcastPolyOp<Op>(p, nb_ndarray_to_xtarray(a.array));
}

template <class Op>
PolyArray Reflected(const Poly& p, const ImportedNdArray& a) {
  return elementwise::BroadcastPolyOpReflected<Op>(p, nb_ndarray_to_xtarray(a.array));
}

}  // namespace

void BindPolyNdArrayOperators(nb::handle poly_class) {
  const std::pair<const char*, PolyArray (*)(const Poly&, const ImportedNdArray&)> operators[] = {
      {"__add__", &Plain<AddOp>},       {"__radd__", &Reflected<AddOp>}, {"__sub__", &Plain<SubOp>},
      {"__rsub__", &Reflected<SubOp>},  {"__mul__", &Plain<MulOp>},      {"__rmul__", &Reflected<MulOp>},
      {"__truediv__", &Plain<DivOp>},
  };
  for (const auto& [name, function] : operators) {
    nb::cpp_function_def<Poly>(function, nb::scope(poly_class), nb::name(name), nb::is_method(), nb::is_operator());
  }
}

}  // namespace libtavo
