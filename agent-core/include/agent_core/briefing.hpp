// The material of one morning or evening briefing, gathered from the notes vault: the portfolio
// status page, the project pages of the workspaces open to automation, the month's journal page
// and the open follow-ups, with everything about excluded workspaces hidden, and the prompt the
// briefing run receives. Only reads, through the vault; pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/memory.hpp"
#include "agent_core/redactor.hpp"
#include "agent_core/vault.hpp"
#include "agent_core/workspace.hpp"

namespace agent_core::briefing {

// One page of material under its title.
struct Material {
  std::string title;
  std::string text;

  friend bool operator==(const Material&, const Material&) = default;
};

// The remembered facts as a briefing run sees them: a fact that `redactor` would hide, in part
// or whole, as the run shows it ("key: value" on one line, line breaks read as blanks) or in its
// key or value alone, is never recalled, so it reaches neither the system prompt nor
// anything else the run shows the model. A null redactor (the exclusions could not be read)
// recalls nothing. Remembering and forgetting pass to `memory` unchanged. Shared across threads
// as `memory` is.
[[nodiscard]] std::shared_ptr<memory::Memory> keeping_exclusions(
    std::shared_ptr<memory::Memory> memory, std::shared_ptr<const Redactor> redactor);

// One page read through the vault, cut to `limit` bytes at a character boundary with a note
// appended; none when the vault refuses or cannot read it.
[[nodiscard]] std::optional<std::string> read_capped(const vault::Vault& vault,
                                                     std::string_view path, std::size_t limit);

struct Briefing {
  std::string date;                        // as the caller gave it: 2026-01-05
  std::vector<Material> material;          // in the order of collection
  std::vector<std::string> excluded;       // "Name" or "Name — reason"
  std::vector<std::string> missing_pages;  // workspaces without a readable project page
  // Workspaces open to automation whose project page is there but was kept out, as its name or
  // place is an excluded workspace's.
  std::vector<std::string> kept_out_pages;
  // Pages that are not UTF-8 text (saved in UTF-16 or UTF-32, or holding NUL bytes), left out
  // unread: "projects/_status.md (the file is in UTF-16 LE; save it as UTF-8)", one line each.
  std::vector<std::string> unreadable_pages;
  std::vector<std::string> open_followups;  // redacted texts of the open follow-ups
  // Why no note was read at all; the briefing then holds no material and no follow-ups.
  std::optional<std::string> notes_left_out;
  bool evening = false;

  // Gathers the material; `month` names the journal page: 2026-01.
  [[nodiscard]] static Briefing collect(const vault::Vault& vault,
                                        const workspace::Registry& registry, bool evening,
                                        std::string_view date, std::string_view month);

  // A briefing that reads none of the notes, and says `why` (one line, as the prompt shows it):
  // what it would read cannot be told apart from what the owner excluded.
  [[nodiscard]] static Briefing without_notes(bool evening, std::string_view date,
                                              std::string_view why);

  // The whole prompt of the briefing run.
  [[nodiscard]] std::string prompt() const;
};

}  // namespace agent_core::briefing
