// The timedelta conversion and the printer calls shared by the result classes.
#include "solve/duration.hpp"
#include "solve/result_binding.hpp"

#include <datetime.h>

#include <stdexcept>

namespace nb = nanobind;

namespace libtavo {

nb::object MillisecondsToTimedelta(double ms) {
  const TimedeltaParts parts = TimedeltaFromMilliseconds(ms);
  // Kept for the life of the module once imported.
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
  }
  PyObject* delta = PyDelta_FromDSU(parts.days, parts.seconds, parts.microseconds);
  if (!delta) throw nb::python_error();
  return nb::steal(delta);
}

void PrettyPrinter::Text(std::string_view s) const { printer.attr("text")(nb::str(s.data(), s.size())); }

void PrettyPrinter::Breakable() const { printer.attr("breakable")(); }

void PrettyPrinter::EmptyBreakable() const { printer.attr("breakable")(""); }

nb::object PrettyPrinter::OpenGroup(std::string_view open, std::string_view close) const {
  nb::object group = printer.attr("group")(4, nb::str(open.data(), open.size()), nb::str(close.data(), close.size()));
  group.attr("__enter__")();
  return group;
}

void PrettyPrinter::CloseGroup(nb::handle group) { group.attr("__exit__")(nb::none(), nb::none(), nb::none()); }

}  // namespace libtavo

namespace nanobind::detail {

handle type_caster<libtavo::TimedeltaMs>::from_cpp(const libtavo::TimedeltaMs& value, rv_policy,
                                                   cleanup_list*) noexcept {
  try {
    return libtavo::MillisecondsToTimedelta(value.ms).release();
  } catch (python_error& e) {
    e.restore();
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return handle();
}

}  // namespace nanobind::detail
