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

// Finds where to_lower(text) holds a lower-cased needle while reading the text as it is, which
// costs far less than lower-casing every text searched.
//
// Most ASCII characters are the lower case of ASCII characters only; "i" and "k" are not
// (U+0130 and U+212A KELVIN SIGN lower-case to them), and no character lower-cases to "A".."Z".
// Where the lower case of a text holds the needle, the text itself holds the needle's longest
// run of such characters, up to ASCII case, where the match is; a text without the run needs no
// lower-casing to rule it out. When the run is the whole needle, the text's matches up to ASCII
// case are its lower case's matches: the same ones, in the same order, on the same lines.
class LowerSearch {
 public:
  // `needle` is lower-cased text, as to_lower returns it.
  explicit LowerSearch(std::string_view needle);

  // Whether find_in finds the whole needle, not only a part of it.
  [[nodiscard]] bool whole() const { return whole_; }

  // False only when to_lower(text) cannot hold the needle.
  [[nodiscard]] bool may_match(std::string_view text) const;

  // The first position from `from` on where `text` holds the run up to ASCII case, or npos.
  // An empty run is found at `from`.
  [[nodiscard]] std::size_t find_in(std::string_view text, std::size_t from = 0) const;

 private:
  std::string run_;
  bool whole_ = false;
};

// UTF-8 to UTF-16 and back; an ill-formed input gives an error text.
[[nodiscard]] std::expected<std::u16string, std::string> to_utf16(std::string_view text);
[[nodiscard]] std::expected<std::string, std::string> from_utf16(std::u16string_view text);

// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
[[nodiscard]] std::string from_utf16_lossy(std::u16string_view text);

}  // namespace support::utf8
