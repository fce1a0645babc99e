// Feeds arbitrary bytes to the Unicode lower-casing. The result is valid UTF-8 whatever the
// input, lower-casing it again changes nothing, and ASCII bytes map as ASCII lower-casing does.
// The input split in two is a needle and a text for LowerSearch, which must answer as searching
// the text's lower case does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/utf8.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "to_lower_fuzz: %s\n", what);
  __builtin_trap();
}

// The lines of every match that `find(from)` gives in `text`, overlapping ones included.
template <typename Find>
std::vector<std::size_t> match_lines(std::string_view text, Find find) {
  std::vector<std::size_t> lines;
  std::size_t line = 0;
  std::size_t counted = 0;
  for (std::size_t at = find(0); at != std::string_view::npos; at = find(at + 1)) {
    line += static_cast<std::size_t>(std::count(text.begin() + counted, text.begin() + at, '\n'));
    counted = at;
    lines.push_back(line);
  }
  return lines;
}

// The first byte tells how many of the next bytes make the needle; the rest is the text.
void check_search(std::string_view input) {
  namespace utf8 = support::utf8;
  if (input.empty()) {
    return;
  }
  const std::size_t length =
      std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 32, input.size() - 1);
  const std::string needle = utf8::to_lower(input.substr(1, length));
  const std::string_view text = input.substr(1 + length);
  const utf8::LowerSearch search(needle);
  const std::string lowered = utf8::to_lower(text);
  const auto expected =
      match_lines(lowered, [&](std::size_t from) { return lowered.find(needle, from); });
  if (!search.may_match(text) && !expected.empty()) {
    fail("a text ruled out holds the needle");
  }
  if (search.whole() &&
      match_lines(text, [&](std::size_t from) { return search.find_in(text, from); }) != expected) {
    fail("the matches in the text are not those of its lower case");
  }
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
  check_search(text);
  return 0;
}
