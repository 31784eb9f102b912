// Poly operators with polynomials, numbers and booleans.
#include "core/poly/bind_poly_parts.hpp"
#include "core/poly/poly_binding.hpp"

namespace nb = nanobind;

namespace libtavo::detail {
namespace {

using Self = nb::pointer_and_handle<Poly>;
using SelfResult = nb::typed<nb::object, Poly>;

inline SelfResult Same(const Self& self) { return nb::borrow<SelfResult>(self.h); }

}  // namespace

void BindPolyArithmetic(PolyClass& cls) {
  cls.def(nb::init<>())
      .def("__init__", [](Poly* self, Number v) { new (self) Poly(v.value); })
      .def(
          "__add__", [](const Poly& p, PolyOrNumber x) { return x.poly ? p + *x.poly : p + x.number; },
          nb::is_operator())
      .def("__radd__", [](const Poly& p, Number k) { return p + k.value; }, nb::is_operator())
      .def(
          "__iadd__",
          [](Self self, PolyOrNumber x) {
            if (x.poly) {
              *self.p += *x.poly;
            } else {
              *self.p += x.number;
            }
            return Same(self);
          },
          nb::is_operator())
      .def(
          "__sub__", [](const Poly& p, PolyOrNumber x) { return x.poly ? p - *x.poly : p - x.number; },
          nb::is_operator())
      .def("__rsub__", [](const Poly& p, Number k) { return k.value - p; }, nb::is_operator())
      .def(
          "__isub__",
          [](Self self, PolyOrNumber x) {
            if (x.poly) {
              *self.p -= *x.poly;
            } else {
              *self.p += -x.number;
            }
            return Same(self);
          },
          nb::is_operator())
      .def(
          "__mul__", [](const Poly& p, PolyOrNumber x) { return x.poly ? p * *x.poly : p * x.number; },
          nb::is_operator())
      .def("__rmul__", [](const Poly& p, Number k) { return k.value * p; }, nb::is_operator())
      .def(
          "__imul__",
          [](Self self, PolyOrNumber x) {
            if (x.poly) {
              *self.p *= *x.poly;
            } else {
              *self.p *= x.number;
            }
            return Same(self);
          },
          nb::is_operator())
      .def("__truediv__", [](const Poly& p, Number k) { return p / k.value; }, nb::is_operator())
      // Divides in place and answers a new object equal to the result.
      .def(
          "__itruediv__",
          [](Poly& p, Number k) {
            p /= k.value;
            return Poly(p);
          },
          nb::is_operator())
      .def(
          "__eq__", [](const Poly& p, PolyOrNumber x) { return x.poly ? p == *x.poly : p.equals_number(x.number); },
          nb::is_operator())
      .def(
          "__ne__", [](const Poly& p, PolyOrNumber x) { return x.poly ? p != *x.poly : !p.equals_number(x.number); },
          nb::is_operator())
      .def("__pos__", [](const Poly& p) { return Poly(p); }, nb::is_operator())
      .def("__neg__", [](const Poly& p) { return -p; }, nb::is_operator());
}

void BindPolyLogic(PolyClass& cls) {
  cls.def(
         "__and__", [](const Poly& p, PolyOrBool x) { return x.poly ? p * *x.poly : p & x.value; },
         nb::is_operator())
      .def("__rand__", [](const Poly& p, StrictBool b) { return b.value & p; }, nb::is_operator())
      .def(
          "__iand__",
          [](Self self, PolyOrBool x) {
            if (x.poly) {
              *self.p *= *x.poly;
            } else {
              *self.p &= x.value;
            }
            return Same(self);
          },
          nb::is_operator())
      .def(
          "__or__", [](const Poly& p, PolyOrBool x) { return x.poly ? p | *x.poly : p | x.value; },
          nb::is_operator())
      .def("__ror__", [](const Poly& p, StrictBool b) { return b.value | p; }, nb::is_operator())
      .def(
          "__ior__",
          [](Self self, PolyOrBool x) {
            if (x.poly) {
              *self.p |= *x.poly;
            } else {
              *self.p |= x.value;
            }
            return Same(self);
          },
          nb::is_operator())
      .def(
          "__xor__", [](const Poly& p, PolyOrBool x) { return x.poly ? p ^ *x.poly : p ^ x.value; },
          nb::is_operator())
      .def("__rxor__", [](const Poly& p, StrictBool b) { return b.value ^ p; }, nb::is_operator())
      .def(
          "__ixor__",
          [](Self self, PolyOrBool x) {
            if (x.poly) {
              *self.p ^= *x.poly;
            } else {
              *self.p ^= x.value;
            }
            return Same(self);
          },
          nb::is_operator())
      .def("__invert__", [](const Poly& p) { return p ^ true; }, nb::is_operator());
}

}  // namespace libtavo::detail
