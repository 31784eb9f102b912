#include "core/poly/bind_poly_members.hpp"
#include "module/registrars.hpp"

namespace nb = nanobind;

namespace libtavo {

void BindPoly(nb::module_& m) {
  detail::PolyClass cls(m, "Poly");
  cls.attr("__array_priority__") = 10;
  detail::BindPolyArithmetic(cls);
  detail::BindPolyLogic(cls);
  // The second overloads of the operators, with a NumPy array operand, are appended by BindPolyArray,
  // after these scalar ones.
  detail::BindPolyConversions(cls);
  detail::BindPolyVariableAccessors(cls);
  detail::BindPolyEvaluation(cls);
  // The third overloads of __add__ and __radd__, building a model from a constraint, follow last.
}

}  // namespace libtavo
