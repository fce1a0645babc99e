// A connected MCP server as the agent sees it, and the adapter that offers each of its tools to
// the model under the qualified name "<server>__<tool>". Clients are shared objects that may
// be called from any thread; a client that must serialise its requests does so itself. Each
// McpTool keeps its client alive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/tool.hpp"

namespace agent_core::mcp {

using types::AgentError;

// One tool as the server lists it.
struct McpToolDef {
  std::string name;
  std::string description;  // empty when the server gave none
  nlohmann::json input_schema;
  friend bool operator==(const McpToolDef&, const McpToolDef&) = default;
};

class McpClient {
 public:
  virtual ~McpClient() = default;
  // The id the server is configured under.
  [[nodiscard]] virtual std::string_view server_id() const = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<McpToolDef>, AgentError>>
  list_tools() = 0;
  // Calls the server's own tool `name`; `name` and `arguments` must outlive the operation.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, AgentError>> call_tool(
      std::string_view name, const nlohmann::json& arguments) = 0;
};

class McpTool final : public tool::Tool {
 public:
  // Builds the definition offered to the model once. The model APIs take only an object schema
  // with a "type": one that is not a JSON object is offered as {"type": "object"}, an object
  // without "type" gets "type": "object". An array schema anywhere inside without "items" gets
  // "items": {}, which means the same: the chat completions API refuses the whole request over
  // an array schema without it. The walk visits each value of the schema once, on a stack of
  // its own, so its depth costs no call stack and its time follows the schema's size.
  McpTool(std::shared_ptr<McpClient> client, const McpToolDef& def);

  // `server`, "__", `tool`, neither checked nor escaped.
  [[nodiscard]] static std::string qualified(std::string_view server, std::string_view tool);

  [[nodiscard]] std::string_view name() const override { return qualified_; }
  [[nodiscard]] nlohmann::json schema() const override { return definition_; }
  // The server's answer as one text block; a failure is AgentError::Tool "<name>: <error>".
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<llm::ContentBlock>, AgentError>>
  call(const nlohmann::json& input) override;

  [[nodiscard]] const std::string& server_tool_name() const { return tool_name_; }

 private:
  std::string qualified_;
  std::string tool_name_;
  nlohmann::json definition_;
  std::shared_ptr<McpClient> client_;
};

// Why a listed tool was not registered: its qualified name is not one the model APIs take, its
// input schema is one they refuse, or its definition is too large to send with every request.
inline constexpr std::string_view kRefusedName = "the model APIs refuse its name";
inline constexpr std::string_view kRefusedSchema = "the model APIs refuse its input schema";
inline constexpr std::string_view kRefusedLargeDefinition = "its definition is larger than 64 KiB";

// False for a schema that is an object whose "type" is anything but "object" (a string type, an
// array of types), or that has "anyOf", "oneOf", "allOf", "not" or "enum" at its top level (a
// union of argument shapes, or a rule beside the object's own): one model API or another
// refuses every request that offers such a tool. A schema that is not an object, or has no
// "type", is offered as an object and accepted.
[[nodiscard]] bool model_apis_accept_schema(const nlohmann::json& schema);

// A listed tool that was left out, and why.
struct Refusal {
  std::string tool;    // its own name on the server
  std::string reason;  // kRefused..., or duplicate_tool_text of its qualified name
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct Registration {
  std::size_t registered = 0;
  std::vector<Refusal> refused;  // in the server's order
  std::size_t past_budget = 0;   // left out with the rest of the run's list past its budget
};

// Registers the tools the server lists, in its order, spending `budget`. A tool whose
// qualified name or input schema the model APIs refuse, whose definition is larger than the
// budget takes for one tool, or that the registry already holds (another server's, or listed
// twice), is left out on its own; the server's other tools are registered all the same. Once
// the budget is closed the server's remaining tools are left out unexamined. A failed listing
// comes back unchanged and registers nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<Registration, AgentError>> register_mcp_server(
    tool::ToolRegistry& registry, std::shared_ptr<McpClient> client, tool::ToolBudget& budget);

}  // namespace agent_core::mcp
