// Poly operators with polynomials, numbers and booleans.
#include "core/poly/bind_poly_members.hpp"
#include "core/poly/poly_binding.hpp"

namespace nb = nanobind;

namespace libtavo::detail {
namespace {

using Self = nb::pointer_and_handle<Poly>;
using SelfResult = nb::typed<nb::object, Poly>;

// The non-polynomial value of an operand: a double for numbers, a bool for logic operands.
inline double Scalar(const PolyOrNumber& x) { return x.number; }
inline bool Scalar(const PolyOrBool& x) { return x.value; }

// op(p, operand) with the operand's polynomial or its scalar.
template <class Operand, class Op>
auto Forward(Op op) {
  // The generic `op` lambda is called either with the operand's Poly or with its scalar, so a
  // single lambda covers both cases.
  return [op](const Poly& p, Operand x) -> Poly { return x.poly ? op(p, *x.poly) : op(p, Scalar(x)); };
}

// op(p, operand) applied in place; answers the very object.
template <class Operand, class Op>
auto InPlace(Op op) {
  // `op` changes *self.p in place, and the same Python object is returned so that `p += x` keeps
  // its identity.
  return [op](Self self, Operand x) -> SelfResult {
    if (x.poly) {
      op(*self.p, *x.poly);
    } else {
      op(*self.p, Scalar(x));
    }
    return nb::borrow<SelfResult>(self.h);
  };
}

}  // namespace

void BindPolyArithmetic(PolyClass& cls) {
  const auto op = nb::is_operator();
  // The second constructor makes a constant polynomial from a number.
  cls.def(nb::init<>())
      .def("__init__", [](Poly* self, Number v) { new (self) Poly(v.value); })
      .def("__add__", Forward<PolyOrNumber>([](const Poly& p, const auto& x) { return p + x; }), op)
      .def("__radd__", [](const Poly& p, Number k) { return p + k.value; }, op)
      .def("__iadd__", InPlace<PolyOrNumber>([](Poly& p, const auto& x) { p += x; }), op)
      .def("__sub__", Forward<PolyOrNumber>([](const Poly& p, const auto& x) { return p - x; }), op)
      .def("__rsub__", [](const Poly& p, Number k) { return k.value - p; }, op)
      .def("__isub__", InPlace<PolyOrNumber>([](Poly& p, const auto& x) { p -= x; }), op)
      .def("__mul__", Forward<PolyOrNumber>([](const Poly& p, const auto& x) { return p * x; }), op)
      .def("__rmul__", [](const Poly& p, Number k) { return k.value * p; }, op)
      .def("__imul__", InPlace<PolyOrNumber>([](Poly& p, const auto& x) { p *= x; }), op)
      .def("__truediv__", [](const Poly& p, Number k) { return p / k.value; }, op)
      // Divides in place and answers a new object equal to the result.
      .def(
          "__itruediv__",
          [](Poly& p, Number k) {
            p /= k.value;
            return Poly(p);
          },
          op)
      .def(
          "__eq__", [](const Poly& p, PolyOrNumber x) { return x.poly ? p == *x.poly : p.equals_number(x.number); },
          op)
      .def(
          "__ne__", [](const Poly& p, PolyOrNumber x) { return x.poly ? p != *x.poly : !p.equals_number(x.number); },
          op)
      .def("__pos__", [](const Poly& p) { return Poly(p); }, op)
      .def("__neg__", [](const Poly& p) { return -p; }, op);
}

void BindPolyLogic(PolyClass& cls) {
  const auto op = nb::is_operator();
  cls.def("__and__", Forward<PolyOrBool>([](const Poly& p, const auto& x) { return p & x; }), op)
      .def("__rand__", [](const Poly& p, StrictBool b) { return b.value & p; }, op)
      .def("__iand__", InPlace<PolyOrBool>([](Poly& p, const auto& x) { p &= x; }), op)
      .def("__or__", Forward<PolyOrBool>([](const Poly& p, const auto& x) { return p | x; }), op)
      .def("__ror__", [](const Poly& p, StrictBool b) { return b.value | p; }, op)
      .def("__ior__", InPlace<PolyOrBool>([](Poly& p, const auto& x) { p |= x; }), op)
      .def("__xor__", Forward<PolyOrBool>([](const Poly& p, const auto& x) { return p ^ x; }), op)
      .def("__rxor__", [](const Poly& p, StrictBool b) { return b.value ^ p; }, op)
      .def("__ixor__", InPlace<PolyOrBool>([](Poly& p, const auto& x) { p ^= x; }), op)
      .def("__invert__", [](const Poly& p) { return p ^ true; }, op);
}

}  // namespace libtavo::detail
