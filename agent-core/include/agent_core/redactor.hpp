// What a Markdown viewer shows the owner of a page, read to hide everything that names a
// workspace excluded from automation: the text of each block as the viewer shows it, and whole
// sections under headings that name one. Where it cannot be sure what a viewer shows, it hides
// more. Immutable once made; safe to share across threads. Reading a page costs its length:
// nothing recurses per level of nesting.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/workspace.hpp"

namespace agent_core::briefing {

// Text read as names are read, case-folded, and either NFKC-normalised (full-width and other
// compatibility forms read as the letters they show) or, `without_marks`, decomposed with its
// combining marks dropped ("Wéb" reads as "web"). Bytes that are not UTF-8 read as U+FFFD.
[[nodiscard]] std::string folded(std::string_view text, bool without_marks = false);

// Hides the lines, blocks and whole sections of a page that name an excluded workspace:
// - a line is hidden when its bytes, or its text with HTML tags passed over and entities read,
//   name one;
// - a block (a paragraph, a list item with what it holds, a row of a table, a footnote, the text
//   between the block tags of an HTML block) is hidden whole when its text as a viewer shows it
//   names one: line breaks read as blanks, inline HTML passed over (<br> a blank, comments
//   dropped), entities and escapes read, emphasis and links by their text;
// - a heading naming one (written with "#", underlined, or <h1> to <h6>) starts hiding its
//   section, and so does a line that reads as a "#" heading or an opening <h1> to <h6> once a
//   U+FEFF at its start and the marks of its containers ("> ", a list item's marker, indents)
//   are read past, wherever it stands, in code, a comment, an HTML block, a block quote or a
//   list item alike;
// - a section ends only at a heading of its level or higher of the page itself (not in a block
//   quote or list item, and so outside every code block and HTML block), written with "#" or as
//   an HTML block that opens with <h1> to <h6>, and only once every HTML element opened within
//   the section has been closed: underlined headings never end one;
// - whatever labels content and names one hides all it labels: a table's header row (its
//   references read by their definitions), or a header cell, head, caption, first row or foot,
//   its table; a <summary> its <details>; a <legend> its fieldset; a <figcaption> its figure; a
//   <dt> its descriptions up to the next <dt> that follows one, or the end of the <div> that
//   groups them; a Markdown term its ": " and "~ " definitions; a footnote's first paragraph
//   every line indented under it and every line that goes on its paragraphs (blank lines
//   between) up to the first line indented less; an element whose opening tag names one (a
//   title, an aria-label, an id) all it holds;
// - a heading or label is judged by its text and by all that is written of it from its opening
//   to its closing tag (an image's text, a link, a title), and a "#" heading by where its links
//   lead as well;
// - HTML is read as a browser reads it: no close inside an attribute's value, a raw-text
//   element (<script>, <style>, <textarea>, <title>…), a script's "<!--<script>…-->", character
//   data in <svg> or <math>, or a code span closes anything; inside <svg> and <math> no element
//   holds raw text; only elements that never have content close where they open (<div/> opens a
//   division); references are read without their ";" where a browser reads them so;
// - text is read with its combining marks and without them ("Acme Wéb" names "Acme Web"), and
//   with its percent escapes read ("Acme%20Web").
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
  // its name of three or more capital letters A to Z. The first entry of a slug decides it, as
  // it decides whether a run may automate it: a later entry of a slug already listed is passed
  // over.
  [[nodiscard]] static Redactor for_excluded(std::span<const workspace::Workspace> workspaces);

  // Whether there is nothing to hide.
  [[nodiscard]] bool empty() const { return terms.empty() && script_terms.empty(); }

  // Whether one text, read as it stands or with its percent escapes read, names an excluded
  // workspace.
  [[nodiscard]] bool names_excluded(std::string_view line) const;

  // `text` with every line it hides replaced by "> [omitted: excluded from automation]" (one
  // for a run of omitted lines).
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

}  // namespace agent_core::briefing
