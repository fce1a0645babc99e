#include "agent_core/tool.hpp"

#include <fmt/format.h>

namespace agent_core::tool {

std::string duplicate_tool_text(std::string_view name) {
  return fmt::format("a tool named '{}' is already registered", name);
}

std::expected<void, AgentError> ToolRegistry::register_(std::shared_ptr<Tool> tool) {
  if (contains(tool->name())) {
    return std::unexpected(AgentError::tool(duplicate_tool_text(tool->name())));
  }
  tools_.push_back(std::move(tool));
  return {};
}

std::shared_ptr<Tool> ToolRegistry::find(std::string_view name) const {
  for (const auto& tool : tools_) {
    if (tool->name() == name) {
      return tool;
    }
  }
  return nullptr;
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
