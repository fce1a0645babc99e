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
// automation. Where it cannot be sure what the owner's Markdown viewer shows, it hides more:
// - a line that reads as a heading (1 to 6 "#", then a blank, a tab or the line's end) once a
//   U+FEFF at its start and the marks of its containers ("> ", a list item's marker, indents)
//   are read past, and that names an excluded workspace, starts hiding its section wherever it
//   stands, in code, an HTML block, a block quote or a list item alike; so does an underlined
//   heading that names one;
// - the section ends only at a heading of its level or higher that CommonMark reads as a
//   heading of the page itself (not in a block quote or list item, and so outside every code
//   block and HTML block) and written with "#": underlined headings never end one.
// The page's blocks are read by cmark, whose reading ends a fence left open in a list item with
// the item, as viewers do.
class Redactor {
 public:
  // What stands for a run of omitted lines.
  static constexpr std::string_view kPlaceholder = "> [omitted: excluded from automation]";

  // Flattened texts (ASCII letters and digits, lower-cased, full-width forms read as ASCII),
  // each at least three characters, without repeats.
  std::vector<std::string> terms;
  // For a name whose flattened form is too short to be a term but that has letters or digits of
  // other scripts ("Ωμέγα"): those letters and digits, NFKC-normalised and case-folded.
  std::vector<std::string> script_terms;
  // The slugs of the excluded workspaces, whose project pages and folders the vault tools
  // refuse.
  std::vector<std::string> excluded_slugs;

  // The terms of every workspace whose automation is off: its slug, its name, and each word of
  // its name of three or more capital letters A to Z.
  [[nodiscard]] static Redactor for_excluded(std::span<const workspace::Workspace> workspaces);

  // Whether there is nothing to hide.
  [[nodiscard]] bool empty() const { return terms.empty() && script_terms.empty(); }

  // Whether one line of text names an excluded workspace.
  [[nodiscard]] bool names_excluded(std::string_view line) const;

  // `text` with every line that holds a term replaced by "> [omitted: excluded from
  // automation]" (one for a run of omitted lines), and a matching heading's whole section gone.
  [[nodiscard]] std::string apply(std::string_view text) const;

  // Whether apply omits each line of `text`, in order (lines as apply splits them); empty
  // when there is nothing to hide. What judges a line by its place (search hits) hides the
  // same lines.
  [[nodiscard]] std::vector<bool> omitted_lines(std::string_view text) const;

  // Whether apply would omit any line of `text`.
  [[nodiscard]] bool hides_any(std::string_view text) const;

 private:
  // Calls on_line(line, omitted) for every line of `text`.
  template <typename OnLine>
  void judge_lines(std::string_view text, OnLine on_line) const;
};

// The remembered facts as a briefing run sees them: a fact whose key or value `redactor` would
// hide, in part or whole, is never recalled, so it reaches neither the system prompt nor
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
