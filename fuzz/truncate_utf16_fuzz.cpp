// Feeds arbitrary texts and limits to the tray's UTF-16 truncation, which cuts host errors and
// device names for the menu and the tooltip. The first two bytes are the limit, the rest the
// text. A cut text fits the limit, is a prefix of the text followed by "…", never splits a
// character of well-formed input, and the menu label's doubled ampersands are the only change.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "keltopc_host/logic/status.hpp"
#include "support/utf8.hpp"

namespace {

namespace st = keltopc_host::logic::status;

constexpr std::string_view kEllipsis = "\u2026";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "truncate_utf16_fuzz: %s\n", what);
  __builtin_trap();
}

std::size_t units(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    count += (byte & 0xC0U) == 0x80U ? 0 : (byte >= 0xF0U ? 2 : 1);
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t limit = (data[0] | (data[1] << 8)) % 512;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string cut = st::truncate_utf16(text, limit);
  if (units(cut) > limit) {
    fail("the result does not fit");
  }
  if (cut != text) {
    if (units(text) <= limit) {
      fail("a text that fits was changed");
    }
    if (limit > 0 && !cut.ends_with(kEllipsis)) {
      fail("a cut text has no ellipsis");
    }
    const std::string_view kept =
        std::string_view(cut).substr(0, cut.size() - (limit > 0 ? kEllipsis.size() : 0));
    if (!text.starts_with(kept)) {
      fail("the kept part is not a prefix");
    }
    if (support::utf8::is_valid(text) && !support::utf8::is_valid(cut)) {
      fail("a character was split");
    }
    // As much as fits: the next character would not have.
    if (limit > 0 && kept.size() < text.size() &&
        units(kept) + units(text.substr(kept.size(), 1)) <= limit - 1) {
      fail("the cut kept less than fits");
    }
  }

  const std::string label = st::menu_label(text);
  const std::string plain = st::truncate_utf16(text, st::kMenuLabelUnits);
  std::string undoubled;
  for (std::size_t i = 0; i < label.size(); ++i) {
    undoubled += label[i];
    if (label[i] == '&') {
      if (i + 1 >= label.size() || label[i + 1] != '&') {
        fail("a lone ampersand in a menu label");
      }
      ++i;
    }
  }
  if (undoubled != plain) {
    fail("the menu label is more than the cut text with doubled ampersands");
  }
  return 0;
}
