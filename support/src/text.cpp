#include "support/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "support/utf8.hpp"

namespace support {

namespace {

// The length of the character that begins with `lead`, or 0 for a byte that begins none.
std::size_t quoted_char_length(std::uint8_t lead) {
  if (lead < 0x80) {
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    return 2;
  }
  if ((lead & 0xF0) == 0xE0) {
    return 3;
  }
  if ((lead & 0xF8) == 0xF0) {
    return 4;
  }
  return 0;
}

// The first character of `rest` as a log line writes it, and how many bytes of `rest` it takes.
std::pair<std::string, std::size_t> quoted_char(std::string_view rest) {
  const auto lead = static_cast<std::uint8_t>(rest[0]);
  const std::size_t length = quoted_char_length(lead);
  if (length == 1) {
    switch (lead) {
      case '\t':
        return {"\\t", 1};
      case '\n':
        return {"\\n", 1};
      case '\r':
        return {"\\r", 1};
      default:
        break;
    }
    if (lead < 0x20 || lead == 0x7F) {
      return {fmt::format("\\x{:02x}", lead), 1};
    }
    return {std::string(1, static_cast<char>(lead)), 1};
  }
  if (length == 0 || rest.size() < length || !utf8::is_valid(rest.substr(0, length))) {
    return {fmt::format("\\x{:02x}", lead), 1};
  }
  const std::string_view character = rest.substr(0, length);
  // U+0080..U+009F (C1 controls), U+2028 and U+2029: some terminals and log viewers start a
  // new line at them.
  if (character[0] == '\xC2' && static_cast<std::uint8_t>(character[1]) <= 0x9F) {
    return {fmt::format("\\u{:04x}", static_cast<std::uint8_t>(character[1])), length};
  }
  if (character == "\xE2\x80\xA8" || character == "\xE2\x80\xA9") {
    return {character[2] == '\xA8' ? "\\u2028" : "\\u2029", length};
  }
  return {std::string(character), length};
}

}  // namespace

std::string quote_for_log(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto [written, taken] = quoted_char(text.substr(at));
    if (out.size() + written.size() > max_bytes) {
      out += fmt::format("\xE2\x80\xA6 ({} bytes in all)", text.size());
      return out;
    }
    out += written;
    at += taken;
  }
  return out;
}

}  // namespace support
