// Duration arguments given as datetime.timedelta, read without 64-bit overflow (the microseconds of
// timedelta.max do not fit 64 bits).
#pragma once

#include "solve/duration.hpp"

#include <nanobind/nanobind.h>

#include <optional>

namespace libtavo {

// The parts of `o` when it is a datetime.timedelta (or subclass); nothing otherwise. Sets no Python
// error.
std::optional<TimedeltaParts> ReadTimedelta(nanobind::handle o) noexcept;

// A duration argument in seconds: a datetime.timedelta, or a float (or float subclass) of seconds.
// An int is refused. Handed back to Python as a timedelta.
struct TimedeltaArg {
  double seconds = 0.0;
};

}  // namespace libtavo

namespace nanobind::detail {

template <>
struct type_caster<libtavo::TimedeltaArg> {
  NB_TYPE_CASTER(libtavo::TimedeltaArg, const_name("datetime.timedelta"))
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept;
  static handle from_cpp(const libtavo::TimedeltaArg& value, rv_policy policy, cleanup_list* cleanup) noexcept;
};

}  // namespace nanobind::detail
