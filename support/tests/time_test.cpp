/*
 * Tables of known instants and texts check conversion between time counts and RFC 3339 text in
 * both directions. Two widths of time run through the tests: whole Unix seconds, which reach from
 * year 0000 to 9999, and NanoTime, whose 64-bit nanoseconds cover a much shorter span. Formatting
 * answers with an optional text and parsing with a value or an error text. The last test joins the
 * two by parsing back what was formatted.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

namespace {

using namespace support;
using namespace std::chrono_literals;

// These two bounds suit the functions that take seconds. Passing either to at() would overflow,
// since about 6.2e10 seconds is 6.2e19 nanoseconds and a signed 64-bit count ends near 9.2e18.
constexpr std::int64_t kFirstUnixSecond = -62'167'219'200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastUnixSecond = 253'402'300'799;   // 9999-12-31T23:59:59Z

// The fraction counts forward from the second, also before 1970: at(-1, 500ms) is half a second
// before the epoch, written 23:59:59.5 and not 23:59:58.5.
NanoTime at(std::int64_t unix_seconds, std::chrono::nanoseconds fraction = 0ns) {
  return NanoTime{std::chrono::seconds{unix_seconds} + fraction};
}

TEST(Rfc3339, FormatsWholeSecondsInUtc) {
  struct Case {
    std::int64_t unix_seconds;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1797237909, "2026-12-14T08:45:09Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {951868800, "2000-03-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {kFirstUnixSecond, "0000-01-01T00:00:00Z"},
      {kLastUnixSecond, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_unix(c.unix_seconds), c.text);
    // The same instant goes in as a time point of whole seconds, which can hold the year 0000 and
    // 9999 rows where nanoseconds could not.
    EXPECT_EQ(format_rfc3339(std::chrono::sys_seconds{std::chrono::seconds{c.unix_seconds}}),
              c.text);
  }
  // One second past either bound needs a year that four digits cannot write, so there is no text.
  // The extremes of the integer type must give the same answer, without overflowing on the way to
  // it.
  EXPECT_EQ(format_rfc3339_unix(kFirstUnixSecond - 1), std::nullopt);
  EXPECT_EQ(format_rfc3339_unix(kLastUnixSecond + 1), std::nullopt);
  EXPECT_EQ(format_rfc3339_unix(std::numeric_limits<std::int64_t>::min()), std::nullopt);
  EXPECT_EQ(format_rfc3339_unix(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

TEST(Rfc3339, PreciseFormShowsOnlyTheNonZeroFraction) {
  struct Case {
    NanoTime time;
    int max_digits;
    std::string_view text;
  };
  // Digits past max_digits are cut and trailing zeros are then dropped: 120000000ns at 7 digits is
  // 1200000, shown as .12. When nothing is left, the point goes too, as with 99ns at 7 digits.
  // Rounding 999999999ns at 3 digits would carry into the next second, 08:45:10, so the cut also
  // keeps the whole seconds right.
  const Case cases[] = {
      {at(1797237909), 9, "2026-12-14T08:45:09Z"},
      {at(1797237909, 500ms), 9, "2026-12-14T08:45:09.5Z"},
      {at(1797237909, 123456789ns), 9, "2026-12-14T08:45:09.123456789Z"},
      {at(1797237909, 123456789ns), 7, "2026-12-14T08:45:09.1234567Z"},
      {at(1797237909, 120000000ns), 7, "2026-12-14T08:45:09.12Z"},
      {at(1797237909, 100ns), 7, "2026-12-14T08:45:09.0000001Z"},
      {at(1797237909, 99ns), 7, "2026-12-14T08:45:09Z"},  // cut, not rounded up
      {at(1797237909, 999999999ns), 3, "2026-12-14T08:45:09.999Z"},
      {at(-1, 500ms), 9, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_precise(c.time, c.max_digits), c.text) << c.text;
  }
}

TEST(Rfc3339, ParsesZoneFormsAndFractions) {
  struct Case {
    std::string_view text;
    NanoTime time;
  };
  // The offset is subtracted to reach UTC: 10:45:09+02:00 and 03:15:09-05:30 are both 08:45:09Z.
  // Digits after the ninth are read but cut, so .1234567899999 gives 123456789ns, where rounding
  // would give 123456790ns.
  const Case cases[] = {
      {"2026-12-14T08:45:09Z", at(1797237909)},
      {"2026-12-14t08:45:09z", at(1797237909)},
      {"2026-12-14T10:45:09+02:00", at(1797237909)},
      {"2026-12-14T03:15:09-05:30", at(1797237909)},
      {"2026-12-14T08:45:09-00:00", at(1797237909)},
      {"2026-01-01T00:30:00+01:00", at(1767223800)},  // the day before in UTC
      {"2024-02-29T23:59:59Z", at(1709251199)},
      {"2026-12-14T08:45:09.5Z", at(1797237909, 500ms)},
      {"2026-12-14T08:45:09.000000001Z", at(1797237909, 1ns)},
      {"2026-12-14T08:45:09.1234567899999Z", at(1797237909, 123456789ns)},
      {"1969-12-31T23:59:59.5Z", at(-1, 500ms)},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    // This must stop the test on failure, because the next line dereferences the result. The
    // message is evaluated only when the check fails, which is when error() may be read.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.time) << c.text;
  }
}

TEST(Rfc3339, RejectsImpossibleAndMalformedTimes) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A text of the right shape with an impossible value names the field at fault, while a wrong
  // shape gets one common message. Days are checked against month and year: 2026 is not a leap
  // year, and neither is 2100, being a century not divisible by 400. A leap second, :60, is
  // refused as well.
  const Case cases[] = {
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2026-02-30T00:00:00Z", "day out of range"},
      {"2026-02-29T00:00:00Z", "day out of range"},
      {"2100-02-29T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-01-00T00:00:00Z", "day out of range"},
      {"2026-12-14T24:00:00Z", "hour out of range"},
      {"2026-12-14T08:60:00Z", "minute out of range"},
      {"2026-12-14T23:59:60Z", "second out of range"},
      {"2026-12-14T08:45:09+24:00", "time zone offset out of range"},
      {"2026-12-14T08:45:09+02:60", "time zone offset out of range"},
      {"", "malformed RFC 3339 time"},
      {"2026-12-14", "malformed RFC 3339 time"},
      {"2026-12-14 08:45:09Z", "malformed RFC 3339 time"},
      {"2026-12-14T08:45:09", "malformed RFC 3339 time"},
      {"2026-12-14T08:45:09.Z", "malformed RFC 3339 time"},
      {"2026-12-14T8:45:09Z", "malformed RFC 3339 time"},
      {"2026-12-14T08:45:09+0200", "malformed RFC 3339 time"},
      {"2026-12-14T08:45:09+02", "malformed RFC 3339 time"},
      {"2026-12-14T08:45:09Z ", "malformed RFC 3339 time"},
      {" 2026-12-14T08:45:09Z", "malformed RFC 3339 time"},
      {"+2026-12-14T08:45:09Z", "malformed RFC 3339 time"},
      {"2026-12-14T08:45:09ZZ", "malformed RFC 3339 time"},
      {"2026-1a-14T08:45:09Z", "malformed RFC 3339 time"},
      {"2026-12-14T08:45:09,5Z", "malformed RFC 3339 time"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    // The seconds parser has to refuse the same texts, so a caller may pick either one without
    // changing what is accepted.
    EXPECT_FALSE(parse_rfc3339_unix(c.text).has_value()) << c.text;
  }
}

TEST(Rfc3339, UnixSecondsCoverEveryFourDigitYear) {
  EXPECT_EQ(parse_rfc3339_unix("0000-01-01T00:00:00Z"), kFirstUnixSecond);
  EXPECT_EQ(parse_rfc3339_unix("9999-12-31T23:59:59Z"), kLastUnixSecond);
  // An offset may carry the result outside the years that can be formatted. The parser still
  // returns it, though format_rfc3339_unix gives no text for that value.
  EXPECT_EQ(parse_rfc3339_unix("0000-01-01T00:00:00+01:00"), kFirstUnixSecond - 3600);
  // The fraction is dropped towards the past: 0.1 seconds before the epoch is second -1, where
  // truncation towards zero would give 0.
  EXPECT_EQ(parse_rfc3339_unix("1969-12-31T23:59:59.9Z"), -1);
  // Nanoseconds since 1970 in 64 bits end in 2262.
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z").error(), "time out of range");
  // The lower end of 64-bit nanoseconds lies in 1677, so this year is too early.
  EXPECT_EQ(parse_rfc3339("1000-01-01T00:00:00Z").error(), "time out of range");
}

TEST(Rfc3339, FormattedTextsParseBack) {
  // The casts give the list's elements one type, without which the braced list would not compile.
  for (const std::int64_t s : {kFirstUnixSecond, std::int64_t{-86401}, std::int64_t{0},
                               std::int64_t{1797237909}, kLastUnixSecond}) {
    const auto text = format_rfc3339_unix(s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(parse_rfc3339_unix(*text), s) << *text;
  }
  for (const auto t : {at(1797237909, 1ns), at(-1, 999999999ns), at(4102444800, 250ms)}) {
    // With no digit limit given, all nine digits must survive, or the time ending in 1ns would not
    // come back equal.
    const auto text = format_rfc3339_precise(t);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(parse_rfc3339(*text), t) << *text;
  }
}

}  // namespace
