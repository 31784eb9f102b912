// Durations as Python's datetime.timedelta sees them: the parts a timedelta is made from (from
// milliseconds or seconds), the durations a timedelta's parts give, and its two text forms.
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
// The same from `s` seconds: days, whole seconds and microseconds, each truncated toward zero.
TimedeltaParts TimedeltaFromSeconds(double s);

// ((days × 86400 + seconds) × 10^6 + microseconds) / 10^6 seconds, the bracket counted exactly: the
// microseconds of timedelta's extremes (about ±8.64e19) do not fit 64 bits.
double TimedeltaSeconds(const TimedeltaParts& t) noexcept;
// The same count of microseconds divided by `unit` microseconds, truncated toward zero. For a unit
// of a millisecond or more (1000, 1000000) the quotient of every timedelta fits.
std::int64_t TimedeltaWholeUnits(const TimedeltaParts& t, std::int64_t unit) noexcept;

// repr(): "datetime.timedelta(days=1, seconds=3661, microseconds=1000)", zero parts left out,
// "datetime.timedelta(0)" for no time at all.
std::string TimedeltaRepr(const TimedeltaParts& t);
// str(): "1 day, 1:01:01.001000", "0:00:00.001500", "-1 day, 23:59:59".
std::string TimedeltaStr(const TimedeltaParts& t);

}  // namespace libtavo
