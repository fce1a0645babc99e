#include "agent_core/mcp.hpp"

#include <fmt/format.h>

#include <set>

namespace agent_core::mcp {

using nlohmann::json;

McpTool::McpTool(std::shared_ptr<McpClient> client, const McpToolDef& def)
    : qualified_(qualified(client->server_id(), def.name)),
      tool_name_(def.name),
      definition_(json{{"name", qualified_},
                       {"description", def.description},
                       {"input_schema", def.input_schema.is_object()
                                            ? def.input_schema
                                            : json{{"type", "object"}}}}),
      client_(std::move(client)) {}

std::string McpTool::qualified(std::string_view server, std::string_view tool) {
  return fmt::format("{}__{}", server, tool);
}

boost::asio::awaitable<std::expected<std::vector<llm::ContentBlock>, AgentError>> McpTool::call(
    const json& input) {
  auto result = co_await client_->call_tool(tool_name_, input);
  if (!result) {
    co_return std::unexpected(
        AgentError::tool(fmt::format("{}: {}", qualified_, result.error().display_text())));
  }
  std::vector<llm::ContentBlock> content;
  content.push_back(llm::ContentBlock::text(std::move(*result)));
  co_return content;
}

boost::asio::awaitable<std::expected<std::size_t, AgentError>> register_mcp_server(
    tool::ToolRegistry& registry, std::shared_ptr<McpClient> client) {
  auto defs = co_await client->list_tools();
  if (!defs) {
    co_return std::unexpected(std::move(defs.error()));
  }
  std::vector<std::shared_ptr<McpTool>> tools;
  tools.reserve(defs->size());
  std::set<std::string, std::less<>> names;
  for (const auto& def : *defs) {
    auto tool = std::make_shared<McpTool>(client, def);
    if (registry.contains(tool->name()) || !names.emplace(tool->name()).second) {
      co_return std::unexpected(AgentError::tool(tool::duplicate_tool_text(tool->name())));
    }
    tools.push_back(std::move(tool));
  }
  for (auto& tool : tools) {
    // Checked above: every name is new.
    (void)registry.register_(std::move(tool));
  }
  co_return tools.size();
}

}  // namespace agent_core::mcp
