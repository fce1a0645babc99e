#include "support/time.hpp"

#include <fmt/format.h>

#include <limits>

namespace support {
namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the ends of the four-digit years.
constexpr std::int64_t kFirstUnixSecond = -62'167'219'200;
constexpr std::int64_t kLastUnixSecond = 253'402'300'799;
constexpr int kMaxFractionDigits = 9;

std::optional<std::string> format_whole(std::int64_t unix_seconds, std::string_view fraction) {
  if (unix_seconds < kFirstUnixSecond || unix_seconds > kLastUnixSecond) {
    return std::nullopt;
  }
  const auto time = std::chrono::sys_seconds{seconds{unix_seconds}};
  const auto day = std::chrono::floor<days>(time);
  const std::chrono::year_month_day date{day};
  const int year = static_cast<int>(date.year());
  const std::chrono::hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", year,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     fraction);
}

struct Parsed {
  std::int64_t unix_seconds;
  std::int64_t nanoseconds;  // 0 to 999'999'999
};

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Reads exactly `count` decimal digits.
  bool number(std::size_t count, int& out) {
    if (text_.size() - pos_ < count) {
      return false;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') {
        return false;
      }
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }

  bool literal(char expected) {
    if (pos_ < text_.size() && text_[pos_] == expected) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool one_of(char a, char b) { return literal(a) || literal(b); }

  bool digit(int& out) {
    if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      out = text_[pos_++] - '0';
      return true;
    }
    return false;
  }

  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::expected<Parsed, std::string> parse(std::string_view text) {
  const auto malformed = [] { return std::unexpected(std::string("malformed RFC 3339 time")); };
  Cursor in(text);
  int year, month, day, hour, minute, second;
  if (!in.number(4, year) || !in.literal('-') || !in.number(2, month) || !in.literal('-') ||
      !in.number(2, day) || !in.one_of('T', 't') || !in.number(2, hour) || !in.literal(':') ||
      !in.number(2, minute) || !in.literal(':') || !in.number(2, second)) {
    return malformed();
  }
  std::int64_t nanoseconds = 0;
  if (in.literal('.')) {
    int digit;
    int digits = 0;
    while (in.digit(digit)) {
      if (digits < kMaxFractionDigits) {
        nanoseconds = nanoseconds * 10 + digit;
      }
      ++digits;
    }
    if (digits == 0) {
      return malformed();
    }
    for (; digits < kMaxFractionDigits; ++digits) {
      nanoseconds *= 10;
    }
  }
  int offset_minutes = 0;
  if (!in.one_of('Z', 'z')) {
    int sign;
    if (in.literal('+')) {
      sign = 1;
    } else if (in.literal('-')) {
      sign = -1;
    } else {
      return malformed();
    }
    int offset_hour, offset_minute;
    if (!in.number(2, offset_hour) || !in.literal(':') || !in.number(2, offset_minute)) {
      return malformed();
    }
    if (offset_hour > 23 || offset_minute > 59) {
      return std::unexpected(std::string("time zone offset out of range"));
    }
    offset_minutes = sign * (offset_hour * 60 + offset_minute);
  }
  if (!in.at_end()) {
    return malformed();
  }

  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.month().ok()) {
    return std::unexpected(std::string("month out of range"));
  }
  if (!date.ok()) {
    return std::unexpected(std::string("day out of range"));
  }
  if (hour > 23) {
    return std::unexpected(std::string("hour out of range"));
  }
  if (minute > 59) {
    return std::unexpected(std::string("minute out of range"));
  }
  if (second > 59) {
    return std::unexpected(std::string("second out of range"));
  }
  const std::int64_t day_number = sys_days{date}.time_since_epoch().count();
  const std::int64_t local = day_number * 86400 + hour * 3600 + minute * 60 + second;
  // "+02:00" means the clock reads two hours ahead of UTC.
  return Parsed{local - std::int64_t{offset_minutes} * 60, nanoseconds};
}

}  // namespace

std::optional<std::string> format_rfc3339(std::chrono::sys_seconds time) {
  return format_whole(time.time_since_epoch().count(), "");
}

std::optional<std::string> format_rfc3339_unix(std::int64_t unix_seconds) {
  return format_whole(unix_seconds, "");
}

std::optional<std::string> format_rfc3339_precise(NanoTime time, int max_digits) {
  if (max_digits < 1) {
    max_digits = 1;
  } else if (max_digits > kMaxFractionDigits) {
    max_digits = kMaxFractionDigits;
  }
  const auto whole = std::chrono::floor<seconds>(time);
  std::int64_t nanoseconds = (time - whole).count();
  for (int drop = kMaxFractionDigits - max_digits; drop > 0; --drop) {
    nanoseconds /= 10;
  }
  int digits = max_digits;
  while (digits > 0 && nanoseconds % 10 == 0) {
    nanoseconds /= 10;
    --digits;
  }
  std::string fraction;
  if (digits > 0) {
    fraction = fmt::format(".{:0{}}", nanoseconds, digits);
  }
  return format_whole(whole.time_since_epoch().count(), fraction);
}

std::expected<NanoTime, std::string> parse_rfc3339(std::string_view text) {
  const auto parsed = parse(text);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (parsed->unix_seconds >= kMaxSeconds || parsed->unix_seconds <= -kMaxSeconds) {
    return std::unexpected(std::string("time out of range"));
  }
  return NanoTime{seconds{parsed->unix_seconds} + std::chrono::nanoseconds{parsed->nanoseconds}};
}

std::expected<std::int64_t, std::string> parse_rfc3339_unix(std::string_view text) {
  const auto parsed = parse(text);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  return parsed->unix_seconds;
}

}  // namespace support
