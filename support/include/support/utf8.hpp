// UTF-8 checks and conversions. Pure functions; safe from any thread.
// Validation follows RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace support::utf8 {

// True when `text` is well-formed UTF-8.
[[nodiscard]] bool is_valid(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a
// character. `text` must be valid UTF-8.
[[nodiscard]] std::string_view cut(std::string_view text, std::size_t max_bytes);

// `text` with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string replace_invalid(std::string_view text);

// `text` without the characters of Unicode's White_Space property at both ends. Any input is
// safe: an ill-formed sequence is never white space and stops the trimming.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
// The same at one end only.
[[nodiscard]] std::string_view trim_white_space_start(std::string_view text);
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text);

// True when `text` holds a character of Unicode's White_Space property; ill-formed sequences
// are never white space.
[[nodiscard]] bool contains_white_space(std::string_view text);

// The first `count` characters of `text` (all of it when shorter). `text` must be valid UTF-8.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count);

// `text` in lower case by Unicode's full, language-independent mappings (one character may
// become several: U+0130 becomes "i" and a combining dot), with capital sigma written final
// where it ends a word. Ill-formed sequences become U+FFFD, so the result is always valid.
// Text without bytes above 0x7F takes a fast path.
[[nodiscard]] std::string to_lower(std::string_view text);

// UTF-8 to UTF-16 and back; an ill-formed input gives an error text.
[[nodiscard]] std::expected<std::u16string, std::string> to_utf16(std::string_view text);
[[nodiscard]] std::expected<std::string, std::string> from_utf16(std::u16string_view text);

// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
[[nodiscard]] std::string from_utf16_lossy(std::u16string_view text);

}  // namespace support::utf8
