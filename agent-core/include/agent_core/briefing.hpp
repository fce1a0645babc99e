// The material of one morning or evening briefing, gathered from the notes vault: the portfolio
// status page, the project pages of the workspaces open to automation, the month's journal page
// and the open follow-ups, with everything about excluded workspaces hidden, and the prompt the
// briefing run receives. Only reads, through the vault; pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/vault.hpp"
#include "agent_core/workspace.hpp"

namespace agent_core::briefing {

// One page of material under its title.
struct Material {
  std::string title;
  std::string text;

  friend bool operator==(const Material&, const Material&) = default;
};

// Hides the lines, and whole sections under headings, that mention a workspace excluded from
// automation. Headings are read as the owner's Markdown viewer shows them: 1 to 6 "#" followed
// by a blank, a tab or the line's end, indented by up to three spaces, a U+FEFF at the line's
// start read past; no line of a fenced code block (``` or ~~~) is one. Underlined headings are
// read as plain lines.
class Redactor {
 public:
  // What stands for a run of omitted lines.
  static constexpr std::string_view kPlaceholder = "> [omitted: excluded from automation]";

  // Flattened texts (ASCII letters and digits, lower-cased), each at least three characters,
  // without repeats.
  std::vector<std::string> terms;
  // The slugs of the excluded workspaces, whose project pages the vault tools refuse.
  std::vector<std::string> excluded_slugs;

  // The terms of every workspace whose automation is off: its slug, its name, and each word of
  // its name of three or more capital letters A to Z.
  [[nodiscard]] static Redactor for_excluded(std::span<const workspace::Workspace> workspaces);

  // `text` with every line that holds a term replaced by "> [omitted: excluded from
  // automation]" (one for a run of omitted lines), and a matching heading's whole section gone.
  [[nodiscard]] std::string apply(std::string_view text) const;

  // Whether apply omits each line of `text`, in order (lines as apply splits them); empty
  // without terms. What judges a line by its place (search hits) hides the same lines.
  [[nodiscard]] std::vector<bool> omitted_lines(std::string_view text) const;

 private:
  // Calls on_line(line, omitted) for every line of `text`.
  template <typename OnLine>
  void judge_lines(std::string_view text, OnLine on_line) const;
};

// One page read through the vault, cut to `limit` bytes at a character boundary with a note
// appended; none when the vault refuses or cannot read it.
[[nodiscard]] std::optional<std::string> read_capped(const vault::Vault& vault,
                                                     std::string_view path, std::size_t limit);

struct Briefing {
  std::string date;                        // as the caller gave it: 2026-01-05
  std::vector<Material> material;          // in the order of collection
  std::vector<std::string> excluded;       // "Name" or "Name — reason"
  std::vector<std::string> missing_pages;  // workspaces without a readable project page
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
