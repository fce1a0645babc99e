// RFC 3339 time texts in UTC ("2026-12-14T08:45:09Z"), written and read without looking at
// the process time zone. Pure functions; safe from any thread. Leap seconds (":60") are not
// representable by the system clock and are rejected.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace support {

using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "YYYY-MM-DDTHH:MM:SSZ", the time rounded down to the second. Nothing when the year falls
// outside 0000-9999.
[[nodiscard]] std::optional<std::string> format_rfc3339(std::chrono::sys_seconds time);
[[nodiscard]] std::optional<std::string> format_rfc3339_unix(std::int64_t unix_seconds);

// As format_rfc3339, with "." and the sub-second digits before the "Z" when the sub-second
// part is not zero: at most `max_digits` digits (1-9, cut, not rounded), trailing zeros
// removed. "2026-12-14T08:45:09.12Z", or "2026-12-14T08:45:09Z" on a whole second.
[[nodiscard]] std::optional<std::string> format_rfc3339_precise(NanoTime time, int max_digits = 9);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t" and "z" may be lower case.
// Digits of the fraction past the ninth are read and dropped. Impossible dates and times
// (month 13, February 30, hour 24, offset +24:00) are errors, and so is a time outside what
// NanoTime holds (years 1678-2261 are safe).
[[nodiscard]] std::expected<NanoTime, std::string> parse_rfc3339(std::string_view text);
// The same text as whole Unix seconds (rounded down), for any year 0000-9999.
[[nodiscard]] std::expected<std::int64_t, std::string> parse_rfc3339_unix(std::string_view text);

}  // namespace support
