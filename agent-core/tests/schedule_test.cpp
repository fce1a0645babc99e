/*
 * Checks next_run, which finds the next moment a cadence falls due, and the JSON form of a
 * cadence. Times are Unix seconds in UTC, with the zone given as an offset in seconds, positive to
 * the east. Hand-worked cases come first, then extreme arguments checked only against bounds, then
 * 10000 generated cases compared with a Python script's answers. The JSON test covers the exact
 * text written, the variations accepted and the inputs refused.
 */
#include "agent_core/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/built_path.hpp"
#include "testing/temp_folder.hpp"

namespace {

using agent_core::schedule::Cadence;
using agent_core::schedule::next_run;
using Daily = Cadence::Daily;
using Weekdays = Cadence::Weekdays;
using EveryHours = Cadence::EveryHours;
using Once = Cadence::Once;

constexpr std::int64_t kMonday = 1797206400;  // 2026-12-14T00:00:00Z, a Monday
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Both now and expected are UTC; only the cadence's hour and minute are local.
struct NextRunCase {
  const char* name;
  Cadence cadence;
  std::int64_t now;
  std::int64_t offset;
  std::int64_t expected;
};

TEST(NextRun, FollowsTheRuleForEveryKind) {
  const std::int64_t friday = kMonday + 4 * kDay;
  const std::int64_t next_monday = kMonday + 7 * kDay;
  // Local time is now + offset, and the result is converted back. In the eastern case past
  // midnight, Monday 23:30 UTC is already Tuesday 01:30 local, so 07:00 local is Tuesday 05:00
  // UTC. With the largest offset, moment 0 is 15:30:07 local, and 07:00 is 55793 seconds away.
  // Results below 0 become 0 and those past the signed range become kMax. A once cadence ignores
  // both now and offset, even when its moment has passed.
  const NextRunCase cases[] = {
      {"daily at the very moment: tomorrow", {Daily{7, 0}}, kMonday + 7 * kHour, 0,
       kMonday + kDay + 7 * kHour},
      {"daily a second before: today", {Daily{7, 0}}, kMonday + 7 * kHour - 1, 0,
       kMonday + 7 * kHour},
      {"daily out of range is 23:59", {Daily{30, 99}}, kMonday, 0,
       kMonday + 23 * kHour + 59 * 60},
      {"weekdays from Friday after the time", {Weekdays{9, 0}}, friday + 10 * kHour, 0,
       next_monday + 9 * kHour},
      {"weekdays from Saturday midnight", {Weekdays{9, 0}}, friday + kDay, 0,
       next_monday + 9 * kHour},
      {"weekdays from late Sunday", {Weekdays{9, 0}}, friday + 3 * kDay - 1, 0,
       next_monday + 9 * kHour},
      {"weekdays from Monday before the time", {Weekdays{9, 0}}, kMonday + 8 * kHour, 0,
       kMonday + 9 * kHour},
      {"two hours east", {Daily{7, 0}}, kMonday, 7200, kMonday + 5 * kHour},
      {"five hours west", {Daily{7, 0}}, kMonday, -18000, kMonday + 12 * kHour},
      {"east, already the next local date", {Daily{7, 0}}, kMonday + 23 * kHour + 1800, 7200,
       kMonday + kDay + 5 * kHour},
      {"every 0 hours is every hour", {EveryHours{0}}, kMonday, 0, kMonday + kHour},
      {"every 24 hours", {EveryHours{24}}, kMonday, 0, kMonday + kDay},
      {"once in the past", {Once{5}}, kMonday, 3600, 5},
      {"before 1970 clamps at 0", {Daily{7, 0}}, -10 * kDay, 0, 0},
      {"just before 1970, next run after it", {Daily{0, 0}}, -1, 0, 0},
      {"once beyond the signed range", {Once{std::numeric_limits<std::uint64_t>::max()}}, 0, 0,
       kMax},
      {"every hours at the limit", {EveryHours{255}}, kMax - 10, 0, kMax},
      {"daily at the limit", {Daily{7, 0}}, kMax, 0, kMax},
      {"daily with the largest offset", {Daily{7, 0}}, 0, kMax, 55793},
      {"daily at the bottom", {Weekdays{7, 0}}, kMin, kMin, 0},
      {"offset above now at the top", {Weekdays{7, 0}}, kMax, kMin, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_run(c.cadence, c.now, c.offset), c.expected) << c.name;
  }
}

TEST(NextRun, StaysStrictlyAheadAndWithinItsBoundAtAnyArguments) {
  // Pairs every edge with every other, so now + offset leaves the signed range in both directions.
  const std::int64_t edges[] = {kMin, kMin + 1, -kDay, -1, 0, 1, kDay, kMax - 1, kMax};
  for (const std::int64_t now : edges) {
    for (const std::int64_t offset : edges) {
      const std::int64_t daily = next_run({Daily{23, 59}}, now, offset);
      const std::int64_t weekdays = next_run({Weekdays{0, 0}}, now, offset);
      // A daily run is at most one day away. A weekday run can be three: from Friday 00:00
      // exactly, the next 00:00 on a weekday is Monday's.
      for (const auto& [result, bound] : {std::pair{daily, kDay}, std::pair{weekdays, 3 * kDay}}) {
        EXPECT_GE(result, 0);
        // Away from the clamp at 0 and the saturation, a run lies after now, within its bound.
        if (result > 0 && result < kMax) {
          EXPECT_GT(result, now) << now << " " << offset;
          // The wider type keeps the subtraction itself from overflowing when now is near kMin.
          EXPECT_LE(static_cast<__int128>(result) - now, bound) << now << " " << offset;
        }
      }
    }
  }
}

// Python's datetime in a fixed-offset zone computes the same runs by calendar arithmetic.
TEST(NextRun, AgreesWithPythonDatetimeOnRandomCases) {
#ifdef _WIN32
  GTEST_SKIP() << "Python runs outside the Windows prefix only";
#else
  // The seed is fixed, though the distributions may turn the same numbers into different cases
  // under another standard library.
  std::mt19937_64 random(20261214);
  // Years 1902 to 2200, offsets within a day either way, hours and minutes over their range.
  std::uniform_int_distribution<std::int64_t> nows(-2145916800, 7258118400);
  std::uniform_int_distribution<std::int64_t> offsets(-86399, 86399);
  // Covers the whole range of the 8-bit fields, so hours above 23 and minutes above 59 are tested
  // as well.
  std::uniform_int_distribution<int> byte(0, 255);
  // Four equal outcomes: below 2 is half the cases, non-zero three quarters, zero one quarter.
  std::uniform_int_distribution<int> coin(0, 3);
  struct Case {
    bool weekdays;
    int hour;
    int minute;
    std::int64_t now;
    std::int64_t offset;
  };
  std::vector<Case> cases;
  const ::testing::TempFolder folder("kelto-next-run-");
  const auto input = folder / "cases.txt";
  {
    std::ofstream out(input);
    for (int i = 0; i < 10000; ++i) {
      // Braces evaluate their items left to right, so the order of the draws is fixed.
      Case c{coin(random) < 2, byte(random), byte(random), nows(random), offsets(random)};
      // Mostly real times of day and whole-minute offsets, as zones have them.
      if (coin(random) != 0) {
        c.hour %= 24;
        c.minute %= 60;
        // Rounds toward zero to a quarter of an hour: 5000 becomes 4500 and -5000 becomes -4500.
        c.offset = c.offset / 900 * 900;
      }
      // Some moments exactly at a run time.
      if (coin(random) == 0) {
        // Midnight plus the local time minus the offset is that local time in UTC: 07:00 with
        // offset 7200 gives 05:00. Since a run must lie strictly after now, such a moment has to
        // yield a later day.
        c.now = (c.now / kDay) * kDay + (c.hour % 24) * kHour + (c.minute % 60) * 60 - c.offset;
      }
      // The list keeps the order of the file, because answers are matched to cases by position
      // alone.
      cases.push_back(c);
      out << (c.weekdays ? "weekdays" : "daily") << ' ' << c.hour << ' ' << c.minute << ' '
          << c.now << ' ' << c.offset << '\n';
    }
  }
  const std::string command = "/usr/bin/python3 " +
                              (testing::built_path(KELTO_TEST_DIR) / "next_run_reference.py").string() +
                              " " + input.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, got);
  }
  // A failed script stops the test here, before its partial output is taken for answers.
  ASSERT_EQ(::pclose(pipe), 0);

  std::istringstream lines(output);
  for (const Case& c : cases) {
    std::int64_t expected = 0;
    // Too few answers end the test instead of comparing against a stale number.
    ASSERT_TRUE(lines >> expected);
    // The casts lose nothing, as the values were drawn from 0 to 255.
    const auto hour = static_cast<std::uint8_t>(c.hour);
    const auto minute = static_cast<std::uint8_t>(c.minute);
    const Cadence cadence = c.weekdays ? Cadence{Weekdays{hour, minute}} : Cadence{Daily{hour, minute}};
    // ASSERT stops at the first mismatch, so one wrong rule does not print thousands of failures.
    ASSERT_EQ(next_run(cadence, c.now, c.offset), expected)
        << (c.weekdays ? "weekdays " : "daily ") << c.hour << ":" << c.minute << " now " << c.now
        << " offset " << c.offset;
  }
#endif
}

TEST(CadenceJson, ReadsWhatItWritesAndRefusesAnythingElse) {
  // The text is compared byte for byte, with kind first and no spaces, and is then read back to an
  // equal cadence.
  const std::pair<Cadence, const char*> written[] = {
      {{Once{1797206400}}, R"({"kind":"once","at_unix":1797206400})"},
      {{Daily{7, 0}}, R"({"kind":"daily","hour":7,"minute":0})"},
      {{Weekdays{9, 30}}, R"({"kind":"weekdays","hour":9,"minute":30})"},
      {{EveryHours{4}}, R"({"kind":"every_hours","hours":4})"},
      {{Once{std::numeric_limits<std::uint64_t>::max()}},
       R"({"kind":"once","at_unix":18446744073709551615})"},
  };
  for (const auto& [cadence, text] : written) {
    EXPECT_EQ(cadence.to_json_text(), text);
    const auto read = Cadence::parse(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, cadence) << text;
  }

  // Reading is looser than writing: members may come in any order, and those the kind does not use
  // are ignored even with a wrong type. Hour 255 is accepted because parsing checks only that the
  // number fits 8 bits; next_run is what limits it to 23.
  const std::pair<const char*, Cadence> readable[] = {
      {R"({"hour": 9, "minute": 30, "kind": "weekdays"})", {Weekdays{9, 30}}},
      {R"({"kind": "every_hours", "hours": 4, "note": "x"})", {EveryHours{4}}},
      {R"({"kind": "daily", "hour": 255, "minute": 0, "hours": "x", "at_unix": -1})",
       {Daily{255, 0}}},
  };
  for (const auto& [text, cadence] : readable) {
    const auto read = Cadence::parse(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, cadence) << text;
  }

  // Kinds are case-sensitive, and a member the kind needs must be present once, as an integer
  // within its type. So 9.0 and "9" fail, 256 is one too many for 8 bits, and 18446744073709551616
  // is one too many for 64.
  const char* unreadable[] = {
      R"({"kind": "Daily", "hour": 7, "minute": 0})",
      R"({"kind": "hourly", "hours": 1})",
      R"({"hour": 7, "minute": 0})",
      R"({"kind": "daily", "hour": 7})",
      R"({"kind": "daily", "hour": 256, "minute": 0})",
      R"({"kind": "daily", "hour": 9.0, "minute": 0})",
      R"({"kind": "daily", "hour": "9", "minute": 0})",
      R"({"kind": "daily", "hour": null, "minute": 0})",
      R"({"kind": "once", "at_unix": -1})",
      R"({"kind": "once", "at_unix": 18446744073709551616})",
      R"({"kind": "every_hours", "hours": 1, "hours": 2})",
      R"({"kind": 3})",
      R"(["daily", 7, 0])",
      R"(null)",
  };
  for (const char* text : unreadable) {
    EXPECT_FALSE(Cadence::parse(text)) << text;
  }
  // The messages are compared in full, so rewording one, or adding a kind to the list, means
  // changing this test.
  EXPECT_EQ(Cadence::parse(R"({"kind": "Daily"})").error(),
            "unknown variant `Daily`, expected one of `once`, `daily`, `weekdays`, `every_hours`");
  EXPECT_EQ(Cadence::parse(R"({"kind": "daily", "hour": 7})").error(), "missing field `minute`");
  EXPECT_EQ(Cadence::parse(R"({"kind": "daily", "hour": 256, "minute": 0})").error(),
            "invalid value: integer `256`, expected u8");
}

}  // namespace
