#pragma once

// The one timestamp form of the runner: UTC "YYYY-MM-DDTHH:MM:SS.mmmZ".

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::clock {

// The current time; milliseconds truncated, never rounded up.
[[nodiscard]] std::string now();

// The time that many whole seconds after the Unix epoch, with ".000"
// milliseconds; none outside the years -9999 to 9999.
[[nodiscard]] std::optional<std::string> at_unix_seconds(std::int64_t seconds);

// The timestamp of seconds since the epoch plus nanoseconds past that second
// (nanoseconds of a second or more count as 999 milliseconds). Years below
// 1000 are zero-padded to four characters, a minus sign counting among them.
[[nodiscard]] std::string format(std::int64_t seconds, std::uint32_t nanos);

} // namespace corvane::clock
