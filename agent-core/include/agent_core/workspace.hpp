// The workspaces the owner lists in workspaces.json (slug, display name, whether the agent may
// automate it, and why not), and the check a run's workspace must pass before the run starts.
// Plain values; reading and checking have no side effects.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_core::workspace {

struct Workspace {
  std::string slug;  // matched exactly against a run's workspace
  std::string name;  // display name, used in the refusal sentence
  bool automation = true;
  std::optional<std::string> reason;  // the refusal text when automation is off

  friend bool operator==(const Workspace&, const Workspace&) = default;
};

struct Registry {
  std::vector<Workspace> workspaces;  // file order; the first of equal slugs decides

  // Reads the text of workspaces.json: an object whose optional "workspaces" array holds
  // objects with "slug" and "name" (required strings), "automation" (boolean, default true)
  // and "reason" (string or null). Unknown keys are skipped. The error is the reader's message
  // with its place: "missing field `name` at line 4 column 5".
  [[nodiscard]] static std::expected<Registry, std::string> from_json_text(std::string_view text);

  // Permitted, or the refusal text. No workspace is always permitted.
  [[nodiscard]] std::expected<void, std::string> may_automate(
      const std::optional<std::string>& slug) const;

  friend bool operator==(const Registry&, const Registry&) = default;
};

}  // namespace agent_core::workspace
