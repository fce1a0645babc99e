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

// The wide encoding of a text without a mark, told by where the NUL bytes of its first
// character lie (every text the owner types into these files begins with a character below
// U+0100: a brace, a letter, a heading's "#").
std::string_view unmarked_wide_encoding(ByteView b) {
  if (b.size() >= 4 && b[0] != 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) {
    return "UTF-32 LE";
  }
  if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] != 0) {
    return "UTF-32 BE";
  }
  if (b.size() >= 2 && b[0] != 0 && b[1] == 0) {
    return "UTF-16 LE";
  }
  if (b.size() >= 2 && b[0] == 0 && b[1] != 0) {
    return "UTF-16 BE";
  }
  return {};
}

// The wide encoding of a page without a mark that holds NUL bytes, told by where they lie. In
// UTF-32 the fourth byte of every four (LE) or the first (BE) is always NUL, and for characters
// below U+10000 the one beside it too; in UTF-16 the NULs are the high bytes of Latin
// characters, on odd places in LE and on even ones in BE. Empty when they fit none of these.
std::string_view nul_wide_encoding(ByteView b) {
  std::array<std::size_t, 4> nuls{};
  for (std::size_t i = 0; i < b.size(); ++i) {
    nuls[i % 4] += b[i] == 0 ? 1 : 0;
  }
  const std::size_t units = b.size() / 4;
  if (b.size() % 4 == 0) {
    if (nuls[3] == units && nuls[2] > nuls[0]) {
      return "UTF-32 LE";
    }
    if (nuls[0] == units && nuls[1] > nuls[3]) {
      return "UTF-32 BE";
    }
  }
  if (b.size() % 2 == 0) {
    const std::size_t odd = nuls[1] + nuls[3];
    const std::size_t even = nuls[0] + nuls[2];
    if (odd > even) {
      return "UTF-16 LE";
    }
    if (even > odd) {
      return "UTF-16 BE";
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
  if (opens_with(bytes, kUtf8Mark)) {
    bytes = bytes.subspan(kUtf8Mark.size());
  } else {
    for (const WideMark& wide : kWideMarks) {
      if (opens_with(bytes, wide.mark)) {
        return std::unexpected(saved_as(wide.encoding));
      }
    }
    if (const std::string_view encoding = unmarked_wide_encoding(bytes); !encoding.empty()) {
      return std::unexpected(saved_as(encoding));
    }
  }
  if (kind == HandEdited::Page && std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) {
    const std::string_view encoding = nul_wide_encoding(bytes);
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
