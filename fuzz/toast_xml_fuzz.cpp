// Feeds arbitrary titles and bodies to the toast document builder. The first byte says where
// the input splits into title and body. The document must be well-formed XML 1.0 whatever the
// bytes: the fixed markup around two texts that are valid UTF-8, hold only characters XML
// allows, no markup character, and no "&" that does not open one of the five entities.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "keltopc_host/logic/toast.hpp"
#include "support/utf8.hpp"

namespace {

constexpr std::string_view kHead = "<toast><visual><binding template=\"ToastGeneric\"><text>";
constexpr std::string_view kMiddle = "</text><text>";
constexpr std::string_view kTail = "</text></binding></visual></toast>";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "toast_xml_fuzz: %s\n", what);
  __builtin_trap();
}

// The code point at the start of valid UTF-8 `text`, and its length in bytes.
std::pair<char32_t, std::size_t> decode(std::string_view text) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  if (lead < 0xE0) {
    return {((lead & 0x1FU) << 6) | (b(1) & 0x3FU), 2};
  }
  if (lead < 0xF0) {
    return {((lead & 0x0FU) << 12) | ((b(1) & 0x3FU) << 6) | (b(2) & 0x3FU), 3};
  }
  return {((lead & 0x07U) << 18) | ((b(1) & 0x3FU) << 12) | ((b(2) & 0x3FU) << 6) | (b(3) & 0x3FU),
          4};
}

void check_text(std::string_view text) {
  if (!support::utf8::is_valid(text)) {
    fail("text is not UTF-8");
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = decode(text.substr(i));
    const bool xml_char = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                          (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
    if (!xml_char) {
      fail("a character XML does not allow");
    }
    if (c == '<' || c == '>' || c == '"' || c == '\'') {
      fail("an unescaped markup character");
    }
    if (c == '&') {
      const std::string_view rest = text.substr(i);
      bool entity = false;
      for (const std::string_view name : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
        entity = entity || rest.starts_with(name);
      }
      if (!entity) {
        fail("an ampersand that opens no entity");
      }
    }
    i += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = data[0] % (input.size() + 1);
  const std::string_view title = input.substr(0, split);
  const std::string_view body = input.substr(split);

  const std::string xml = keltopc_host::logic::toast::toast_xml(title, body);
  if (!xml.starts_with(kHead) || !xml.ends_with(kTail)) {
    fail("the markup around the texts changed");
  }
  const std::string_view inner =
      std::string_view(xml).substr(kHead.size(), xml.size() - kHead.size() - kTail.size());
  const std::size_t middle = inner.find(kMiddle);
  if (middle == std::string_view::npos ||
      inner.find('<', middle + kMiddle.size()) != std::string_view::npos) {
    fail("the texts do not sit in their two elements");
  }
  const std::string_view first = inner.substr(0, middle);
  const std::string_view second = inner.substr(middle + kMiddle.size());
  check_text(first);
  check_text(second);
  // Valid input without special characters passes unchanged.
  if (support::utf8::is_valid(title) && title.find_first_of("&<>\"'") == std::string_view::npos &&
      first.size() < title.size()) {
    fail("a text lost characters");
  }
  return 0;
}
