// Feeds arbitrary bytes to the Anthropic client's Retry-After reader: a value is either no wait
// or a finite wait that is not negative (minus zero read as zero).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_llm_anthropic/anthropic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  if (auto wait = agent_llm_anthropic::parse_retry_after(value)) {
    if (!std::isfinite(*wait) || *wait < 0 || std::signbit(*wait)) {
      std::fprintf(stderr, "retry_after_fuzz: a wait that is not finite and non-negative\n");
      __builtin_trap();
    }
  }
  return 0;
}
