// Feeds arbitrary bytes to the OpenAI-compatible client's answer mapping, as a server's 2xx
// body. What parses as JSON maps to a response or to the one no-choices failure; a response
// says "tool_use" exactly when it holds tool uses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_llm_openai/openai.hpp"
#include "support/json.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "openai_answer_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace llm = agent_core::llm;
  auto parsed = support::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    return 0;
  }
  auto response = agent_llm_openai::read_answer(*parsed);
  if (!response) {
    if (response.error() != "local model returned no choices") {
      fail("an unexpected failure text");
    }
    return 0;
  }
  const bool uses_tools =
      std::any_of(response->content.begin(), response->content.end(),
                  [](const llm::ContentBlock& b) { return b.get_if<llm::block::ToolUse>() != nullptr; });
  if (uses_tools != (response->stop_reason == "tool_use")) {
    fail("the stop reason does not match the blocks");
  }
  if (!uses_tools && response->stop_reason != "end_turn") {
    fail("an unknown stop reason");
  }
  return 0;
}
