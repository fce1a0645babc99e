// Feeds arbitrary text to the follow-up list reader. Writing what it read and reading that
// again gives the same list, except where writing must change an item: a line break inside a
// text becomes a space, and a text without id that ends like an id marker gains that id. After
// one such round the list is stable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "agent_core/followup.hpp"

namespace {

using agent_core::followup::Followup;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "followup_parse_fuzz: %s\n", what);
  __builtin_trap();
}

bool ends_like_marker(std::string_view text) {
  const std::size_t marker = text.rfind(" ^");
  if (marker == std::string_view::npos || marker + 2 == text.size()) {
    return false;
  }
  for (const char c : text.substr(marker + 2)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) {
      return false;
    }
  }
  return true;
}

bool survives(const Followup& item) {
  return item.text.find('\r') == std::string::npos &&
         (!item.id.empty() || !ends_like_marker(item.text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace followup = agent_core::followup;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<Followup> first = followup::parse(text);
  const std::vector<Followup> second = followup::parse(followup::render(first));
  if (second.size() != first.size()) {
    fail("writing a list added or lost items");
  }
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (survives(first[i]) && second[i] != first[i]) {
      fail("an item changed on its way through the file");
    }
  }
  if (followup::parse(followup::render(second)) != second) {
    fail("a written list is not stable");
  }
  return 0;
}
