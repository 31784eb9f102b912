// The timedelta conversion of the result classes.
#include "solve/duration.hpp"
#include "solve/result_binding.hpp"

#include <datetime.h>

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

}  // namespace libtavo
