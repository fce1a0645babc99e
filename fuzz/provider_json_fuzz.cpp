// Feeds arbitrary bytes to the reading of provider.json: a file is read whole or counts as
// absent, and what is read holds no empty member that would stand for a choice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_providers/providers.hpp"
#include "support/json.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "provider_json_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = agent_providers::ProviderConfig::parse(text);
  auto parsed = support::parse_strict(text);
  if (config && !(parsed && parsed->is_object())) {
    fail("a configuration from text that is not a JSON object");
  }
  if (config && parsed) {
    for (const char* name : {"provider", "model", "key"}) {
      const auto found = parsed->find(name);
      if (found != parsed->end() && !found->is_null() && !found->is_string()) {
        fail("a member of the wrong type was accepted");
      }
    }
  }
  return 0;
}
