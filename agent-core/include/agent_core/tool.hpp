// Tools the agent can call besides the computer, and the registry of one run's tools. A tool is
// a shared object that may be called from any thread of the run's runtime. The registry is
// filled by one task before the first model call and only read afterwards; it has no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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

// How much one model request may offer: the count is the client's API's own rule (the client
// says it); every call sends each definition again, so one tool or the whole list is kept to a
// size worth sending with every step.
inline constexpr std::size_t kMaxDefinitionBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxToolListBytes = std::size_t{256} << 10;

struct ToolLimits {
  std::optional<std::size_t> max_tools;  // none: as many as fit in the bytes
  std::size_t max_definition_bytes = kMaxDefinitionBytes;
  std::size_t max_list_bytes = kMaxToolListBytes;
  // The bytes a definition takes in the request as it is sent; none: definition_bytes.
  std::function<std::size_t(const nlohmann::json& definition)> sent_bytes = nullptr;
};

// The limits of a request that `client` sends: its API's count, and each definition measured in
// the form the client sends it. The client is kept for the measure.
[[nodiscard]] ToolLimits limits_of(std::shared_ptr<const llm::LlmClient> client);

// The size of a tool's definition as it is offered: its compact JSON, which holds the name, the
// description and the input schema.
[[nodiscard]] std::size_t definition_bytes(const nlohmann::json& definition);

// One budget for the whole tool list of a run, spent in the order the request lists its tools'
// sources: the first-party tools first, then each tool server's tools in the server's order.
// Sizes are those of the list as the request sends it: each definition as `sent_bytes` measures
// it, with the array's brackets and commas. A definition larger than the limit of one is
// refused on its own; the first tool past the count or the bytes of the list closes the budget,
// and every later tool is left out too, so what is left out is the end of the list. A budget
// with room for no tool at all (its count reached, or fewer bytes left than the smallest
// definition a tool server's tool can have) is closed as well. Tools the run never offers cost
// nothing. Used by the one task that assembles a run's tools; no lock.
class ToolBudget {
 public:
  using Offered = std::function<bool(std::string_view name)>;
  enum class Fit : std::uint8_t { Taken, TooLarge, PastBudget };

  // `offered` says which tools the run offers; none offers them all.
  explicit ToolBudget(ToolLimits limits = {}, Offered offered = nullptr);

  // A first-party tool: offered whatever it costs, and counted when the run offers it.
  void reserve(const nlohmann::json& definition);
  // A tool server's tool whose definition is `definition`.
  [[nodiscard]] Fit take(const nlohmann::json& definition);
  // Counts a tool left out unexamined once the budget is closed; a tool the run does not offer
  // is not counted.
  void leave_out(std::string_view name);

  [[nodiscard]] bool offers(std::string_view name) const { return !offered_ || offered_(name); }
  // True once no later tool can be offered: every one would be left out.
  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::size_t tools() const { return tools_; }
  // The bytes of the list as sent so far, brackets and commas included.
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  [[nodiscard]] std::size_t left_out() const { return left_out_; }
  [[nodiscard]] const ToolLimits& limits() const { return limits_; }

 private:
  // The bytes of `definition` as it is sent.
  [[nodiscard]] std::size_t own_bytes(const nlohmann::json& definition) const;
  // The bytes `definition` adds to the list: its own, and a comma or the brackets.
  [[nodiscard]] std::size_t cost(const nlohmann::json& definition) const;

  ToolLimits limits_;
  Offered offered_;
  std::size_t smallest_ = 0;  // the cost of the smallest definition a server's tool can have
  std::size_t tools_ = 0;
  std::size_t bytes_ = 0;
  std::size_t left_out_ = 0;
  bool closed_ = false;
};

// The error text for a second tool under a name already registered.
[[nodiscard]] std::string duplicate_tool_text(std::string_view name);

// Whether the model APIs take `name` as a tool's name: 1 to 64 ASCII letters, digits, "_" and
// "-". They refuse a whole request that offers any other.
[[nodiscard]] bool model_apis_accept_name(std::string_view name);

}  // namespace agent_core::tool
