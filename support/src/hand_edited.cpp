#include "support/hand_edited.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "support/files.hpp"

namespace support {
namespace {

constexpr std::array<std::uint8_t, 3> kUtf8Mark = {0xEF, 0xBB, 0xBF};
constexpr std::string_view kHoldsNul = "the file holds NUL bytes; save it as UTF-8 text";

struct WideMark {
  std::string_view encoding;
  std::span<const std::uint8_t> mark;
};

constexpr std::array<std::uint8_t, 4> kUtf32LeMark = {0xFF, 0xFE, 0x00, 0x00};
constexpr std::array<std::uint8_t, 4> kUtf32BeMark = {0x00, 0x00, 0xFE, 0xFF};
constexpr std::array<std::uint8_t, 2> kUtf16LeMark = {0xFF, 0xFE};
constexpr std::array<std::uint8_t, 2> kUtf16BeMark = {0xFE, 0xFF};

// UTF-32 LE before UTF-16 LE: its mark begins with the other's.
constexpr std::array<WideMark, 4> kWideMarks = {{
    {"UTF-32 LE", kUtf32LeMark},
    {"UTF-32 BE", kUtf32BeMark},
    {"UTF-16 LE", kUtf16LeMark},
    {"UTF-16 BE", kUtf16BeMark},
}};

bool opens_with(ByteView bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// A wide encoding that a file without a mark may be in: its name, the bytes of one unit and
// their order.
struct WideForm {
  std::string_view encoding;
  std::size_t unit;
  bool little_endian;
};

// UTF-32 first: a UTF-32 text of characters below U+10000 also reads as UTF-16 units, every
// second one U+0000, which the reading below refuses.
constexpr std::array<WideForm, 4> kWideForms = {{
    {"UTF-32 LE", 4, true},
    {"UTF-32 BE", 4, false},
    {"UTF-16 LE", 2, true},
    {"UTF-16 BE", 2, false},
}};

constexpr char32_t kLastScalar = 0x10FFFF;
// The high bytes of the CJK ideographs' block, U+4E00 to U+9FFF.
constexpr char32_t kFirstIdeographHigh = 0x4E;
constexpr char32_t kLastIdeographHigh = 0x9F;

bool is_surrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}
bool is_trail_surrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Whether the NUL bytes of `b` fit `form`: the bytes read as that encoding give text, where
// every NUL byte is the zero half of a character and none is a NUL character, and the text
// shows its own structure in that encoding. In a wide text the ASCII blanks (space, tab, line
// feed, carriage return) are characters of their own, each one beside NUL bytes; a UTF-8 page
// read as UTF-16 has its blanks paired with their neighbours ("a " is U+2061, a line break and
// the next line's "#" U+230A), while two other ASCII bytes read as one UTF-16 character look
// like any CJK text. So the blanks are the evidence: the text must hold a wide blank, and no
// space or line break paired with a byte that text would not pair it with (the characters of
// such pairs, U+2120 or U+C20A, are rare enough to give up naming the encoding for; CJK
// ideographs such as U+4E0A are common and allowed). A configuration file, which begins and ends
// with a character below U+0100, shows it by the NUL bytes of those two. A read cut short by a
// cap may end inside a character: that last part is not read, and a wide page is still named.
bool nuls_fit(ByteView b, const WideForm& form, HandEdited kind) {
  const std::size_t whole = b.size() - b.size() % form.unit;
  if (whole == 0) {
    return false;
  }
  const auto unit_at = [&](std::size_t at) {
    char32_t value = 0;
    for (std::size_t k = 0; k < form.unit; ++k) {
      const std::size_t place = form.little_endian ? at + form.unit - 1 - k : at + k;
      value = (value << 8) | b[place];
    }
    return value;
  };
  bool wide_blank = false;
  char32_t last = 0;
  for (std::size_t at = 0; at < whole; at += form.unit) {
    const char32_t c = unit_at(at);
    last = c;
    if (c == 0 || c > kLastScalar) {
      return false;
    }
    if (form.unit == 4 && is_surrogate(c)) {
      return false;
    }
    if (form.unit == 2 && is_surrogate(c)) {
      if (is_trail_surrogate(c)) {
        return false;
      }
      // A lead surrogate needs its trail, unless the read ends right after it.
      if (at + form.unit < whole) {
        if (!is_trail_surrogate(unit_at(at + form.unit))) {
          return false;
        }
        at += form.unit;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      wide_blank = true;
      continue;
    }
    const char32_t low = c & 0xFF;
    const char32_t high = (c >> 8) & 0xFF;
    if (c > 0xFFFF) {
      continue;
    }
    // A space paired with a printable ASCII byte: "a " read as one character.
    if (low == ' ' && high > ' ' && high < 0x7F) {
      return false;
    }
    // A line break paired with another byte: a line's end and the next line's start read as
    // one character. Only CJK ideographs (U+4E0A, U+4E0D) are such pairs in text.
    if ((low == '\n' || low == '\r') && (high < kFirstIdeographHigh || high > kLastIdeographHigh)) {
      return false;
    }
  }
  // A configuration file begins with a brace or a bracket and ends with one or a line break.
  return wide_blank || (kind == HandEdited::Configuration && unit_at(0) < 0x100 && last < 0x100);
}

// The wide encoding that the NUL bytes of `b`, a file without a mark, fit; empty when they fit
// none.
std::string_view wide_encoding_of_nuls(ByteView b, HandEdited kind) {
  for (const WideForm& form : kWideForms) {
    if (nuls_fit(b, form, kind)) {
      return form.encoding;
    }
  }
  return {};
}

std::string saved_as(std::string_view encoding) {
  std::string text = "the file is in ";
  text += encoding;
  text += "; save it as UTF-8";
  return text;
}

}  // namespace

std::expected<std::string, std::string> hand_edited_text(ByteView bytes, HandEdited kind) {
  bool marked_utf8 = false;
  if (opens_with(bytes, kUtf8Mark)) {
    bytes = bytes.subspan(kUtf8Mark.size());
    marked_utf8 = true;
  } else {
    for (const WideMark& wide : kWideMarks) {
      if (opens_with(bytes, wide.mark)) {
        return std::unexpected(saved_as(wide.encoding));
      }
    }
  }
  // No UTF-8 text holds a NUL byte. Only a file whose NULs fit a wide encoding is said to be in
  // it; one marked as UTF-8 is in none.
  if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) {
    const std::string_view encoding = marked_utf8 ? "" : wide_encoding_of_nuls(bytes, kind);
    return std::unexpected(encoding.empty() ? std::string(kHoldsNul) : saved_as(encoding));
  }
  return std::string(as_text(bytes));
}

std::expected<std::string, HandEditedError> read_hand_edited(const std::filesystem::path& path,
                                                             HandEdited kind) {
  auto bytes = read_file(path);
  if (!bytes) {
    const auto why = bytes.error().kind == FileError::Kind::NotFound
                         ? HandEditedError::Kind::NotFound
                         : HandEditedError::Kind::Unreadable;
    return std::unexpected(HandEditedError{why, std::move(bytes.error().text)});
  }
  auto text = hand_edited_text(*bytes, kind);
  if (!text) {
    return std::unexpected(
        HandEditedError{HandEditedError::Kind::NotText, std::move(text.error())});
  }
  return std::move(*text);
}

}  // namespace support
