// Feeds arbitrary bytes to the Anthropic client as the body of a success reply: it is either
// read or refused with one of the reply sentences.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_llm_anthropic/anthropic.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "anthropic_reply_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace anthropic = agent_llm_anthropic;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto response = anthropic::read_success(200, bytes);
  if (!response && !response.error().starts_with("Anthropic's reply ")) {
    fail("a refusal that is not one of the reply sentences");
  }
  return 0;
}
