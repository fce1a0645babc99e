#include "agent_core/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace agent_core::mcp {

using nlohmann::json;

namespace {

static_assert(tool::kMaxDefinitionBytes == std::size_t{64} << 10,
              "kRefusedLargeDefinition names the limit");

// Keywords whose value is a schema or a list of schemas, and keywords whose value maps names
// to schemas. Other members (a default, an example, a const) hold data, never a schema.
constexpr std::array<std::string_view, 15> kSchemaKeywords = {"items",
                                                              "additionalItems",
                                                              "additionalProperties",
                                                              "contains",
                                                              "not",
                                                              "if",
                                                              "then",
                                                              "else",
                                                              "propertyNames",
                                                              "unevaluatedItems",
                                                              "unevaluatedProperties",
                                                              "anyOf",
                                                              "oneOf",
                                                              "allOf",
                                                              "prefixItems"};
constexpr std::array<std::string_view, 5> kSchemaMapKeywords = {
    "properties", "patternProperties", "$defs", "definitions", "dependentSchemas"};

bool is_one_of(std::string_view key, std::span<const std::string_view> keys) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool is_array_schema(const json& schema) {
  const auto type = schema.find("type");
  if (type == schema.end()) {
    return false;
  }
  if (type->is_array()) {
    return std::find(type->begin(), type->end(), json("array")) != type->end();
  }
  return *type == "array";
}

// Gives every array schema inside `schema` that has no "items" an empty one.
void add_missing_items(json& schema) {
  std::vector<json*> pending{&schema};
  const auto push = [&pending](json& value) {
    if (value.is_array()) {
      for (json& item : value) {
        pending.push_back(&item);
      }
    } else {
      pending.push_back(&value);
    }
  };
  while (!pending.empty()) {
    json& node = *pending.back();
    pending.pop_back();
    if (!node.is_object()) {
      continue;
    }
    if (is_array_schema(node) && !node.contains("items")) {
      node["items"] = json::object();
    }
    for (auto& [key, value] : node.items()) {
      if (is_one_of(key, kSchemaKeywords)) {
        push(value);
      } else if (is_one_of(key, kSchemaMapKeywords) && value.is_object()) {
        for (auto& [name, member] : value.items()) {
          pending.push_back(&member);
        }
      }
    }
  }
}

// The schema as the model APIs take it: an object with a "type", and arrays with "items".
json offered_schema(const json& schema) {
  if (!schema.is_object()) {
    return json{{"type", "object"}};
  }
  json offered = schema;
  if (!offered.contains("type")) {
    offered["type"] = "object";
  }
  add_missing_items(offered);
  return offered;
}

// Bytes that the definition of `def` takes at the least, read before it is built: a definition
// that is too large is refused without a walk of its schema.
std::size_t least_definition_bytes(const std::string& qualified, const McpToolDef& def) {
  return qualified.size() + def.description.size() +
         (def.input_schema.is_object() ? support::to_compact(def.input_schema).size() : 0);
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
    tool::ToolRegistry& registry, std::shared_ptr<McpClient> client, tool::ToolBudget& budget) {
  auto defs = co_await client->list_tools();
  if (!defs) {
    co_return std::unexpected(std::move(defs.error()));
  }
  Registration registration;
  for (const auto& def : *defs) {
    const std::string name = McpTool::qualified(client->server_id(), def.name);
    if (budget.closed()) {
      const std::size_t before = budget.left_out();
      budget.leave_out(name);
      registration.past_budget += budget.left_out() - before;
      continue;
    }
    if (!tool::model_apis_accept_name(name)) {
      registration.refused.push_back({def.name, std::string(kRefusedName)});
      continue;
    }
    if (!model_apis_accept_schema(def.input_schema)) {
      registration.refused.push_back({def.name, std::string(kRefusedSchema)});
      continue;
    }
    if (least_definition_bytes(name, def) > budget.limits().max_definition_bytes) {
      registration.refused.push_back({def.name, std::string(kRefusedLargeDefinition)});
      continue;
    }
    if (registry.contains(name)) {
      registration.refused.push_back({def.name, tool::duplicate_tool_text(name)});
      continue;
    }
    auto tool = std::make_shared<McpTool>(client, def);
    switch (budget.take(tool->schema())) {
      case tool::ToolBudget::Fit::TooLarge:
        registration.refused.push_back({def.name, std::string(kRefusedLargeDefinition)});
        continue;
      case tool::ToolBudget::Fit::PastBudget:
        ++registration.past_budget;
        continue;
      case tool::ToolBudget::Fit::Taken:
        break;
    }
    // Checked above: the name is new.
    (void)registry.register_(std::move(tool));
    ++registration.registered;
  }
  co_return registration;
}

}  // namespace agent_core::mcp
