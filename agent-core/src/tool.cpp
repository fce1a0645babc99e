/*
 * Keeps tools under unique names and decides which tool definitions fit a model's limits. The
 * budget keeps a running byte size of the JSON list the definitions would form, along with a tool
 * count. Definitions charged through reserve() use up room that later take() calls are measured
 * against. The registry is separate from that accounting and lists schemas in registration order.
 */
#include "agent_core/tool.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/json.hpp"

namespace agent_core::tool {

namespace {

constexpr std::size_t kMaxToolName = 64;

}  // namespace

std::string duplicate_tool_text(std::string_view name) {
  return fmt::format("a tool named '{}' is already registered", name);
}

bool model_apis_accept_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolName) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::size_t definition_bytes(const nlohmann::json& definition) {
  return support::to_compact(definition).size();
}

ToolLimits limits_of(std::shared_ptr<const llm::LlmClient> client) {
  ToolLimits limits;
  limits.max_tools = client->max_tools();
  // The callback shares ownership of the client, keeping it alive as long as the limits. The move
  // comes after max_tools() is read, since it empties the pointer.
  limits.sent_bytes = [client = std::move(client)](const nlohmann::json& definition) {
    return client->sent_tool_bytes(definition);
  };
  return limits;
}

ToolBudget::ToolBudget(ToolLimits limits, Offered offered)
    : limits_(std::move(limits)), offered_(std::move(offered)) {
  // A server's tool has a name of at least "s__t", and what it offers holds no less than this;
  // it follows a comma at the least.
  const nlohmann::json smallest{
      {"name", "s__t"}, {"description", ""}, {"input_schema", nlohmann::json::object()}};
  smallest_ = own_bytes(smallest) + 1;
}

std::size_t ToolBudget::own_bytes(const nlohmann::json& definition) const {
  return limits_.sent_bytes ? limits_.sent_bytes(definition) : definition_bytes(definition);
}

std::size_t ToolBudget::cost(const nlohmann::json& definition) const {
  // "[" and "]" around the first; a comma before each later one.
  return own_bytes(definition) + (tools_ == 0 ? 2 : 1);
}

bool ToolBudget::closed() const {
  return closed_ || (limits_.max_tools && tools_ >= *limits_.max_tools) ||
         limits_.max_list_bytes - std::min(bytes_, limits_.max_list_bytes) < smallest_;
}

// Charges the definition without checking any limit; one whose name is not offered costs nothing.
void ToolBudget::reserve(const nlohmann::json& definition) {
  const auto name = definition.find("name");
  if (name != definition.end() && name->is_string() &&
      !offers(name->get_ref<const std::string&>())) {
    return;
  }
  bytes_ += cost(definition);
  ++tools_;
}

// A name that is not offered returns Taken without being charged.
ToolBudget::Fit ToolBudget::take(const nlohmann::json& definition) {
  const auto name = definition.find("name");
  if (name != definition.end() && name->is_string() &&
      !offers(name->get_ref<const std::string&>())) {
    return Fit::Taken;
  }
  if (closed_) {
    ++left_out_;
    return Fit::PastBudget;
  }
  const std::size_t own = own_bytes(definition);
  if (own > limits_.max_definition_bytes) {
    // An oversized definition is refused alone: the budget stays open and left_out_ is unchanged.
    return Fit::TooLarge;
  }
  const std::size_t size = own + (tools_ == 0 ? 2 : 1);
  if ((limits_.max_tools && tools_ >= *limits_.max_tools) ||
      size > limits_.max_list_bytes - std::min(bytes_, limits_.max_list_bytes)) {
    // Closing is permanent, so a later, smaller definition is refused even if it would fit.
    closed_ = true;
    ++left_out_;
    return Fit::PastBudget;
  }
  ++tools_;
  bytes_ += size;
  return Fit::Taken;
}

void ToolBudget::leave_out(std::string_view name) {
  if (offers(name)) {
    ++left_out_;
  }
}

std::expected<void, AgentError> ToolRegistry::register_(std::shared_ptr<Tool> tool) {
  const std::string_view name = tool->name();
  // The size before the push is the new tool's index. A duplicate name leaves both containers
  // unchanged.
  const auto [place, added] = places_.try_emplace(std::string(name), tools_.size());
  if (!added) {
    return std::unexpected(AgentError::tool(duplicate_tool_text(name)));
  }
  tools_.push_back(std::move(tool));
  return {};
}

std::shared_ptr<Tool> ToolRegistry::find(std::string_view name) const {
  const auto place = places_.find(name);
  return place == places_.end() ? nullptr : tools_[place->second];
}

std::vector<nlohmann::json> ToolRegistry::schemas() const {
  std::vector<nlohmann::json> schemas;
  schemas.reserve(tools_.size());
  for (const auto& tool : tools_) {
    schemas.push_back(tool->schema());
  }
  return schemas;
}

}  // namespace agent_core::tool
