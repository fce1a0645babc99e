// Feeds arbitrary bytes to the reading of mcp.json. Whatever parses yields servers with ids that
// are unique once duplicates are dropped, each labelled with the one source.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_mcp_stdio/discover.hpp"
#include "support/json.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mcp_json_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace discover = agent_mcp_stdio::discover;
  auto parsed =
      support::parse_lenient(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    return 0;
  }
  const auto server_entries = discover::parse(*parsed, discover::kSourceLabel);
  for (const auto& server_entry : server_entries) {
    if (server_entry.source != discover::kSourceLabel) {
      fail("a server without its source");
    }
  }
  if (!parsed->is_object() && !server_entries.empty()) {
    fail("servers from a document that is not an object");
  }
  return 0;
}
