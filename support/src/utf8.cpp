#include "support/utf8.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace support::utf8 {
namespace {

// Decodes one character at `i`. Returns its length in bytes and stores the code point, or
// returns 0 for an ill-formed sequence.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  out = cp;
  return len;
}

}  // namespace

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode_one(text, i, cp);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string_view cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t n = decode_one(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::expected<std::u16string, std::string> to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t n = decode_one(text, i, cp);
    if (n == 0) {
      return std::unexpected("invalid UTF-8 at byte " + std::to_string(i));
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

namespace {

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes `text`; an unpaired surrogate either ends the decoding (its index is returned) or,
// when `lossy`, becomes U+FFFD.
std::optional<std::size_t> decode_utf16(std::u16string_view text, bool lossy, std::string& out) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      const bool paired = cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                          text[i + 1] <= 0xDFFF;
      if (!paired) {
        if (!lossy) {
          return i;
        }
        cp = 0xFFFD;
      } else {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      }
    }
    append_code_point(out, cp);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> from_utf16(std::u16string_view text) {
  std::string out;
  if (const auto bad = decode_utf16(text, false, out)) {
    return std::unexpected("unpaired surrogate at unit " + std::to_string(*bad));
  }
  return out;
}

std::string from_utf16_lossy(std::u16string_view text) {
  std::string out;
  (void)decode_utf16(text, true, out);
  return out;
}

namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Decodes the character of `length` bytes at the start of `s` (the caller checked that many
// are there), or gives U+FFFD for anything ill-formed, overlong forms included: only a real
// white-space character may be trimmed, whatever the input.
char32_t decode_checked(std::string_view s, std::size_t length) {
  constexpr char32_t kReplacement = 0xFFFD;
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (length == 1) {
    return b0 < 0x80 ? b0 : kReplacement;
  }
  char32_t c = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  return c < kSmallest[length] ? kReplacement : c;
}

// The length a lead byte announces; 1 for a byte that cannot start a character.
std::size_t lead_length(std::uint8_t b) {
  if (b < 0x80) {
    return 1;
  }
  if ((b & 0xE0) == 0xC0) {
    return 2;
  }
  if ((b & 0xF0) == 0xE0) {
    return 3;
  }
  if ((b & 0xF8) == 0xF0) {
    return 4;
  }
  return 1;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = lead_length(static_cast<std::uint8_t>(text.front()));
    if (n > text.size() || !is_white_space(decode_checked(text, n))) {
      break;
    }
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (!text.empty()) {
    // Step back over continuation bytes (at most three) to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) {
      --start;
    }
    const std::size_t n = text.size() - start;
    if (lead_length(static_cast<std::uint8_t>(text[start])) != n ||
        !is_white_space(decode_checked(text.substr(start), n))) {
      break;
    }
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

bool contains_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = lead_length(static_cast<std::uint8_t>(text[i]));
    // A sequence cut short or broken is one ill-formed byte; what follows is read afresh.
    for (std::size_t k = 1; k < n; ++k) {
      if (i + k >= text.size() || !is_continuation(text[i + k])) {
        n = 1;
        break;
      }
    }
    if (is_white_space(decode_checked(text.substr(i), n))) {
      return true;
    }
    i += n;
  }
  return false;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      if (chars == count) {
        return text.substr(0, i);
      }
      ++chars;
    }
  }
  return text;
}

}  // namespace support::utf8
