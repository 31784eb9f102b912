/*
 * Converts duration arguments between Python and a double of seconds: a timedelta is read as its
 * day, second and microsecond parts, a float taken as it is.
 */
#include "module/timedelta_arg.hpp"

#include <nanobind/stl/chrono.h>

#include <exception>

namespace nb = nanobind;

namespace libtavo {

std::optional<TimedeltaParts> ReadTimedelta(nb::handle o) noexcept {
  int days = 0, seconds = 0, microseconds = 0;
  const int kind = nb::detail::unpack_timedelta(o.ptr(), &days, &seconds, &microseconds);
  if (kind < 0) PyErr_Clear();
  // A kind of zero means the object is not a timedelta; a negative kind means reading raised, and
  // that error is cleared.
  if (kind <= 0) return std::nullopt;
  return TimedeltaParts{days, seconds, microseconds};
}

}  // namespace libtavo

namespace nanobind::detail {

bool type_caster<libtavo::TimedeltaArg>::from_python(handle src, uint32_t, cleanup_list*) noexcept {
  if (const auto parts = libtavo::ReadTimedelta(src)) {
    value.seconds = libtavo::TimedeltaSeconds(*parts);
    return true;
  }
  if (!PyFloat_Check(src.ptr())) return false;
  value.seconds = PyFloat_AS_DOUBLE(src.ptr());
  return true;
}

handle type_caster<libtavo::TimedeltaArg>::from_cpp(const libtavo::TimedeltaArg& value, rv_policy,
                                                    cleanup_list* cleanup) noexcept {
  try {
    // Converted through milliseconds; a duration that a timedelta cannot hold throws, and is
    // raised in Python as OverflowError with an empty handle.
    const libtavo::TimedeltaParts parts = libtavo::TimedeltaFromMilliseconds(value.seconds * 1000.0);
    return pack_timedelta(parts.days, parts.seconds, parts.microseconds, cleanup);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
    return handle();
  }
}

}  // namespace nanobind::detail
