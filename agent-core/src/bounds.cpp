/*
 * Decides which tools a run may use, from an optional list of names and a separate screen flag. A
 * reach parsed from JSON selects preset bounds, which another set can narrow before tools are
 * checked against the result. An absent list allows every name; an empty one allows none, though
 * the computer tool follows the flag alone.
 */
#include "agent_core/bounds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "agent_core/json_read.hpp"

namespace agent_core::bounds {

namespace {
// Indexed by the enumerator's value and cast back when parsing, so the order must match Reach.
constexpr std::array<std::string_view, 3> kReachNames = {"quiet", "screen_only", "tools"};

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}
}  // namespace

std::string_view reach_name(Reach reach) {
  return kReachNames.at(static_cast<std::size_t>(reach));
}

std::expected<Reach, std::string> reach_from_json(const nlohmann::json& value) {
  if (!value.is_string()) {
    return std::unexpected(json_read::invalid_type(value, "variant identifier"));
  }
  const auto& name = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kReachNames.size(); ++i) {
    if (name == kReachNames[i]) {
      return static_cast<Reach>(i);
    }
  }
  return std::unexpected(json_read::unknown_variant(name, kReachNames));
}

Bounds Bounds::for_reach(Reach reach) {
  const auto names = [](std::initializer_list<std::string_view> list) {
    return std::vector<std::string>(list.begin(), list.end());
  };
  switch (reach) {
    case Reach::Quiet:
      return Bounds{names({kRememberTool, kVaultListTool, kVaultReadTool, kVaultSearchTool}),
                    true, reach};
    case Reach::ScreenOnly:
      return Bounds{
          names({kComputerTool, kRememberTool, kVaultListTool, kVaultReadTool, kVaultSearchTool}),
          false, reach};
    case Reach::Tools:
      break;
  }
  return Bounds{std::nullopt, false, Reach::Tools};
}

Bounds Bounds::narrowed_by(const Bounds& other) && {
  Bounds result;
  if (!allowed) {
    result.allowed = other.allowed;
  } else if (other.allowed) {
    // Created before the loop so that lists with nothing in common give an empty list, which
    // refuses, not an absent one, which would allow everything. Shared names keep this side's
    // order: {a, b, c} narrowed by {c, a} gives {a, c}.
    result.allowed.emplace();
    for (auto& name : *allowed) {
      if (contains(*other.allowed, name)) {
        result.allowed->push_back(std::move(name));
      }
    }
  } else {
    result.allowed = std::move(allowed);
  }
  result.no_screen = no_screen || other.no_screen;
  // Quiet on either side wins; otherwise this side's reach stands, and the other's fills in only
  // where this side has none.
  if (reach == Reach::Quiet) {
    result.reach = Reach::Quiet;
  } else if (!reach) {
    result.reach = other.reach;
  } else if (other.reach == Reach::Quiet) {
    result.reach = Reach::Quiet;
  } else {
    result.reach = reach;
  }
  return result;
}

bool Bounds::permits_tool(std::string_view name) const {
  if (name == kComputerTool) {
    return !no_screen;
  }
  return !allowed || contains(*allowed, name);
}

// Decides exactly as permits_tool does but words the refusal, so a rule changed in one must change
// in both.
std::expected<void, std::string> Bounds::permits(std::string_view tool_name) const {
  if (tool_name == kComputerTool) {
    if (no_screen) {
      return std::unexpected(std::string("this task was sent without the screen in reach"));
    }
    return {};
  }
  if (allowed && !contains(*allowed, tool_name)) {
    return std::unexpected(fmt::format("'{}' is outside this task's reach", tool_name));
  }
  return {};
}

}  // namespace agent_core::bounds
