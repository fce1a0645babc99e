// What one agent task may touch: an optional list of tool names, whether the screen is taken
// away, and the preset (reach) the sender chose. Derived once per task and read-only after;
// plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_core::bounds {

// The names the presets use.
inline constexpr std::string_view kComputerTool = "computer";
inline constexpr std::string_view kRememberTool = "remember";
inline constexpr std::string_view kVaultListTool = "vault__list";
inline constexpr std::string_view kVaultReadTool = "vault__read";
inline constexpr std::string_view kVaultSearchTool = "vault__search";

enum class Reach : std::uint8_t {
  Quiet = 0,       // no screen; only the remember and notes-vault tools; no approval questions
  ScreenOnly = 1,  // the computer tool plus the remember and notes-vault tools
  Tools = 2,       // no preset limit
};

// "quiet", "screen_only", "tools".
[[nodiscard]] std::string_view reach_name(Reach reach);
// A JSON string equal to one of the names (case-sensitive). The generic object form
// {"quiet": null} is refused.
[[nodiscard]] std::expected<Reach, std::string> reach_from_json(const nlohmann::json& value);

struct Bounds {
  // Tool names that may be called; none means every tool. The computer tool is not governed
  // by this list.
  std::optional<std::vector<std::string>> allowed;
  bool no_screen = false;
  std::optional<Reach> reach;

  [[nodiscard]] static Bounds for_reach(Reach reach);
  // This preset combined with `other`: lists intersect in this list's order, either side can
  // take the screen away, and quiet wins over any other reach.
  [[nodiscard]] Bounds narrowed_by(const Bounds& other) &&;

  // May a tool of this name be offered and called.
  [[nodiscard]] bool permits_tool(std::string_view name) const;
  // May a planned step run: `tool_name` is the step's tool name, "computer" for a computer
  // action. The refusal is a sentence for the model.
  [[nodiscard]] std::expected<void, std::string> permits(std::string_view tool_name) const;

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

}  // namespace agent_core::bounds
