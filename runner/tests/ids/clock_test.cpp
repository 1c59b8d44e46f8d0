#include "clock/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace clock_ = corvane::clock;

namespace {

TEST(Clock, WritesWholeSeconds) {
  struct Case {
    std::int64_t seconds;
    std::optional<std::string> text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.000Z"},
      {-86'400, "1969-12-31T00:00:00.000Z"},
      {-86'401, "1969-12-30T23:59:59.000Z"},
      {951'782'400, "2000-02-29T00:00:00.000Z"},
      {951'868'800, "2000-03-01T00:00:00.000Z"},
      {4'107'542'400, "2100-03-01T00:00:00.000Z"}, // 2100 has no leap day
      {1'709'164'800, "2024-02-29T00:00:00.000Z"},
      {-62'135'596'800, "0001-01-01T00:00:00.000Z"},
      {-62'135'596'801, "0000-12-31T23:59:59.000Z"},
      {-62'324'985'600, "-005-01-01T00:00:00.000Z"},
      {-30'610'224'000, "1000-01-01T00:00:00.000Z"},
      {-12'219'292'800, "1582-10-15T00:00:00.000Z"},
      {253'402'300'799, "9999-12-31T23:59:59.000Z"},
      {253'402'300'800, std::nullopt},
      {-377'705'116'800, "-9999-01-01T00:00:00.000Z"},
      {-377'705'116'801, std::nullopt},
      {INT64_MAX, std::nullopt},
      {INT64_MIN, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(clock_::at_unix_seconds(c.seconds), c.text);
  }
}

TEST(Clock, TruncatesMilliseconds) {
  EXPECT_EQ(clock_::format(0, 999'999'999), "1970-01-01T00:00:00.999Z");
  EXPECT_EQ(clock_::format(-1, 500'000'000), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(clock_::format(0, 1'999'999), "1970-01-01T00:00:00.001Z");
  EXPECT_EQ(clock_::format(0, 4'000'000'000u), "1970-01-01T00:00:00.999Z");
  // Past the checked range the form still holds, with a wider year.
  EXPECT_EQ(clock_::format(253'402'300'800, 0), "10000-01-01T00:00:00.000Z");
}

TEST(Clock, NowIsTheCurrentTime) {
  using namespace std::chrono;
  const auto before = floor<seconds>(system_clock::now()).time_since_epoch().count();
  const std::string stamp = clock_::now();
  const auto after = floor<seconds>(system_clock::now()).time_since_epoch().count();
  ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << stamp;
  // Equal to one of the seconds read around it, milliseconds aside.
  const std::string second = stamp.substr(0, 19);
  EXPECT_TRUE(second == clock_::at_unix_seconds(before)->substr(0, 19) ||
              second == clock_::at_unix_seconds(after)->substr(0, 19))
      << stamp;
}

} // namespace
