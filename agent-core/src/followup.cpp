/*
 * Writes follow-ups as a Markdown checklist and reads such a list back. Each item takes one line:
 * a checkbox, the text, then " ^" and the id if it has one. Reading goes line by line and drops
 * whatever is not a checkbox item, which is how the heading and the line for an empty list
 * disappear again.
 */
#include "agent_core/followup.hpp"

#include <algorithm>

#include "support/text.hpp"
#include "support/utf8.hpp"

namespace agent_core::followup {
namespace {

constexpr std::string_view kHeading = "# Follow-ups\n\n";
constexpr std::string_view kNothing = "_Nothing outstanding._\n";
constexpr std::string_view kIdMarker = " ^";
// A bullet and its space, then "[ ] " or "[x] ".
constexpr std::size_t kPrefixBytes = 6;

// Line breaks become blanks, because parse would otherwise see the rest of the item as a separate
// line and drop it.
void append_one_line(std::string& out, std::string_view text) {
  for (const char c : text) {
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
}

}  // namespace

nlohmann::ordered_json Followup::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["text"] = text;
  out["done"] = done;
  return out;
}

std::string render(std::span<const Followup> items) {
  std::string out(kHeading);
  if (items.empty()) {
    out += kNothing;
    return out;
  }
  for (const Followup& item : items) {
    out += item.done ? "- [x] " : "- [ ] ";
    append_one_line(out, item.text);
    if (!item.id.empty()) {
      out += kIdMarker;
      append_one_line(out, item.id);
    }
    out += '\n';
  }
  return out;
}

std::vector<Followup> parse(std::string_view text) {
  std::string valid;
  // The repaired copy lives in valid and text then points into it, so valid has to outlast the
  // loop.
  if (!support::utf8::is_valid(text)) {
    valid = support::utf8::replace_invalid(text);
    text = valid;
  }
  std::vector<Followup> items;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (auto item = parse_line(line)) {
      items.push_back(std::move(*item));
    }
  }
  return items;
}

std::optional<Followup> parse_line(std::string_view line) {
  line = support::utf8::trim_white_space_start(line);
  if (line.size() < kPrefixBytes || (line[0] != '-' && line[0] != '*') || line[1] != ' ') {
    return std::nullopt;
  }
  const std::string_view box = line.substr(2, 4);
  bool done = false;
  if (box == "[x] " || box == "[X] ") {
    done = true;
  } else if (box != "[ ] ") {
    return std::nullopt;
  }
  const std::string_view body = line.substr(kPrefixBytes);

  Followup item;
  item.done = done;
  std::string_view text = body;
  // The last marker decides: "- [ ] cut 2 ^3 cards ^a1" gives the id "a1" and the text "cut 2 ^3
  // cards". If what follows it is empty or not purely ASCII letters and digits, the marker stays
  // in the text and the id stays empty.
  const std::size_t marker = body.rfind(kIdMarker);
  if (marker != std::string_view::npos) {
    const std::string_view id = body.substr(marker + kIdMarker.size());
    if (!id.empty() && std::all_of(id.begin(), id.end(), support::is_ascii_alnum)) {
      item.id = id;
      text = body.substr(0, marker);
    }
  }
  text = support::utf8::trim_white_space(text);
  if (text.empty()) {
    return std::nullopt;
  }
  item.text = text;
  return item;
}

// The results refer to the elements of items, so they are valid only as long as that storage is.
std::vector<std::reference_wrapper<const Followup>> open(std::span<const Followup> items) {
  std::vector<std::reference_wrapper<const Followup>> result;
  for (const Followup& item : items) {
    if (!item.done) {
      result.emplace_back(item);
    }
  }
  return result;
}

}  // namespace agent_core::followup
