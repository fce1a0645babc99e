// Feeds arbitrary text to the key-combination reader of the desktop backend. Whatever the text,
// a combination with a part that names no key has no main key, that part is non-empty lower-case
// text without a "+", and a main character is a single Unicode scalar value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <variant>

#include "agent_backend_desktop/backend.hpp"
#include "support/utf8.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "key_combo_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace adb = agent_backend_desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const adb::Combo combo = adb::parse_combo(text);
  if (combo.modifiers.size() > size) {
    fail("more modifiers than bytes");
  }
  for (const adb::NamedKey modifier : combo.modifiers) {
    if (modifier != adb::NamedKey::Meta && modifier != adb::NamedKey::Alt &&
        modifier != adb::NamedKey::Shift && modifier != adb::NamedKey::Control) {
      fail("a main key among the modifiers");
    }
  }
  if (combo.unknown) {
    if (combo.unknown->empty() || combo.unknown->find('+') != std::string::npos ||
        !support::utf8::is_valid(*combo.unknown) ||
        support::utf8::to_lower(*combo.unknown) != *combo.unknown) {
      fail("the unknown part is not one lower-case part of the text");
    }
  }
  if (combo.main) {
    if (const auto* c = std::get_if<char32_t>(&*combo.main)) {
      if (*c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) {
        fail("a main character that is no scalar value");
      }
    }
  }
  if (adb::parse_combo(text) != combo) {
    fail("the same text read twice differently");
  }
  return 0;
}
