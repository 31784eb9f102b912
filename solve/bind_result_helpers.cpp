// The timedelta conversion of the result classes.
#include "solve/duration.hpp"
#include "solve/result_binding.hpp"

#include <datetime.h>

namespace nb = nanobind;

namespace libtavo {

namespace {

nb::object MakeTimedelta(const TimedeltaParts& parts) {
  // Kept for the life of the module once imported.
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();
  }
  PyObject* delta = PyDelta_FromDSU(parts.days, parts.seconds, parts.microseconds);
  if (!delta) throw nb::python_error();
  return nb::steal(delta);
}

}  // namespace

nb::object MillisecondsToTimedelta(double ms) {
  // timedelta.max in milliseconds rounds up to exactly 10^9 days in a double: a setting stored from
  // timedelta.max reads back as timedelta.max.
  constexpr double kRoundedMax = 1e9 * 86400000.0;
  return MakeTimedelta(ms == kRoundedMax ? TimedeltaParts{999999999, 86399, 999999} : TimedeltaFromMilliseconds(ms));
}

nb::object SecondsToTimedelta(double s) { return MakeTimedelta(TimedeltaFromSeconds(s)); }

}  // namespace libtavo
