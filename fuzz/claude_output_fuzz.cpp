// Feeds arbitrary bytes to the Claude Code bridge as the program's standard output, and to the
// search for JSON in a reply. Neither fails on any input; a failure is one of the known texts,
// and a found object is the first one the text opens.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_llm_claude_code/claude_code.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "claude_output_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cc = agent_llm_claude_code;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = cc::read_output(text);
  if (!response) {
    constexpr std::array<std::string_view, 4> kTexts = {
        "claude returned unparseable output: ", "claude reported an error: ",
        "claude returned no result field", "could not find JSON in the reply: "};
    bool known = false;
    for (auto prefix : kTexts) {
      known = known || response.error().starts_with(prefix);
    }
    if (!known) {
      fail("an unknown failure text");
    }
  } else if (response->content.size() != 1 ||
             (response->stop_reason != "tool_use" && response->stop_reason != "end_turn")) {
    fail("a response that is not one block with a known stop reason");
  }
  if (auto value = cc::extract_json(text); value && !value->is_discarded()) {
    (void)cc::to_response(*value);
  }
  return 0;
}
