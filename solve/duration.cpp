/*
 * Converts between floating durations and Python timedelta parts and prints those parts as Python
 * does. WholeDays splits off whole days and checks the range; the remaining seconds and
 * microseconds are truncated toward zero. Normalised then carries any negative or oversized part
 * upward with floor division, as timedelta does. Totals go through a 128-bit microsecond count so
 * that timedelta's extremes neither overflow nor lose digits.
 */
#include "solve/duration.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <stdexcept>

namespace libtavo {
namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr std::int64_t kMaxDays = 999999999;

// Floor division with a remainder of the divisor's sign, as Python's divmod.
void FloorDivMod(std::int64_t value, std::int64_t divisor, std::int64_t& quotient, std::int64_t& remainder) {
  // C++ truncates toward zero, so -1 / 1000000 gives quotient 0 and remainder -1. The fix-up below
  // turns these into -1 and 999999.
  quotient = value / divisor;
  remainder = value % divisor;
  if (remainder < 0) {
    remainder += divisor;
    --quotient;
  }
}

__int128 Microseconds(const TimedeltaParts& t) noexcept {
  // At |days| near 999999999 the microsecond count is about 8.64e19, which is beyond int64.
  return (static_cast<__int128>(t.days) * 86400 + t.seconds) * 1000000 + t.microseconds;
}

// The whole days of `count` units, `per_day` to a day; a NaN, an infinity or more days than a
// timedelta holds throws.
std::int32_t WholeDays(double count, double per_day) {
  if (std::isnan(count)) throw std::domain_error("cannot convert float NaN to integer");
  if (std::isinf(count)) throw std::overflow_error("cannot convert float infinity to integer");
  // The day count is checked as a double, because casting a value beyond int32 would be undefined.
  const double day_count = std::trunc(count / per_day);
  if (std::fabs(day_count) > static_cast<double>(kMaxDays))
    throw std::overflow_error(fmt::format("days={:.0f}; must have magnitude <= {}", day_count, kMaxDays));
  return static_cast<std::int32_t>(day_count);
}

// Days, seconds and microseconds, each in any range, normalised like timedelta.
TimedeltaParts Normalised(std::int64_t d, std::int64_t s, std::int64_t us) {
  std::int64_t carry = 0;
  // Microseconds carry into seconds, and seconds into days. For example (0, -1, -500) becomes us
  // 999500 with s -2, then s 86398 with d -1.
  FloorDivMod(us, 1000000, carry, us);
  s += carry;
  FloorDivMod(s, 86400, carry, s);
  d += carry;
  // The carry can push days past the limit even after WholeDays accepted them.
  if (std::llabs(d) > kMaxDays) throw std::overflow_error(fmt::format("days={}; must have magnitude <= {}", d, kMaxDays));
  return {static_cast<std::int32_t>(d), static_cast<std::int32_t>(s), static_cast<std::int32_t>(us)};
}

}  // namespace

double TimedeltaSeconds(const TimedeltaParts& t) noexcept { return static_cast<double>(Microseconds(t)) / 1e6; }

std::int64_t TimedeltaWholeUnits(const TimedeltaParts& t, std::int64_t unit) noexcept {
  // The 128-bit division truncates toward zero, so -1500 microseconds in units of 1000 gives -1.
  return static_cast<std::int64_t>(Microseconds(t) / unit);
}

TimedeltaParts TimedeltaFromMilliseconds(double ms) {
  const std::int32_t days = WholeDays(ms, kMsPerDay);
  const double rest = ms - days * kMsPerDay;
  const auto seconds = static_cast<std::int32_t>(rest / 1000.0);
  const double rest2 = rest - seconds * 1000.0;
  // For -1.5 ms: days 0, seconds 0, microseconds -1500. Normalised turns this into (-1, 86399,
  // 998500).
  const auto microseconds = static_cast<std::int32_t>(rest2 * 1000.0);
  return Normalised(days, seconds, microseconds);
}

TimedeltaParts TimedeltaFromSeconds(double s) {
  const std::int32_t days = WholeDays(s, 86400.0);
  const double rest = s - days * 86400.0;
  const auto seconds = static_cast<std::int32_t>(rest);
  // For 90061.25 s: days 1, rest 3661.25, seconds 3661, microseconds 250000.
  const auto microseconds = static_cast<std::int32_t>((rest - seconds) * 1000000.0);
  return Normalised(days, seconds, microseconds);
}

std::string TimedeltaRepr(const TimedeltaParts& t) {
  fmt::memory_buffer out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "datetime.timedelta(");
  const char* separator = "";
  for (const auto& [name, value] : {std::pair{"days", t.days}, {"seconds", t.seconds}, {"microseconds", t.microseconds}}) {
    if (value == 0) continue;
    fmt::format_to(it, "{}{}={}", separator, name, value);
    separator = ", ";
  }
  // The separator is still empty only when every part was zero, which prints
  // "datetime.timedelta(0)".
  if (*separator == '\0') out.push_back('0');
  out.push_back(')');
  return fmt::to_string(out);
}

std::string TimedeltaStr(const TimedeltaParts& t) {
  std::string text;
  // Only |days| == 1 drops the plural "s".
  if (t.days != 0) text = fmt::format("{} day{}, ", t.days, std::abs(t.days) != 1 ? "s" : "");
  // The seconds part is always 0..86399, so 3661 prints as 1:01:01.
  text += fmt::format("{}:{:02}:{:02}", t.seconds / 3600, t.seconds / 60 % 60, t.seconds % 60);
  if (t.microseconds != 0) text += fmt::format(".{:06}", t.microseconds);
  return text;
}

}  // namespace libtavo
