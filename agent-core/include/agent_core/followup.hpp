// Follow-ups: the user's short to-do items, kept as a Markdown checklist in followups.md at the
// top of the notes vault, where the user edits them by hand too. Reads and writes texts only;
// pure functions, safe from any thread.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agent_core::followup {

struct Followup {
  // ASCII letters and digits; empty for an item typed by hand.
  std::string id;
  // Trimmed and never empty in a parsed item.
  std::string text;
  bool done = false;

  bool operator==(const Followup&) const = default;

  // {"id":..,"text":..,"done":..} in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The whole file: "# Follow-ups", an empty line, then one "- [ ] text ^id" line per item
// ("[x]" when done, no " ^id" without an id), or "_Nothing outstanding._" for no items. Every
// line ends with "\n". Line breaks inside a text or an id are written as spaces, so an item
// never becomes more than one line.
[[nodiscard]] std::string render(std::span<const Followup> items);

// The items of a file, in file order: every line that parse_line accepts. Lines end at "\n",
// with one "\r" before it dropped. Ill-formed UTF-8 is read as U+FFFD.
[[nodiscard]] std::vector<Followup> parse(std::string_view text);

// One checklist line: optional leading white space, "- " or "* ", then "[ ] ", "[x] " or
// "[X] ", then the text, optionally followed by " ^" and an id of ASCII letters and digits.
// Nothing for any other line or an empty text. `line` must be valid UTF-8.
[[nodiscard]] std::optional<Followup> parse_line(std::string_view line);

// The items not done, in their order.
[[nodiscard]] std::vector<std::reference_wrapper<const Followup>> open(
    std::span<const Followup> items);

}  // namespace agent_core::followup
