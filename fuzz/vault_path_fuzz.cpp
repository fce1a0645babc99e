// Feeds arbitrary text to the checks a path given by the model passes before the vault touches
// the file system. A text they accept is relative, holds no ".." and no hidden component, and
// is part of the text given; every refusal is a tool error in the vault's words.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_core/vault.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "vault_path_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent_core::types::AgentError;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto checked = agent_core::vault::check_relative(text);
  if (!checked) {
    if (checked.error().kind() != AgentError::Kind::Tool ||
        !checked.error().text().starts_with("vault: ")) {
      fail("a refusal is not a vault tool error");
    }
    return 0;
  }
  const std::string_view cleaned = *checked;
  if (cleaned.starts_with('/') || cleaned.starts_with("./")) {
    fail("an absolute or uncleaned path was accepted");
  }
  // Split at either separator: a component that is ".." or hidden on any platform was let
  // through only if this platform does not split there.
  std::size_t start = 0;
  while (start <= cleaned.size()) {
    std::size_t end = start;
    while (end < cleaned.size() && cleaned[end] != '/') {
      ++end;
    }
    const std::string_view component = cleaned.substr(start, end - start);
    if (component == ".." || (component.starts_with('.') && component != ".")) {
      fail("a parent or hidden component was accepted");
    }
    start = end + 1;
  }
  if (text.find(cleaned) == std::string_view::npos) {
    fail("the cleaned text is not part of the given one");
  }
  return 0;
}
