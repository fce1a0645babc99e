// Tools the agent can call besides the computer, and the registry of one run's tools. A tool is
// a shared object that may be called from any thread of the run's runtime. The registry is
// filled by one task before the first model call and only read afterwards; it has no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_core/llm.hpp"
#include "agent_core/types.hpp"

namespace agent_core::tool {

using llm::ContentBlock;
using types::AgentError;

class Tool {
 public:
  virtual ~Tool() = default;
  // The name the model calls the tool by.
  [[nodiscard]] virtual std::string_view name() const = 0;
  // The definition offered to the model: {"name", "description", "input_schema"}.
  [[nodiscard]] virtual nlohmann::json schema() const = 0;
  // Runs the tool on the model's input, which must outlive the returned operation; a success is
  // the content of the tool result.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<ContentBlock>, AgentError>>
  call(const nlohmann::json& input) = 0;
};

// A registration and a look-up each cost the same however many tools the registry holds: a tool
// server may list thousands.
class ToolRegistry {
 public:
  // Appends the tool. A name the registry already holds is refused, naming it: the model APIs
  // refuse a request that offers two tools under one name.
  [[nodiscard]] std::expected<void, AgentError> register_(std::shared_ptr<Tool> tool);

  // The tool whose name equals `name` exactly, or nullptr.
  [[nodiscard]] std::shared_ptr<Tool> find(std::string_view name) const;
  // Every tool's definition, in registration order.
  [[nodiscard]] std::vector<nlohmann::json> schemas() const;
  // The tools in registration order.
  [[nodiscard]] const std::vector<std::shared_ptr<Tool>>& tools() const { return tools_; }
  [[nodiscard]] bool contains(std::string_view name) const { return places_.contains(name); }
  [[nodiscard]] std::size_t size() const { return tools_.size(); }

 private:
  struct NameHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  std::vector<std::shared_ptr<Tool>> tools_;
  // Each tool's name, to its place in tools_.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> places_;
};

// The error text for a second tool under a name already registered.
[[nodiscard]] std::string duplicate_tool_text(std::string_view name);

// Whether the model APIs take `name` as a tool's name: 1 to 64 ASCII letters, digits, "_" and
// "-". They refuse a whole request that offers any other.
[[nodiscard]] bool model_apis_accept_name(std::string_view name);

}  // namespace agent_core::tool
