#include "keltopc_host_core/agent/runner.hpp"

namespace keltopc_host_core::agent::runner {

namespace bounds = agent_core::bounds;

std::pair<bool, std::optional<std::vector<std::string>>> bounds_for_reach(std::uint8_t reach) {
  const std::vector<std::string> off_screen{
      std::string(bounds::kRememberTool), std::string(bounds::kVaultListTool),
      std::string(bounds::kVaultReadTool), std::string(bounds::kVaultSearchTool)};
  switch (reach) {
    case 1:
      return {true, off_screen};
    case 2:
      return {false, std::nullopt};
    default: {
      std::vector<std::string> tools{std::string(bounds::kComputerTool)};
      tools.insert(tools.end(), off_screen.begin(), off_screen.end());
      return {false, std::move(tools)};
    }
  }
}

bounds::Reach request_reach(std::uint8_t reach) {
  switch (reach) {
    case 1:
      return bounds::Reach::Quiet;
    case 2:
      return bounds::Reach::Tools;
    default:
      return bounds::Reach::ScreenOnly;
  }
}

}  // namespace keltopc_host_core::agent::runner
