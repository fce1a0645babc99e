// Feeds arbitrary text to the briefing redaction. The first line names an excluded workspace
// (slug and name, in any script); the rest is the page. No line of the result but the
// placeholder names the workspace, no two placeholders follow each other, and every kept line
// is a line of the page. Pages of 64 KiB of nested containers are read without recursion.
// Blocks are judged too: from the same input a page is built of a label naming the workspace
// (a heading, a table's header or caption, a term, a legend, a figure's caption, a summary, a
// footnote, a heading named only in its markup) and a marker in what it labels, followed by a
// blank line and the input's own text; the marker never comes back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/briefing.hpp"
#include "support/text.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "redactor_fuzz: %s\n", what);
  __builtin_trap();
}

constexpr std::string_view kPlaceholder = "> [omitted: excluded from automation]";

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    out.push_back(line);
  }
  return out;
}

// The lines that joining with "\n" made.
std::vector<std::string_view> joined_lines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) {
    return out;
  }
  while (true) {
    const std::size_t newline = text.find('\n');
    out.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(newline + 1);
  }
}

constexpr std::string_view kMarker = "Qz7marker";

// The forms of a label and what it labels: {N} stands for the name, {F} for words, {M} for the
// marker, {S} for the name's letters and digits joined with "-". Those whose content is HTML
// come last.
constexpr std::string_view kLabelled[] = {
    "## {N}\n\n{F} {M}\n",
    "| item | {N} | x |\n|---|:-:|---|\n| {F} | {M} | 1 |\n",
    "item | {N}\n--- | ---\n{F} | {M}\n",
    "| {N} |\n|---|\n| {F} {M} |\n",
    "[^1]: {N}\n\n    {F} {M}\n",
    "## [Plans][s]\n\n{F} {M}\n\n[s]: https://{S}.example\n",
    "## ![logo]({S}.png)\n\n{F} {M}\n",
    "| item | [Plans][s] |\n|---|---|\n| {F} | {M} |\n\n[s]: https://{S}.example\n",
    "## [Plans]({S}%2Eexample)\n\n{F} {M}\n",
    "[^1]: {N}\n\n    {F}\n{M}\n",
    "{N}\n\n: {F}\n\n    {M}\n",
    "<table>\n<tr><th>item</th><th>{N}</th></tr>\n<tr><td>{F}</td><td>{M}</td></tr>\n</table>\n",
    "<table>\n<caption>{N}</caption>\n<tr><td>{F} {M}</td></tr>\n</table>\n",
    "<dl>\n<dt>{F}</dt>\n<dd>{F}</dd>\n<dt>{N}</dt>\n<dd>{F} {M}</dd>\n</dl>\n",
    "<dl>\n<dt>{N}</dt>\n<dt>{F}</dt>\n<dd>{F} {M}</dd>\n</dl>\n",
    "<dl>\n<div><dt>{N}</dt>\n<dd>{F} {M}</dd></div>\n</dl>\n",
    "<table>\n<tr><td>item</td><td>{N}</td></tr>\n<tr><td>{F}</td><td>{M}</td></tr>\n</table>\n",
    "<table>\n<tr><td>{F} {M}</td></tr>\n<tfoot><tr><td>{N}</td></tr></tfoot>\n</table>\n",
    "<section aria-label=\"{N}\">\n\n{F} {M}\n\n</section>\n",
    "<fieldset>\n<legend>{N}</legend>\n<p>{F} {M}</p>\n</fieldset>\n",
    "<figure>\n<p>{F} {M}</p>\n<figcaption>{N}</figcaption>\n</figure>\n",
    "<details>\n<summary>{N}</summary>\n<p>{F} {M}</p>\n</details>\n",
    "<h2>{N}</h2>\n\n{F} {M}\n",
    "<h2><img src=\"logo.png\" alt=\"{N}\"></h2>\n\n{F} {M}\n",
    "<h2 title=\"{N}\">Plans</h2>\n\n{F} {M}\n",
    "<h2><a href=\"https://{S}.example\">Plans</a></h2>\n\n{F} {M}\n",
};

// Only letters and digits of any script and blanks: what a name or words may hold without
// changing the form they stand in.
std::string plain(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (support::is_ascii_alnum(c) || c == ' ' || static_cast<unsigned char>(c) >= 0x80U) {
      out += c;
    }
  }
  return out;
}

std::string replaced_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out += to;
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// The page built from `name` (plain) and `page`: a form chosen by the page's first byte, written
// as its second byte's bits ask, with words from the rest of its first line and, after a blank
// line, the rest of the page. Empty when the input makes none that names the workspace.
std::string labelled_page(const agent_core::briefing::Redactor& redactor, const std::string& name,
                          std::string_view page) {
  if (page.size() < 2) {
    return {};
  }
  const std::string_view form =
      kLabelled[static_cast<unsigned char>(page[0]) % std::size(kLabelled)];
  const bool html = form.starts_with('<');
  const auto bits = static_cast<unsigned char>(page[1]);
  page.remove_prefix(2);
  const std::size_t newline = page.find('\n');
  std::string words = plain(page.substr(0, std::min(newline, std::size_t{200})));
  if (words.find_first_not_of(' ') == std::string::npos) {
    words = "w";
  }
  const std::string_view rest =
      newline == std::string_view::npos ? std::string_view() : page.substr(newline + 1);
  std::string slug;
  for (const char c : name) {
    if (support::is_ascii_alnum(c)) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  if (form.find("{S}") != std::string_view::npos && !redactor.names_excluded(slug)) {
    return {};
  }
  std::string label = name;
  if ((bits & 1U) != 0 && !label.empty() && support::is_ascii_letter(label[0])) {
    // The first letter as a reference.
    label = "&#" + std::to_string(static_cast<int>(label[0])) + ";" + label.substr(1);
  }
  if ((bits & 2U) != 0 && form.find("\"{N}\"") == std::string_view::npos) {
    label = "<b>" + label + "</b>";
  }
  std::string built = replaced_all(form, "{N}", label);
  if ((bits & 4U) != 0 && html) {
    // Blank lines between the lines of HTML: blocks of their own.
    built = replaced_all(built, "\n", "\n\n");
  }
  built = replaced_all(built, "{S}", slug);
  built = replaced_all(built, "{F}", words);
  built = replaced_all(built, "{M}", kMarker);
  if ((bits & 8U) != 0) {
    built = replaced_all(built, "\n", "\r\n");
  }
  if ((bits & 16U) != 0) {
    built = "> " + replaced_all(built, "\n", "\n> ");
  }
  return built + "\n\n" + std::string(rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace briefing = agent_core::briefing;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) {
    return 0;
  }
  const std::string name(input.substr(0, newline));
  const std::string_view page = input.substr(newline + 1);
  // A page may quote the placeholder itself; its lines would then be ambiguous.
  if (page.find(kPlaceholder) != std::string_view::npos) {
    return 0;
  }
  const std::vector<agent_core::workspace::Workspace> workspaces = {
      {name, name, false, std::nullopt}};
  const briefing::Redactor redactor = briefing::Redactor::for_excluded(workspaces);
  const std::string name_plain = plain(name);
  const briefing::Redactor labelled = briefing::Redactor::for_excluded(
      std::vector<agent_core::workspace::Workspace>{{name_plain, name_plain, false, std::nullopt}});
  if (!labelled.empty() && labelled.names_excluded(name_plain)) {
    const std::string built = labelled_page(labelled, name_plain, page);
    // Only the form's marker.
    const std::size_t marker = built.find(kMarker);
    if (marker != std::string::npos && built.find(kMarker, marker + 1) == std::string::npos) {
      if (labelled.apply(built).find(kMarker) != std::string::npos) {
        fail("what a label naming the workspace labels comes back");
      }
    }
  }
  const std::string out = redactor.apply(page);
  if (redactor.empty()) {
    if (out != page) {
      fail("text changed without terms");
    }
    return 0;
  }
  const std::vector<std::string_view> given = lines(page);
  std::size_t next = 0;
  bool placeholder_last = false;
  for (const std::string_view line : joined_lines(out)) {
    if (line == kPlaceholder) {
      if (placeholder_last) {
        fail("two placeholders in a row");
      }
      placeholder_last = true;
      continue;
    }
    placeholder_last = false;
    if (redactor.names_excluded(line)) {
      fail("a kept line names the workspace");
    }
    while (next < given.size() && given[next] != line) {
      ++next;
    }
    if (next == given.size()) {
      fail("a kept line is not a line of the page, in order");
    }
    ++next;
  }
  return 0;
}
