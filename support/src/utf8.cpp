#include "support/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "support/text.hpp"
#include "utf8_lower_table.hpp"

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
    // Eight ASCII bytes at a time.
    std::uint64_t word;
    if (text.size() - i >= sizeof word) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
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

// Writes `cp` as UTF-8 at `out`, which has room for four bytes; returns the bytes written.
std::size_t encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes `text`; an unpaired surrogate either ends the decoding (its index is returned) or,
// when `lossy`, becomes U+FFFD.
std::optional<std::size_t> decode_utf16(std::u16string_view text, bool lossy, std::string& out) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      const bool paired =
          cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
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

namespace {

bool in_ranges(std::span<const detail::CodeRange> ranges, char32_t cp) {
  const auto after =
      std::upper_bound(ranges.begin(), ranges.end(), cp,
                       [](char32_t c, const detail::CodeRange& range) { return c < range.first; });
  return after != ranges.begin() && cp <= std::prev(after)->last;
}

bool is_ascii_letter(char32_t cp) {
  return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
}

bool is_cased(char32_t cp) {
  return is_ascii_letter(cp) || (cp >= 0x80 && in_ranges(detail::cased_ranges(), cp));
}

bool is_case_ignorable(char32_t cp) {
  return !is_ascii_letter(cp) && in_ranges(detail::case_ignorable_ranges(), cp);
}

// Decodes the character at `i`; an ill-formed sequence reads as one byte of U+FFFD.
std::size_t decode_lenient(std::string_view s, std::size_t i, char32_t& cp) {
  const std::size_t n = decode_one(s, i, cp);
  if (n == 0) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

// Whether the first character at or after `i` that is not case-ignorable is not cased (or
// there is none): a capital sigma before `i` then ends its word.
bool ends_word(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    char32_t cp;
    i += decode_lenient(text, i, cp);
    if (!is_case_ignorable(cp)) {
      return !is_cased(cp);
    }
  }
  return true;
}

// Eight bytes at a time: most text is ASCII, and the search lower-cases every note it reads.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// The length of the ASCII run at the start of `text`.
std::size_t ascii_run(std::string_view text) {
  std::size_t i = 0;
  while (text.size() - i >= 8) {
    const std::uint64_t high = load(text.data() + i) & kHighBits;
    if (high != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
      }
      break;
    }
    i += 8;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
    ++i;
  }
  return i;
}

// Lower-cases `count` ASCII bytes from `in` to `out`.
void lower_ascii(const char* in, std::size_t count, char* out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::size_t i = 0;
  for (; count - i >= 8; i += 8) {
    const std::uint64_t word = load(in + i);
    // Per byte, below 0x80: bit 7 of (b + 0x3F) is set from 'A' on, of (b + 0x25) after 'Z'.
    const std::uint64_t from_a = word + 0x3F * kOnes;
    const std::uint64_t after_z = word + 0x25 * kOnes;
    const std::uint64_t upper = from_a & ~after_z & kHighBits;
    const std::uint64_t lower = word | (upper >> 2);
    std::memcpy(out + i, &lower, sizeof lower);
  }
  for (; i < count; ++i) {
    out[i] = support::ascii_lower(in[i]);
  }
}

}  // namespace

namespace {

// What to_lower needs of one code point below kDirectLimit, looked up directly rather than
// searched for: its lower case when that is one code point, and its two properties.
constexpr char32_t kDirectLimit = 0x3000;
struct DirectEntry {
  char16_t lower = 0;  // 0: several code points, found in the mapping table
  bool cased = false;
  bool ignorable = false;
};

const detail::LowerMapping* find_mapping(char32_t cp) {
  const std::span<const detail::LowerMapping> mappings = detail::lower_mappings();
  const auto found =
      std::lower_bound(mappings.begin(), mappings.end(), cp,
                       [](const detail::LowerMapping& m, char32_t c) { return m.from < c; });
  return found != mappings.end() && found->from == cp ? &*found : nullptr;
}

const std::array<DirectEntry, kDirectLimit>& direct_table() {
  static const auto table = [] {
    auto out = std::make_unique<std::array<DirectEntry, kDirectLimit>>();
    for (char32_t cp = 0; cp < kDirectLimit; ++cp) {
      DirectEntry& entry = (*out)[cp];
      entry.lower = static_cast<char16_t>(cp);
      if (const detail::LowerMapping* mapping = find_mapping(cp)) {
        const bool single = mapping->to[1] == 0 && mapping->to[0] < 0x10000;
        entry.lower = single ? static_cast<char16_t>(mapping->to[0]) : 0;
      }
      entry.cased = is_cased(cp);
      entry.ignorable = is_case_ignorable(cp);
    }
    return out;
  }();
  return *table;
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  if (ascii_run(text) == text.size()) {
    out.resize(text.size());
    lower_ascii(text.data(), text.size(), out.data());
    return out;
  }

  constexpr char32_t kCapitalSigma = 0x3A3;
  constexpr char32_t kSmallSigma = 0x3C3;
  constexpr char32_t kFinalSigma = 0x3C2;
  const std::array<DirectEntry, kDirectLimit>& direct = direct_table();
  out.resize(text.size());
  std::size_t written = 0;
  // Whether the last character before this one that is not case-ignorable is cased: a capital
  // sigma there may end a word.
  bool after_cased = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of ASCII at once; only its last character that is not case-ignorable matters for
    // a sigma after it.
    const std::size_t end = i + ascii_run(text.substr(i));
    if (end > i) {
      if (out.size() - written < end - i) {
        out.resize(written + (end - i) + (text.size() - end));
      }
      lower_ascii(text.data() + i, end - i, out.data() + written);
      written += end - i;
      for (std::size_t k = end; k > i; --k) {
        const auto c = static_cast<unsigned char>(text[k - 1]);
        if (!direct[c].ignorable) {
          after_cased = is_ascii_letter(c);
          break;
        }
      }
      i = end;
      if (i == text.size()) {
        break;
      }
    }
    // A lower case takes at most three bytes per byte of the character it replaces (U+0130,
    // two bytes, becomes three), so room for 3 x 4 bytes is always enough.
    if (out.size() - written < 12) {
      out.resize(std::max(out.size() * 2, written + 12));
    }
    char32_t cp;
    i += decode_lenient(text, i, cp);
    char32_t lower[3] = {cp, 0, 0};
    bool cased;
    bool ignorable;
    const detail::LowerMapping* mapping = nullptr;
    if (cp < kDirectLimit) {
      const DirectEntry& entry = direct[cp];
      cased = entry.cased;
      ignorable = entry.ignorable;
      if (entry.lower != 0) {
        lower[0] = entry.lower;
      } else {
        mapping = find_mapping(cp);
      }
    } else {
      cased = is_cased(cp);
      ignorable = is_case_ignorable(cp);
      mapping = find_mapping(cp);
    }
    if (mapping != nullptr) {
      std::copy(std::begin(mapping->to), std::end(mapping->to), lower);
    }
    if (cp == kCapitalSigma) {
      lower[0] = after_cased && ends_word(text, i) ? kFinalSigma : kSmallSigma;
    }
    for (const char32_t c : lower) {
      if (c != 0) {
        written += encode(c, out.data() + written);
      }
    }
    if (!ignorable) {
      after_cased = cased;
    }
  }
  out.resize(written);
  return out;
}

}  // namespace support::utf8
