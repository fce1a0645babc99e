// Feeds arbitrary JSON text to the computer-action reader. An action that reads has a debug
// text on one line; a refusal has a message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_core/types.hpp"
#include "support/json.hpp"

namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "action_fuzz: %s\n", what);
  __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = support::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) {
    return 0;
  }
  auto action = agent_core::types::Action::from_json(*value);
  if (!action) {
    if (action.error().empty()) {
      fail("refusal without a message");
    }
    return 0;
  }
  const std::string text = action->debug_text();
  if (text.empty() || text.find('\n') != std::string::npos) {
    fail("debug text is empty or spans lines");
  }
  if ((*value)["action"].get<std::string>() != action->tag()) {
    fail("the tag read is not the tag given");
  }
  return 0;
}
