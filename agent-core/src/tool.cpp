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

ToolBudget::ToolBudget(ToolLimits limits, Offered offered)
    : limits_(limits), offered_(std::move(offered)) {}

void ToolBudget::reserve(const nlohmann::json& definition) {
  const auto name = definition.find("name");
  if (name != definition.end() && name->is_string() &&
      !offers(name->get_ref<const std::string&>())) {
    return;
  }
  ++tools_;
  bytes_ += definition_bytes(definition);
}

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
  const std::size_t size = definition_bytes(definition);
  if (size > limits_.max_definition_bytes) {
    return Fit::TooLarge;
  }
  if ((limits_.max_tools && tools_ >= *limits_.max_tools) ||
      size > limits_.max_list_bytes - std::min(bytes_, limits_.max_list_bytes)) {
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
