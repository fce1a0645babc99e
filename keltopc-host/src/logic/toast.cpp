/*
 * Builds the XML of a toast notification, and a plain one-line form of the same text. For the XML,
 * title and body each go through xml_escape, which calls sanitize first, so raw bytes become valid
 * UTF-8, then characters that XML 1.0 accepts, then escaped text.
 */
#include "keltopc_host/logic/toast.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace keltopc_host::logic::toast {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The UTF-8 forms of U+FFFE and U+FFFF.
constexpr std::string_view kNonCharFffe = "\xEF\xBF\xBE";
constexpr std::string_view kNonCharFfff = "\xEF\xBF\xBF";

bool allowed_control(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string sanitize(std::string_view text) {
  // Comes first so that the loop can rely on whole UTF-8 sequences when it compares bytes and
  // skips three at a time.
  const std::string valid = support::utf8::replace_invalid(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 && !allowed_control(c)) {
      out += kReplacement;
      ++i;
      continue;
    }
    const std::string_view rest = std::string_view(valid).substr(i);
    if (rest.starts_with(kNonCharFffe) || rest.starts_with(kNonCharFfff)) {
      out += kReplacement;
      i += 3;
      continue;
    }
    out += valid[i];
    ++i;
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  const std::string clean = sanitize(text);
  std::string out;
  out.reserve(clean.size());
  // Going byte by byte is enough, as no byte of a multi-byte sequence equals an ASCII character.
  // One pass also keeps added ampersands from being escaped again: "a<b" becomes "a&lt;b".
  for (const char c : clean) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string toast_xml(std::string_view title, std::string_view body) {
  return fmt::format(
      "<toast><visual><binding template=\"ToastGeneric\"><text>{}</text><text>{}</text>"
      "</binding></visual></toast>",
      xml_escape(title), xml_escape(body));
}

std::string notice_text(std::string_view title, std::string_view body) {
  return fmt::format("{}: {}", title, body);
}

}  // namespace keltopc_host::logic::toast
