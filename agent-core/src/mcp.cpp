#include "agent_core/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "support/json.hpp"

namespace agent_core::mcp {

using nlohmann::json;

namespace {

static_assert(kMaxSchemaBytes == std::size_t{64} << 10, "kRefusedLargeSchema names the limit");

// The schema as the model APIs take it: an object with a "type".
json offered_schema(const json& schema) {
  if (!schema.is_object()) {
    return json{{"type", "object"}};
  }
  json offered = schema;
  if (!offered.contains("type")) {
    offered["type"] = "object";
  }
  return offered;
}

}  // namespace

bool model_apis_accept_schema(const json& schema) {
  if (!schema.is_object()) {
    return true;
  }
  // A union of argument shapes at the top is refused with the whole request ("input_schema
  // does not support oneOf, allOf, or anyOf at the top level"), whatever else the schema says;
  // the chat completions API refuses a "not" or an "enum" there as well, and some servers write
  // a "not" at the top precisely to keep clear of the union rule.
  for (const char* keyword : {"anyOf", "oneOf", "allOf", "not", "enum"}) {
    if (schema.contains(keyword)) {
      return false;
    }
  }
  const auto type = schema.find("type");
  return type == schema.end() || *type == "object";
}

McpTool::McpTool(std::shared_ptr<McpClient> client, const McpToolDef& def)
    : qualified_(qualified(client->server_id(), def.name)),
      tool_name_(def.name),
      definition_(json{{"name", qualified_},
                       {"description", def.description},
                       {"input_schema", offered_schema(def.input_schema)}}),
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

boost::asio::awaitable<std::expected<Registration, AgentError>> register_mcp_server(
    tool::ToolRegistry& registry, std::shared_ptr<McpClient> client) {
  auto defs = co_await client->list_tools();
  if (!defs) {
    co_return std::unexpected(std::move(defs.error()));
  }
  Registration registration;
  const std::span<const McpToolDef> listed(*defs);
  const auto taken = listed.first(std::min(listed.size(), kMaxToolsPerServer));
  registration.past_limit = listed.size() - taken.size();
  for (const auto& def : taken) {
    auto tool = std::make_shared<McpTool>(client, def);
    if (!tool::model_apis_accept_name(tool->name())) {
      registration.refused.push_back({def.name, std::string(kRefusedName)});
      continue;
    }
    if (!model_apis_accept_schema(def.input_schema)) {
      registration.refused.push_back({def.name, std::string(kRefusedSchema)});
      continue;
    }
    if (support::to_compact(def.input_schema).size() > kMaxSchemaBytes) {
      registration.refused.push_back({def.name, std::string(kRefusedLargeSchema)});
      continue;
    }
    if (registry.contains(tool->name())) {
      registration.refused.push_back({def.name, tool::duplicate_tool_text(tool->name())});
      continue;
    }
    // Checked above: the name is new.
    (void)registry.register_(std::move(tool));
    ++registration.registered;
  }
  co_return registration;
}

}  // namespace agent_core::mcp
