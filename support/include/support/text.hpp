// Small helpers for text that several modules share. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace support {

// An ASCII letter; every other byte, UTF-8 ones included, is not.
[[nodiscard]] constexpr bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An ASCII letter or digit; every other byte, UTF-8 ones included, is not.
[[nodiscard]] constexpr bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || is_ascii_letter(c);
}

// `c` in lower case when it is an ASCII capital; every other byte as it is.
[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The texts are equal but for the case of ASCII letters.
[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

// The pieces one after another in a new string.
[[nodiscard]] inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    size += piece.size();
  }
  std::string out;
  out.reserve(size);
  for (const std::string_view piece : pieces) {
    out.append(piece);
  }
  return out;
}

// How much of a text from outside (a tool server's, a hand-edited file's) a log line quotes:
// room for a long Windows path and the system's words about it.
inline constexpr std::size_t kLogQuoteBytes = 512;

// `text` as a log line may quote it, whatever a tool server or a file put into it: on one line,
// valid UTF-8, and at most `max_bytes` bytes before the mark of a cut. Tab, line feed and
// carriage return are written as \t, \n and \r, other C0 controls and DEL as \xNN, C1 controls
// and the Unicode line and paragraph separators as \uNNNN, and each byte of an ill-formed
// sequence as \xNN. A backslash stays as it is, so that a Windows path reads as typed. When the
// written text would pass `max_bytes`, it ends at the last whole character or escape that fits,
// followed by "…" and " (N bytes in all)", N being the size of `text`.
[[nodiscard]] std::string quote_for_log(std::string_view text,
                                        std::size_t max_bytes = kLogQuoteBytes);

}  // namespace support
