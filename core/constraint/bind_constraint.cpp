#include "core/constraint/constraint_binding.hpp"
#include "module/registrars.hpp"

#include <stdexcept>

namespace libtavo {

void BindConstraint(nanobind::module_& m) {
  BindPenaltyFormulation(m);
  BindConstraintClass(m);
  BindConstraintListClass(m);
  BindConstraintFunctions(m);
}

void CheckSumStart(int start) {
  if (start != 0) throw std::invalid_argument("unsupported operand type(s) for +: 'int'");
}

}  // namespace libtavo

namespace nanobind::detail {

bool type_caster<libtavo::OptionalBounds>::from_python(handle src, uint32_t flags, cleanup_list*) noexcept {
  PyObject* seq = src.ptr();
  if (!PySequence_Check(seq)) return false;
  const Py_ssize_t n = PySequence_Size(seq);
  if (n != 2) {
    if (n < 0) PyErr_Clear();
    return false;
  }
  std::optional<double> bounds[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    object item = steal(PySequence_GetItem(seq, i));
    if (!item.is_valid()) {
      PyErr_Clear();
      return false;
    }
    if (item.is_none()) continue;
    make_caster<double> number;
    if (!number.from_python(item, flags, nullptr)) return false;
    bounds[i] = number.value;
  }
  value.lower = bounds[0];
  value.upper = bounds[1];
  return true;
}

}  // namespace nanobind::detail
