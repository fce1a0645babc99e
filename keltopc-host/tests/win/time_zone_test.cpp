// The UTC offset that the schedule runner asks the system for, through the same port as the
// host. Wine takes a process's time zone from the Unix TZ of that process (a Windows program
// cannot change it for itself or for a program it starts), so ctest runs this program with
// TZ=Europe/Berlin.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "keltopc_host/win/app.hpp"
#include "support/environment.hpp"

namespace {

using keltopc_host::win::app::windows_utc_offset;

// The offset that GetTimeZoneInformation gives for now, in seconds east of UTC.
std::int64_t offset_now_by_the_reading() {
  TIME_ZONE_INFORMATION zone{};
  const DWORD result = ::GetTimeZoneInformation(&zone);
  LONG bias = zone.Bias;
  if (result == TIME_ZONE_ID_STANDARD) {
    bias += zone.StandardBias;
  } else if (result == TIME_ZONE_ID_DAYLIGHT) {
    bias += zone.DaylightBias;
  }
  return -static_cast<std::int64_t>(bias) * 60;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Central European time: +01:00, and +02:00 from the last Sunday of March, 01:00 UTC, to the
// last Sunday of October, 01:00 UTC, the year's own dates in every year.
TEST(WindowsUtcOffsetTest, FollowsCentralEuropesDaylightSavingChangesOf2026) {
  if (support::environment_variable("TZ") != "Europe/Berlin") {
    GTEST_SKIP() << "needs TZ=Europe/Berlin in Wine's environment, as ctest runs it";
  }
  struct Case {
    std::int64_t at;
    std::int64_t expected;
  };
  const Case cases[] = {
      {1774745999, 3600},  // 2026-03-29 00:59:59 UTC, the last second of winter time
      {1774746000, 7200},  // 2026-03-29 01:00:00 UTC, summer time
      {1792889999, 7200},  // 2026-10-25 00:59:59 UTC, the last second of summer time
      {1792890000, 3600},  // 2026-10-25 01:00:00 UTC, winter time again
      {1767225600, 3600},  // 2026-01-01
      {1782864000, 7200},  // 2026-07-01
      {1616893199, 3600},  // 2021-03-28 00:59:59 UTC: another year's dates
      {1616893200, 7200}, {1635641999, 7200},  // 2021-10-31 00:59:59 UTC
      {1635642000, 3600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_utc_offset(c.at), c.expected) << c.at;
  }
}

// In whatever zone the program runs: the moment now converts to the offset that the zone's
// reading gives for now, and a moment no file time holds falls back to that offset.
TEST(WindowsUtcOffsetTest, NowAgreesWithTheZonesReading) {
  const std::int64_t before = offset_now_by_the_reading();
  const std::int64_t at_now = windows_utc_offset(unix_now());
  const std::int64_t beyond = windows_utc_offset(INT64_MAX / 2);
  const std::int64_t after = offset_now_by_the_reading();
  // A daylight-saving change between the readings would show as a difference between them.
  if (before == after) {
    EXPECT_EQ(at_now, before);
    EXPECT_EQ(beyond, before);
  }
}

}  // namespace
