// The Poly operators whose other operand is an array of booleans: each combines the polynomial
// with every element by the scalar rule and gives a new PolyArray of the array's shape.
#include "core/array/ndarray_operand_binding.hpp"
#include "core/array/ndarray_operand.hpp"
#include "core/array/poly_array_binding.hpp"

namespace nb = nanobind;

namespace libtavo {
namespace {

// The result block holds view.size() elements and is filled contiguously in ForEachOffset's visit
// order. Each element is rule(p, b) for the bool at that offset, and the result takes the bool
// array's shape.
template <class Rule>
PolyArray CombineWithBools(const Poly& p, const BoolNdArrayArg& arg, Rule rule) {
  const BoolNdArray view = nb_ndarray_to_bool_xtarray<bool>(arg.array);
  PolyBlock block = AllocatePolyBlock(view.size());
  Poly* out = block.get();
  const bool* in = view.data();
  ForEachOffset(view.shape(), view.strides().data(),
                [&](std::ptrdiff_t offset) { *out++ = rule(p, ElementToBool(in[offset])); });
  return CreatePolyArrayOnBlock(std::move(block), view.shape());
}

PolyArray And(const Poly& p, const BoolNdArrayArg& a) {
  return CombineWithBools(p, a, [](const Poly& x, bool b) { return x & b; });
}
// Each reflected form puts the bool on the left, calling b & x instead of x & b.
PolyArray RAnd(const Poly& p, const BoolNdArrayArg& a) {
  return CombineWithBools(p, a, [](const Poly& x, bool b) { return b & x; });
}
PolyArray Or(const Poly& p, const BoolNdArrayArg& a) {
  return CombineWithBools(p, a, [](const Poly& x, bool b) { return x | b; });
}
PolyArray ROr(const Poly& p, const BoolNdArrayArg& a) {
  return CombineWithBools(p, a, [](const Poly& x, bool b) { return b | x; });
}
PolyArray Xor(const Poly& p, const BoolNdArrayArg& a) {
  return CombineWithBools(p, a, [](const Poly& x, bool b) { return x ^ b; });
}
PolyArray RXor(const Poly& p, const BoolNdArrayArg& a) {
  return CombineWithBools(p, a, [](const Poly& x, bool b) { return b ^ x; });
}

}  // namespace

void BindPolyBoolArrayOperators(nb::handle poly_class) {
  // Each name is paired with its function, giving six operators with the same signature.
  const std::pair<const char*, PolyArray (*)(const Poly&, const BoolNdArrayArg&)> operators[] = {
      {"__and__", &And}, {"__rand__", &RAnd}, {"__or__", &Or}, {"__ror__", &ROr}, {"__xor__", &Xor}, {"__rxor__", &RXor},
  };
  for (const auto& [name, function] : operators) {
    // Each function is added as a method of the existing Poly class; is_operator makes a failed
    // argument match return NotImplemented so Python tries the other operand.
    nb::cpp_function_def<Poly>(function, nb::scope(poly_class), nb::name(name), nb::is_method(), nb::is_operator());
  }
}

}  // namespace libtavo
