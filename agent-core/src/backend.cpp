#include "agent_core/backend.hpp"

namespace agent_core::backend {

nlohmann::json computer_tool_schema(std::uint32_t width, std::uint32_t height,
                                    bool enable_zoom) {
  // nlohmann::json keeps object members in a sorted map, so they are written by name.
  nlohmann::json schema = {{"type", "computer_20251124"},
                           {"name", "computer"},
                           {"display_width_px", width},
                           {"display_height_px", height},
                           {"display_number", 1}};
  if (enable_zoom) schema["enable_zoom"] = true;
  return schema;
}

}  // namespace agent_core::backend
