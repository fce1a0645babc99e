// Feeds arbitrary bytes to the Unicode lower-casing. The result is valid UTF-8 whatever the
// input, lower-casing it again changes nothing, and ASCII bytes map as ASCII lower-casing does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/utf8.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "to_lower_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace utf8 = support::utf8;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string lower = utf8::to_lower(text);
  if (!utf8::is_valid(lower)) {
    fail("the result is not valid UTF-8");
  }
  if (utf8::to_lower(lower) != lower) {
    fail("lower-casing twice changed the text");
  }
  if (utf8::is_valid(text) && utf8::to_lower(utf8::replace_invalid(text)) != lower) {
    fail("valid input read differently");
  }
  bool ascii = true;
  std::string expected;
  for (const char c : text) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    expected.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (ascii && lower != expected) {
    fail("ASCII text lower-cased differently");
  }
  return 0;
}
