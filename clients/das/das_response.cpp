/*
 * Splits a second count into timedelta-style days, seconds and microseconds, and joins such parts
 * back into seconds.
 */
#include "clients/das/das_response.hpp"

#include <cmath>
#include <stdexcept>

namespace libtavo {

DASDurationParts SplitDASSeconds(double seconds) {
  // timedelta's own limit on days.
  constexpr double kMaxDays = 999999999.0;
  // Every part is truncated toward zero, so all share the sign of the input: 90061.5 gives 1 day,
  // 3661 seconds and 500000 microseconds.
  const double days = std::trunc(seconds / 86400.0);
  // The negated comparison also rejects NaN, for which days is NaN.
  if (!(std::fabs(days) <= kMaxDays)) throw std::overflow_error(kDASTimeRange);
  DASDurationParts parts;
  const double rest = seconds - days * 86400.0;
  const double whole = std::trunc(rest);
  parts.days = static_cast<std::int64_t>(days);
  parts.seconds = static_cast<std::int64_t>(whole);
  parts.microseconds = static_cast<std::int64_t>(std::trunc((rest - whole) * 1e6));
  return parts;
}

double DASSecondsFromParts(std::int64_t days, std::int64_t seconds, std::int64_t microseconds) noexcept {
  return (static_cast<double>(days * 86400 + seconds) * 1e6 + static_cast<double>(microseconds)) / 1e6;
}

}  // namespace libtavo
