// Feeds arbitrary bytes to the MCP client as one line of a server's output, waited on by request
// 7. A line is the reply only when it is an object whose "id" is exactly 7; a reply's result then
// maps to tools and to a call's text without failing, and an error reply names the server error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_mcp_stdio/client.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mcp_reply_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto reply = agent_mcp_stdio::match_reply(line, 7);
  if (!reply) {
    return 0;
  }
  auto parsed = support::parse_lenient(support::utf8::trim_white_space(line));
  if (!parsed || !parsed->is_object() || parsed->value("id", nlohmann::json()) != 7u) {
    fail("a line that is not request 7's reply was taken for it");
  }
  if (!*reply) {
    if (!reply->error().text().starts_with("mcp error: ") || !parsed->contains("error")) {
      fail("an error reply without the server's error");
    }
    return 0;
  }
  const auto tools = agent_mcp_stdio::tool_defs(**reply);
  for (const auto& tool : tools) {
    if (!support::utf8::is_valid(tool.name)) {
      fail("a tool name that is not UTF-8");
    }
  }
  if (agent_mcp_stdio::call_text(**reply).empty()) {
    fail("a call's text is empty");
  }
  return 0;
}
