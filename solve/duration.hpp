// Durations in milliseconds as Python's datetime.timedelta sees them: the parts the timedelta is
// made from and its two text forms.
#pragma once

#include <cstdint>
#include <string>

namespace libtavo {

// A timedelta's normalised parts: 0 <= seconds < 86400, 0 <= microseconds < 1000000, and
// |days| <= 999999999.
struct TimedeltaParts {
  std::int32_t days = 0;
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;
};

// Days, seconds and microseconds of `ms` milliseconds, each truncated toward zero, then normalised
// like timedelta (sub-microsecond parts are dropped). A NaN throws std::domain_error, an infinite
// duration or one beyond timedelta's range std::overflow_error, with Python's texts.
TimedeltaParts TimedeltaFromMilliseconds(double ms);

// repr(): "datetime.timedelta(days=1, seconds=3661, microseconds=1000)", zero parts left out,
// "datetime.timedelta(0)" for no time at all.
std::string TimedeltaRepr(const TimedeltaParts& t);
// str(): "1 day, 1:01:01.001000", "0:00:00.001500", "-1 day, 23:59:59".
std::string TimedeltaStr(const TimedeltaParts& t);

}  // namespace libtavo
