#include "clock/clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace corvane::clock {

namespace {

constexpr std::int64_t day_seconds = 86'400;
// The first second of the year -9999 and the last second of the year 9999.
constexpr std::int64_t earliest = -377'705'116'800;
constexpr std::int64_t latest = 253'402'300'799;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, counted in 400-year eras
// that start on March 1st so the leap day falls last.
Civil civil(std::int64_t days) noexcept {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146'097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

} // namespace

std::string format(std::int64_t seconds, std::uint32_t nanos) {
  std::int64_t days = seconds / day_seconds;
  std::int64_t of_day = seconds % day_seconds;
  if (of_day < 0) {
    days -= 1;
    of_day += day_seconds;
  }
  const Civil date = civil(days);
  const std::uint32_t millis = std::min<std::uint32_t>(nanos / 1'000'000, 999);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                     of_day / 3600, of_day / 60 % 60, of_day % 60, millis);
}

std::string now() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // Floored, so a clock set before 1970 still gives the second it lies in.
  const auto whole = floor<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - whole).count();
  return format(whole.count(), static_cast<std::uint32_t>(nanos));
}

std::optional<std::string> at_unix_seconds(std::int64_t seconds) {
  if (seconds < earliest || seconds > latest) {
    return std::nullopt;
  }
  return format(seconds, 0);
}

} // namespace corvane::clock
