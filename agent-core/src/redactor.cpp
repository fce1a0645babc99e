#include "agent_core/redactor.hpp"

#include <cmark.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent_core/vault.hpp"
#include "html_reader.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace agent_core::briefing {
namespace {

constexpr std::size_t kMinTermChars = 3;
constexpr int kMaxHeadingLevel = 6;
// Spaces of indentation that a heading may have.
constexpr std::size_t kMaxIndent = 3;
// The most digits of an ordered list item's number.
constexpr std::size_t kMaxItemDigits = 9;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_blank_or_break(char c) {
  return is_blank(c) || c == '\n' || c == '\r';
}

// The number of `c` at the start of `text`.
std::size_t run_of(std::string_view text, char c) {
  return std::min(text.find_first_not_of(c), text.size());
}

// Where a line's block begins as Markdown reads it: past a U+FEFF at its start (pages joined
// with `cat` keep each one's byte order mark) and up to three spaces of indentation. None for a
// line indented further, which is code or a paragraph's continuation, never a heading.
std::optional<std::string_view> block_start(std::string_view line) {
  if (line.starts_with(kByteOrderMark)) {
    line.remove_prefix(kByteOrderMark.size());
  }
  const std::size_t indent = run_of(line, ' ');
  if (indent > kMaxIndent) {
    return std::nullopt;
  }
  return line.substr(indent);
}

// The level of `text` read as an ATX heading: 1 to 6 "#" followed by a blank, a tab or the
// text's end; else 0.
int hashes_level(std::string_view text) {
  const std::size_t hashes = run_of(text, '#');
  if (hashes == 0 || hashes > kMaxHeadingLevel ||
      (hashes < text.size() && text[hashes] != ' ' && text[hashes] != '\t')) {
    return 0;
  }
  return static_cast<int>(hashes);
}

// The level of the heading element that `text` opens with ("<h2>", "<H3 class=…>"); else 0.
int html_heading_level(std::string_view text) {
  if (text.size() < 3 || text[0] != '<' || (text[1] != 'h' && text[1] != 'H') || text[2] < '1' ||
      text[2] > '6') {
    return 0;
  }
  return text.size() == 3 || text[3] == '>' || text[3] == '/' || is_blank_or_break(text[3])
             ? text[2] - '0'
             : 0;
}

// The heading level of a line of the page itself; else 0.
int heading_level(std::string_view line) {
  const auto start = block_start(line);
  return start ? hashes_level(*start) : 0;
}

// Whether `text` starts with a list item's marker ("-", "+", "*", or up to nine digits and "."
// or ")") followed by a blank or its end; then `text` is moved past the marker.
bool read_past_item_marker(std::string_view& text) {
  std::size_t marker = 0;
  if (!text.empty() && (text.front() == '-' || text.front() == '+' || text.front() == '*')) {
    marker = 1;
  } else {
    const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    if (digits == 0 || digits > kMaxItemDigits || digits == text.size() ||
        (text[digits] != '.' && text[digits] != ')')) {
      return false;
    }
    marker = digits + 1;
  }
  if (marker < text.size() && !is_blank(text[marker])) {
    return false;
  }
  text.remove_prefix(marker);
  return true;
}

// The level of a line read as a heading, with "#" or an opening <h1> to <h6>, once a U+FEFF at
// its start and every mark of the containers it may stand in (blanks, "> ", list items'
// markers) are read past, however deep or indented; else 0. A line of code, of a comment or of
// an HTML block reads so too: what starts hiding does not ask where it stands. One pass over
// the line.
int heading_level_in_containers(std::string_view line) {
  if (line.starts_with(kByteOrderMark)) {
    line.remove_prefix(kByteOrderMark.size());
  }
  while (true) {
    const std::size_t blanks = std::min(line.find_first_not_of(" \t"), line.size());
    line.remove_prefix(blanks);
    if (line.starts_with('>')) {
      line.remove_prefix(1);
    } else if (!read_past_item_marker(line)) {
      const int level = hashes_level(line);
      return level != 0 ? level : html_heading_level(line);
    }
  }
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80U; });
}

// The letters and digits of folded text, in any script, as UTF-8.
std::string letters_and_digits(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes, left, &code);
    if (length <= 0) {
      // Folded text is UTF-8; a byte that is not is passed over.
      ++bytes;
      --left;
      continue;
    }
    switch (utf8proc_category(code)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
        out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        break;
      default:
        break;
    }
    bytes += length;
    left -= length;
  }
  return out;
}

bool holds_any(std::string_view text, const std::vector<std::string>& terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::string& term) { return text.find(term) != text.npos; });
}

bool is_capital_word(std::string_view word) {
  return word.size() >= kMinTermChars &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A page's text with a U+FEFF at a line's start read past, as the redactor reads headings (cmark
// reads one only at the page's start); the lines stay the same.
std::string without_byte_order_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool line_start = true;
  for (std::size_t i = 0; i < text.size();) {
    if (line_start && text.substr(i).starts_with(kByteOrderMark)) {
      i += kByteOrderMark.size();
      continue;
    }
    line_start = text[i] == '\n' || text[i] == '\r';
    out += text[i];
    ++i;
  }
  return out;
}

// The number of cells of a table's row, past the marks of its containers; a "|" escaped with
// a backslash separates none.
std::size_t cells_of_row(std::string_view line) {
  line.remove_prefix(std::min(line.find_first_not_of(" \t>"), line.size()));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  if (line.starts_with('|')) {
    line.remove_prefix(1);
  }
  if (line.ends_with('|') && !line.ends_with("\\|")) {
    line.remove_suffix(1);
  }
  std::size_t cells = 1;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '|') {
      ++cells;
    }
  }
  return cells;
}

// Whether a line is a table's delimiter row ("|---|:-:|"), past the marks of its containers.
bool is_delimiter_row(std::string_view line) {
  line.remove_prefix(std::min(line.find_first_not_of(" \t>"), line.size()));
  return line.find_first_not_of("|-: \t") == std::string_view::npos &&
         line.find('-') != std::string_view::npos && line.find('|') != std::string_view::npos;
}

std::string_view or_empty(const char* text) {
  return text != nullptr ? text : "";
}

// The text a Markdown viewer shows of one piece read alone (a table's row): emphasis and links
// by their text. Where each link and image leads, and their titles, go to `links`.
std::string markdown_shown(std::string_view text, std::string& links) {
  const std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(
      cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT), &cmark_node_free);
  std::string out;
  if (!document) {
    return out;
  }
  const std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> walk(cmark_iter_new(document.get()),
                                                                     &cmark_iter_free);
  for (cmark_event_type event = cmark_iter_next(walk.get()); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(walk.get())) {
    cmark_node* node = cmark_iter_get_node(walk.get());
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) {
      out += cmark_node_get_literal(node);
    } else if ((type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE) && event == CMARK_EVENT_EXIT) {
      links += or_empty(cmark_node_get_url(node));
      links += ' ';
      links += or_empty(cmark_node_get_title(node));
      links += ' ';
    } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
      out += ' ';
    }
  }
  return out;
}

// The columns of blanks at the start of `text`, a tab reaching the next multiple of four.
std::size_t indent_of(std::string_view text) {
  std::size_t columns = 0;
  for (const char c : text) {
    if (c == ' ') {
      ++columns;
    } else if (c == '\t') {
      columns += 4 - columns % 4;
    } else {
      break;
    }
  }
  return columns;
}

// A line past the marks of the block quotes it stands in ("> ", each with one blank after it).
std::string_view past_quote_marks(std::string_view line) {
  while (true) {
    const std::size_t blanks = std::min(line.find_first_not_of(' '), line.size());
    if (blanks > kMaxIndent || blanks == line.size() || line[blanks] != '>') {
      return line;
    }
    line.remove_prefix(blanks + 1);
    if (line.starts_with(' ') || line.starts_with('\t')) {
      line.remove_prefix(1);
    }
  }
}

// Whether `text` opens a footnote's definition: "[^label]:".
bool opens_footnote(std::string_view text) {
  if (!text.starts_with("[^")) {
    return false;
  }
  const std::size_t close = text.find(']', 2);
  return close != std::string_view::npos && close > 2 && close + 1 < text.size() &&
         text[close + 1] == ':';
}

// The columns of indentation that keep a line in a footnote past a blank line.
constexpr std::size_t kFootnoteIndent = 4;

// Elements whose content a label names: a table by its caption, its head, any header cell, its
// first row or its foot, a disclosure by its summary, a fieldset by its legend, a figure by its
// caption, a description list's descriptions by their terms (up to the next term that follows a
// description, or the end of the division that groups them).
struct LabelledKind {
  std::string_view element;
  std::array<std::string_view, 5> labels;
  // Whether a label hides what follows it up to the next label rather than the whole element.
  bool up_to_next_label = false;
};
constexpr LabelledKind kLabelled[] = {
    {.element = "details", .labels = {"summary"}},
    {.element = "table", .labels = {"caption", "thead", "th", "tfoot", "tr"}},
    {.element = "fieldset", .labels = {"legend"}},
    {.element = "figure", .labels = {"figcaption"}},
    {.element = "dl", .labels = {"dt"}, .up_to_next_label = true},
};
constexpr std::size_t kLabelledKinds = std::size(kLabelled);
constexpr std::string_view kParagraph = "p";
// The kind of a description list.
constexpr std::size_t kDescriptions = kLabelledKinds - 1;

// The kind whose element `name` is, or whose label it is; else kLabelledKinds.
std::size_t labelled_kind(std::string_view name, bool label) {
  for (std::size_t kind = 0; kind < kLabelledKinds; ++kind) {
    const LabelledKind& known = kLabelled[kind];
    if (label ? !name.empty() &&
                    std::find(known.labels.begin(), known.labels.end(), name) != known.labels.end()
              : name == known.element) {
      return kind;
    }
  }
  return kLabelledKinds;
}

// A tag that opens or closes an element that may hold a section's end, on its line.
struct HoldingTag {
  std::string name;
  bool opens = false;
};

// What a viewer shows of a page, by its lines as CommonMark counts them (from 1; a lone "\r"
// ends a line too): which lines a block, a label or what it labels hides, where a heading naming
// an excluded workspace starts a section, where a heading of the page itself may end one, and
// the elements opened and closed on each line. One pass over cmark's tree, whose walk keeps its
// own stack, so no depth of nesting grows the call stack.
class PageReading {
 public:
  PageReading(std::string_view page, const Redactor& redactor, html::Entities& entities)
      : redactor_(redactor), entities_(entities), html_(entities) {
    index_lines(page.find(kByteOrderMark) == std::string_view::npos
                    ? std::string(page)
                    : without_byte_order_marks(page));
    const std::string_view text_read = owned_;
    const std::size_t slots = lines_.size() + 2;
    hides_.assign(slots, 0);
    covered_.assign(slots, 0);
    starts_.assign(slots, 0);
    ends_.assign(slots, 0);
    const std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(
        cmark_parse_document(text_read.data(), text_read.size(), CMARK_OPT_DEFAULT),
        &cmark_node_free);
    if (document) {
      read_tree(document.get());
    } else {
      // Nothing read: no heading ends a section, and the page is judged whole.
      hide_if_named(1, line_count(), joined(1, line_count()));
    }
    judge_uncovered();
    for (const Table& table : tables_) {
      read_table(table);
    }
    // The tags by line, in their order.
    tag_begin_.assign(slots + 1, 0);
    for (const auto& [line, tag] : tag_lines_) {
      ++tag_begin_[static_cast<std::size_t>(line) + 1];
    }
    for (std::size_t i = 1; i < tag_begin_.size(); ++i) {
      tag_begin_[i] += tag_begin_[i - 1];
    }
    tags_.resize(tag_lines_.size());
    std::vector<std::size_t> fill(tag_begin_.begin(), tag_begin_.end() - 1);
    for (auto& [line, tag] : tag_lines_) {
      tags_[fill[static_cast<std::size_t>(line)]++] = std::move(tag);
    }
    int depth = 0;
    for (std::size_t i = 0; i < slots; ++i) {
      depth += hides_[i];
      hides_[i] = depth > 0 ? 1 : 0;
    }
    hide_named_footnotes();
    hide_named_descriptions();
  }

  [[nodiscard]] int line_count() const { return static_cast<int>(lines_.size()); }
  [[nodiscard]] bool hidden(int line) const { return hides_[slot(line)] != 0; }
  [[nodiscard]] int starts(int line) const { return starts_[slot(line)]; }
  [[nodiscard]] int ends(int line) const { return ends_[slot(line)]; }
  [[nodiscard]] std::span<const HoldingTag> tags(int line) const {
    const std::size_t at = slot(line);
    return std::span(tags_).subspan(tag_begin_[at], tag_begin_[at + 1] - tag_begin_[at]);
  }

 private:
  // An element open that a label may name.
  struct Labelled {
    int line = 0;
    // Where what a label naming a workspace hides begins; 0 while nothing is hidden.
    int hiding_from = 0;
    // Rows opened (a table's first is a label); whether what is hidden has a description yet
    // (terms one after another share theirs); divisions open within it, and how many were when
    // the hiding began (the division that groups a term and its descriptions ends them).
    int rows = 0;
    bool described = false;
    int divisions = 0;
    int hiding_divisions = 0;
  };
  // An element named in its opening tag (a title, an aria-label, an id): it hides all it holds.
  struct NamedElement {
    std::string name;
    int line = 0;
    int depth = 0;
  };
  // A label being read: the outermost open one, whose text holds that of any label inside it.
  struct Label {
    bool open = false;
    std::size_t kind = 0;
    std::size_t depth = 0;  // of its element in the stack of its kind
    std::string_view name;
    int line = 0;
    std::string text;  // as shown
    std::string raw;   // as written, tags and all
  };
  struct Item {
    int first = 0;
    int last = 0;
    std::string text;
  };
  // A table's block and the line of its delimiter row.
  struct Table {
    int first = 0;
    int last = 0;
    int delimiter = 0;
  };

  [[nodiscard]] std::size_t slot(int line) const {
    return static_cast<std::size_t>(std::clamp(line, 0, line_count() + 1));
  }

  void index_lines(std::string text) {
    owned_ = std::move(text);
    const std::string_view text_view = owned_;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text_view.size(); ++i) {
      if (html::ends_line(text_view, i)) {
        const bool crlf = text_view[i] == '\n' && i > start && text_view[i - 1] == '\r';
        lines_.push_back(text_view.substr(start, i - start - (crlf ? 1 : 0)));
        start = i + 1;
      }
    }
    lines_.push_back(text_view.substr(start));
  }

  [[nodiscard]] bool blank(int line) const {
    return lines_[slot(line) - 1].find_first_not_of(" \t>") == std::string_view::npos;
  }

  // The last line at or before `line` that is not blank.
  [[nodiscard]] int last_written(int line) {
    if (last_written_.empty()) {
      last_written_.assign(lines_.size() + 2, 0);
      for (int at = 1; at <= line_count(); ++at) {
        last_written_[slot(at)] = blank(at) ? last_written_[slot(at) - 1] : at;
      }
    }
    return last_written_[slot(line)];
  }

  [[nodiscard]] std::string joined(int first, int last) const {
    std::string out;
    for (int line = std::max(first, 1); line <= std::min(last, line_count()); ++line) {
      out += lines_[static_cast<std::size_t>(line - 1)];
      out += ' ';
    }
    return out;
  }

  void hide(int first, int last) {
    first = std::max(first, 1);
    last = std::min(last, line_count());
    if (first <= last) {
      ++hides_[slot(first)];
      --hides_[slot(last + 1)];
    }
  }

  void cover(int first, int last) {
    for (int line = std::max(first, 1); line <= std::min(last, line_count()); ++line) {
      covered_[slot(line)] = 1;
    }
  }

  bool named(std::string_view text) { return redactor_.names_excluded(text); }

  // Judges a block both as a viewer shows it and as its lines are written, joined.
  bool hide_if_named(int first, int last, const std::string& raw, std::string_view shown = {}) {
    if (named(shown) || named(raw) || named(html::shown_of_raw(raw, entities_))) {
      hide(first, last);
      return true;
    }
    return false;
  }

  // Whether a label or heading names a workspace by all a viewer may show of it: its text, and
  // what is written from its opening to its closing tag (an image's text, a link, a title).
  bool label_named(std::string_view shown, std::string_view raw) {
    return named(shown) || named(raw) ||
           (raw.find('&') != std::string_view::npos &&
            named(html::references_read(raw, entities_)));
  }

  void start_section(int line, int level) {
    int& at = starts_[slot(line)];
    at = at == 0 ? level : std::min(at, level);
  }

  // Text a viewer shows, wherever it stands.
  void text(std::string_view shown) {
    if (leaf_) {
      leaf_text_ += shown;
    }
    if (segment_) {
      segment_text_ += shown;
    }
    if (heading_level_ != 0) {
      heading_text_ += shown;
    }
    if (label_.open) {
      label_.text += shown;
    }
    raw_markup(shown);
  }

  // What a heading or label being read holds as written, shown or not.
  void raw_markup(std::string_view written) {
    if (heading_level_ != 0) {
      heading_raw_ += written;
    }
    if (label_.open) {
      label_.raw += written;
    }
  }

  void tag(const html::Tag& tag, int line) {
    const std::string_view name = tag.name;
    if (!tag.opens) {
      raw_markup(tag.raw);
    }
    if (name == "br") {
      text(" ");
    } else if (name == "img" || name == "area" || name == "input") {
      // Shown where the image is not.
      if (const auto alt = html::attribute(tag.raw, "alt")) {
        text(html::references_read(*alt, entities_));
      }
    }
    if (segment_ && html::starts_block(name)) {
      end_segment(line);
      segment_first_ = line;
      segment_ = true;
    }
    if (const int level = html::heading_level(name)) {
      if (tag.opens && heading_level_ == 0) {
        heading_level_ = level;
        heading_line_ = line;
        heading_text_.clear();
        heading_raw_.clear();
      } else if (!tag.opens && heading_level_ != 0) {
        end_heading(line);
      }
    }
    if (const std::size_t kind = labelled_kind(name, false); kind < kLabelledKinds) {
      if (tag.opens && !tag.closes_itself) {
        labelled_[kind].push_back(Labelled{.line = line});
      } else if (!labelled_[kind].empty()) {
        end_labelled(kind, line);
      }
    }
    named_element(tag, line);
    if (name == "div" && !labelled_[kDescriptions].empty()) {
      Labelled& list = labelled_[kDescriptions].back();
      if (tag.opens && !tag.closes_itself) {
        ++list.divisions;
      } else if (!tag.opens && list.divisions > 0) {
        --list.divisions;
        if (list.hiding_from != 0 && list.described && list.divisions < list.hiding_divisions) {
          hide(list.hiding_from, line);
          list.hiding_from = 0;
        }
      }
    }
    std::size_t kind = labelled_kind(name, true);
    if (kind < kLabelledKinds && !labelled_[kind].empty() && name == "tr" && tag.opens &&
        labelled_[kind].back().rows++ > 0) {
      // Only a table's first row labels it.
      kind = kLabelledKinds;
    }
    if (kind < kLabelledKinds && !labelled_[kind].empty()) {
      const bool of_top = label_.open && label_.kind == kind &&
                          label_.depth + 1 == labelled_[kind].size() && label_.name == name;
      if (tag.opens) {
        // A label opened ends one of the same element left open (<dt>a<dt>b).
        if (of_top) {
          end_label(line);
        }
        Labelled& top = labelled_[kind].back();
        if (kLabelled[kind].up_to_next_label && top.hiding_from != 0 && top.described) {
          hide(top.hiding_from, tag.first_on_line ? line - 1 : line);
          top.hiding_from = 0;
        }
        if (!label_.open) {
          label_ = Label{.open = true,
                         .kind = kind,
                         .depth = labelled_[kind].size() - 1,
                         .name = labelled_kind_label(kind, name),
                         .line = line,
                         .text = {},
                         .raw = {}};
        }
      } else if (of_top) {
        end_label(line);
      }
    }
    // What a term describes ends the term.
    if (name == "dd" && tag.opens && label_.open && kLabelled[label_.kind].up_to_next_label) {
      end_label(line);
    }
    if (name == "dd" && tag.opens && !labelled_[kDescriptions].empty()) {
      Labelled& list = labelled_[kDescriptions].back();
      list.described = list.hiding_from != 0;
    }
    if (tag.opens) {
      raw_markup(tag.raw);
    }
    if (!html::holds_nothing(name) && !tag.closes_itself) {
      tag_lines_.emplace_back(line, HoldingTag{std::string(name), tag.opens});
    }
  }

  // Holds the outermost element open whose opening tag names a workspace, to its close; a <p>
  // also to the next block a browser closes it at. Elements that only style text stand in a
  // block judged whole.
  void named_element(const html::Tag& tag, int line) {
    if (named_.depth == 0) {
      if (tag.opens && !tag.closes_itself &&
          (!html::holds_nothing(tag.name) || tag.name == kParagraph) && label_named({}, tag.raw)) {
        named_ = NamedElement{.name = std::string(tag.name), .line = line, .depth = 1};
      }
      return;
    }
    if (named_.name == kParagraph && tag.opens && html::starts_block(tag.name)) {
      hide(named_.line, tag.first_on_line ? line - 1 : line);
      named_.depth = 0;
      return;
    }
    if (tag.name != named_.name || tag.closes_itself) {
      return;
    }
    named_.depth += tag.opens ? 1 : -1;
    if (named_.depth == 0) {
      hide(named_.line, line);
    }
  }

  static std::string_view labelled_kind_label(std::size_t kind, std::string_view name) {
    const auto& labels = kLabelled[kind].labels;
    return *std::find(labels.begin(), labels.end(), name);
  }

  void comment(std::string_view comment) { raw_markup(comment); }

  void end_heading(int line) {
    if (label_named(heading_text_, heading_raw_)) {
      start_section(heading_line_, heading_level_);
      hide(heading_line_, line);
    }
    heading_level_ = 0;
    heading_text_.clear();
    heading_raw_.clear();
  }

  void end_label(int line) {
    if (label_named(label_.text, label_.raw)) {
      hide(label_.line, line);
      std::vector<Labelled>& open = labelled_[label_.kind];
      if (label_.depth < open.size() && open[label_.depth].hiding_from == 0) {
        open[label_.depth].hiding_from =
            kLabelled[label_.kind].up_to_next_label ? label_.line : open[label_.depth].line;
        open[label_.depth].described = false;
        open[label_.depth].hiding_divisions = open[label_.depth].divisions;
      }
    }
    label_ = Label{};
  }

  void end_labelled(std::size_t kind, int line) {
    if (label_.open && label_.kind == kind && label_.depth + 1 >= labelled_[kind].size()) {
      end_label(line);
    }
    const Labelled done = labelled_[kind].back();
    labelled_[kind].pop_back();
    if (done.hiding_from != 0) {
      hide(done.hiding_from, line);
    }
  }

  void end_segment(int line) {
    hide_if_named(segment_first_, line, {}, segment_text_);
    segment_text_.clear();
    segment_ = false;
  }

  // The last line of a block whose literal holds its lines whole: cmark may count one short of
  // a line that ends an HTML block.
  static int block_end(cmark_node* node, int first, std::string_view literal) {
    std::size_t breaks = html::line_ends(literal);
    if (breaks > 0 && (literal.ends_with('\n') || literal.ends_with('\r'))) {
      --breaks;
    }
    return std::max(cmark_node_get_end_line(node), first + static_cast<int>(breaks));
  }

  // An HTML block: its text between block tags is one block each.
  void read_block(cmark_node* node, bool of_page) {
    const char* literal = cmark_node_get_literal(node);
    const std::string_view html = literal != nullptr ? literal : "";
    const int first = cmark_node_get_start_line(node);
    const int last = block_end(node, first, html);
    if (of_page) {
      // An HTML block that opens with a heading element is a heading of the page.
      const std::string_view start =
          html.substr(std::min(html.find_first_not_of(" \t"), html.size()));
      if (const int level = html_heading_level(start); level != 0 && start.size() > 3) {
        ends_[slot(first)] = level;
      }
    }
    struct Events final : html::Events {
      Events(PageReading& reading, int line, int last) : reading(reading), line(line), last(last) {}
      PageReading& reading;
      int line;
      int last;
      void text(std::string_view shown) override { reading.text(shown); }
      void tag(const html::Tag& tag) override { reading.tag(tag, line); }
      void comment(std::string_view comment) override {
        // A comment is a block of its own, which a viewer does not show but the model reads.
        const auto breaks = static_cast<int>(html::line_ends(comment));
        reading.hide_if_named(line, std::min(line + breaks, last), std::string(comment));
        reading.comment(comment);
      }
      void line_break() override {
        reading.text(" ");
        line = std::min(line + 1, last);
      }
    } events(*this, first, last);
    segment_ = true;
    segment_first_ = first;
    segment_text_.clear();
    html_.read(html, events);
    end_segment(last);
  }

  // The line of the delimiter row of the table that a block holds; else 0.
  [[nodiscard]] int table_delimiter(int first, int last) const {
    for (int line = first + 1; line <= last; ++line) {
      const std::string_view row = lines_[slot(line) - 1];
      const std::string_view header = lines_[slot(line) - 2];
      if (is_delimiter_row(row) && cells_of_row(row) == cells_of_row(header) &&
          header.find('|') != std::string_view::npos) {
        return line;
      }
    }
    return 0;
  }

  // A table: its header row, and each row after it, is judged as a viewer shows it, references
  // by what their definitions name; a header naming a workspace hides the table whole, as a
  // viewer shows every row under it. What stands before its header, and what follows its last
  // row that has a "|", are blocks of their own. Judged once the page's definitions are read.
  void read_table(const Table& table) {
    const auto [first, last, line] = table;
    hide_if_named(first, line - 2, joined(first, line - 2));
    if (row_named(line - 1)) {
      hide(line - 1, last);
      return;
    }
    int tail = line + 1;
    while (tail <= last && lines_[slot(tail) - 1].find('|') != std::string_view::npos) {
      if (row_named(tail)) {
        hide(tail, tail);
      }
      ++tail;
    }
    hide_if_named(tail, last, joined(tail, last));
  }

  bool row_named(int line) {
    const std::string_view row = lines_[slot(line) - 1];
    std::string links;
    return named(row) || named(html::shown_of_raw(row, entities_)) ||
           named(markdown_shown(row, links)) || named(links) || refers_to_named(row);
  }

  // A reference's label as Markdown matches it: case-folded, blanks collapsed, trimmed.
  static std::string label_key(std::string_view label) {
    std::string out;
    for (const char c : folded(label)) {
      if (is_blank_or_break(c)) {
        if (!out.empty() && out.back() != ' ') {
          out += ' ';
        }
      } else {
        out += c;
      }
    }
    if (!out.empty() && out.back() == ' ') {
      out.pop_back();
    }
    return out;
  }

  // Whether `text` refers to a definition that names a workspace: "[text][s]", "[s][]" or
  // "[s]". Bracketed text that a defined label follows is a link's text, not a label. One pass.
  [[nodiscard]] bool refers_to_named(std::string_view text) const {
    if (named_labels_.empty()) {
      return false;
    }
    std::size_t open = std::string_view::npos;
    // The last bracketed text read, while it may still be a link's text.
    std::string pending;
    std::size_t pending_close = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '[') {
        open = i;
      } else if (text[i] == ']' && open != std::string_view::npos) {
        std::string key = label_key(text.substr(open + 1, i - open - 1));
        const bool labels_pending =
            pending_close != std::string_view::npos && open == pending_close + 1;
        if (pending_close != std::string_view::npos &&
            !(labels_pending && !key.empty() && labels_.contains(key)) &&
            named_labels_.contains(pending)) {
          return true;
        }
        pending = std::move(key);
        pending_close = i;
        open = std::string_view::npos;
      }
    }
    return pending_close != std::string_view::npos && named_labels_.contains(pending);
  }

  void end_leaf(cmark_node* node, cmark_node* document) {
    const int first = cmark_node_get_start_line(node);
    const int last = std::max(first, cmark_node_get_end_line(node));
    leaf_ = false;
    cmark_node* parent = cmark_node_parent(node);
    if (cmark_node_get_type(node) == CMARK_NODE_HEADING) {
      const int level = cmark_node_get_heading_level(node);
      if (hide_if_named(first, last, joined(first, last), leaf_text_) ||
          hide_if_named(first, last, {}, leaf_links_)) {
        start_section(first, level);
      }
      if (parent == document) {
        // Only a heading written with "#" ends a section.
        ends_[slot(first)] = std::max(ends_[slot(first)], heading_level(lines_[slot(first) - 1]));
      }
      return;
    }
    if (const int delimiter = table_delimiter(first, last)) {
      tables_.push_back(Table{first, last, delimiter});
      return;
    }
    const std::string raw = joined(first, last);
    if (!hide_if_named(first, last, raw, leaf_text_)) {
      hide_if_named(first, last, {}, leaf_links_);
    }
    if (parent != nullptr && cmark_node_get_type(parent) == CMARK_NODE_ITEM && !items_.empty()) {
      items_.back().text += leaf_text_;
      items_.back().text += ' ';
      items_.back().text += raw;
    }
  }

  void read_tree(cmark_node* document) {
    const std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> walk(cmark_iter_new(document),
                                                                       &cmark_iter_free);
    for (cmark_event_type event = cmark_iter_next(walk.get()); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(walk.get())) {
      cmark_node* node = cmark_iter_get_node(walk.get());
      const bool enter = event == CMARK_EVENT_ENTER;
      switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_HEADING:
          if (enter) {
            leaf_ = true;
            leaf_text_.clear();
            leaf_links_.clear();
            leaf_first_ = cmark_node_get_start_line(node);
            leaf_last_ = std::max(leaf_first_, cmark_node_get_end_line(node));
            cover(leaf_first_, leaf_last_);
          } else {
            end_leaf(node, document);
          }
          break;
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
          text(cmark_node_get_literal(node));
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
          text(" ");
          break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE:
          if (!enter) {
            // Where a link leads, and its title, show when it is pointed at: judged apart from
            // the text around it.
            for (const char* shown : {cmark_node_get_url(node), cmark_node_get_title(node)}) {
              if (leaf_) {
                leaf_links_ += or_empty(shown);
                leaf_links_ += ' ';
              }
              raw_markup(or_empty(shown));
              raw_markup(" ");
            }
          }
          break;
        case CMARK_NODE_HTML_INLINE: {
          // Inline HTML: an opening tag counts from the block's first line, a closing one from
          // its last.
          struct Events final : html::Events {
            explicit Events(PageReading& reading) : reading(reading) {}
            PageReading& reading;
            void text(std::string_view shown) override { reading.text(shown); }
            void tag(const html::Tag& tag) override {
              html::Tag inline_tag = tag;
              inline_tag.first_on_line = false;
              reading.tag(inline_tag, tag.opens ? reading.leaf_first_ : reading.leaf_last_);
            }
            void comment(std::string_view comment) override {
              reading.hide_if_named(reading.leaf_first_, reading.leaf_last_, std::string(comment));
              reading.comment(comment);
            }
            void line_break() override {}
          } events(*this);
          const char* literal = cmark_node_get_literal(node);
          html_.read(literal != nullptr ? literal : "", events);
          break;
        }
        case CMARK_NODE_HTML_BLOCK: {
          const char* literal = cmark_node_get_literal(node);
          const int first = cmark_node_get_start_line(node);
          cover(first, block_end(node, first, literal != nullptr ? literal : ""));
          read_block(node, cmark_node_parent(node) == document);
          break;
        }
        case CMARK_NODE_CODE_BLOCK: {
          // Code is judged line by line; its text may still be a heading's or a label's.
          const int first = cmark_node_get_start_line(node);
          const int last = cmark_node_get_end_line(node);
          cover(first, last);
          const char* literal = cmark_node_get_literal(node);
          text(literal != nullptr ? literal : "");
          // A fence whose info names a workspace: a viewer may show it as the code's title.
          const char* info = cmark_node_get_fence_info(node);
          if (info != nullptr && named(info)) {
            hide(first, last);
          }
          break;
        }
        case CMARK_NODE_THEMATIC_BREAK:
          cover(cmark_node_get_start_line(node), cmark_node_get_end_line(node));
          break;
        case CMARK_NODE_ITEM:
          if (enter) {
            items_.push_back({cmark_node_get_start_line(node), cmark_node_get_end_line(node), {}});
          } else if (!items_.empty()) {
            // An item whose own text names a workspace goes whole, with the items it holds.
            const Item item = std::move(items_.back());
            items_.pop_back();
            if (named(item.text)) {
              // Not the blank lines that close it.
              hide(item.first, std::max(item.first, last_written(item.last)));
            }
          }
          break;
        default:
          break;
      }
    }
    if (heading_level_ != 0) {
      end_heading(line_count());
    }
    if (label_.open) {
      end_label(line_count());
    }
    if (named_.depth != 0) {
      hide(named_.line, line_count());
    }
    for (std::size_t kind = 0; kind < kLabelledKinds; ++kind) {
      while (!labelled_[kind].empty()) {
        end_labelled(kind, line_count());
      }
    }
  }

  // Whether a line, past the marks of its quotes, opens a reference definition ("[label]:").
  [[nodiscard]] bool opens_definition(int line) const {
    const std::string_view text = past_quote_marks(lines_[slot(line) - 1]);
    const std::size_t start = std::min(text.find_first_not_of(' '), text.size());
    return start <= kMaxIndent && text.substr(start).starts_with('[');
  }

  // Lines no block of cmark's holds (link reference definitions, which a viewer with footnotes
  // shows) are judged as runs, and each definition in them on its own: the labels of those that
  // name a workspace name what refers to them.
  void judge_uncovered() {
    int run = 0;
    int definition = 0;
    const auto end_definition = [&](int line) {
      const std::string_view text =
          definition != 0 ? past_quote_marks(lines_[slot(definition) - 1]) : "";
      const std::size_t open = text.find('[');
      const std::size_t close = text.find("]:", open);
      if (open != std::string_view::npos && close != std::string_view::npos) {
        std::string key = label_key(text.substr(open + 1, close - open - 1));
        if (named(joined(definition, line - 1))) {
          named_labels_.insert(key);
        }
        labels_.insert(std::move(key));
      }
      definition = 0;
    };
    for (int line = 1; line <= line_count() + 1; ++line) {
      const bool open = line <= line_count() && covered_[slot(line)] == 0 && !blank(line);
      if (!open || opens_definition(line)) {
        end_definition(line);
        definition = open ? line : 0;
      }
      if (open && run == 0) {
        run = line;
      } else if (!open && run != 0) {
        hide_if_named(run, line - 1, joined(run, line - 1));
        run = 0;
      }
    }
  }

  // A footnote is all its paragraphs: the lines of its definition's first paragraph, then every
  // line indented under it and the lines that go on its paragraphs, blank lines between, up to
  // the first line indented less. One whose
  // first paragraph is hidden (it names a workspace, by its mark or its text) is hidden whole.
  // Once the hidden lines are known; each line is looked at once.
  void hide_named_footnotes() {
    const auto content = [&](int line) { return past_quote_marks(lines_[slot(line) - 1]); };
    for (int line = 1; line <= line_count(); ++line) {
      const std::string_view opening = content(line);
      if (!opens_footnote(
              opening.substr(std::min(opening.find_first_not_of(" \t"), opening.size())))) {
        continue;
      }
      bool hides = hidden(line);
      int end = line;
      while (end < line_count() && !blank(end + 1)) {
        ++end;
        hides = hides || hidden(end);
      }
      for (int at = end + 1; at <= line_count(); ++at) {
        if (!blank(at)) {
          // A line right after one of the footnote's goes on its paragraph, however indented,
          // unless it starts a heading or the next footnote.
          const std::string_view text = content(at);
          const bool goes_on =
              end == at - 1 && heading_level(text) == 0 &&
              !opens_footnote(text.substr(std::min(text.find_first_not_of(" \t"), text.size())));
          if (indent_of(text) < kFootnoteIndent && !goes_on) {
            break;
          }
          end = at;
          hides = hides || hidden(at);
        }
      }
      if (hides) {
        std::fill(hides_.begin() + static_cast<std::ptrdiff_t>(slot(line)),
                  hides_.begin() + static_cast<std::ptrdiff_t>(slot(end)) + 1, 1);
      }
      line = end;
    }
  }

  // A term of a description list as Markdown writes them ("Term", blank lines or none, then
  // ": what it is" or "~ what it is") labels its definitions: a hidden term hides every
  // definition after it, each with the lines indented under it and those that go on its
  // paragraphs, blank lines between, up to the first other line indented less. Each line is
  // looked at once.
  void hide_named_descriptions() {
    const auto content = [&](int line) { return past_quote_marks(lines_[slot(line) - 1]); };
    const auto opens_description = [&](int line) {
      const std::string_view text = content(line);
      const std::size_t start = std::min(text.find_first_not_of(' '), text.size());
      return start <= kMaxIndent && start + 1 < text.size() &&
             (text[start] == ':' || text[start] == '~') && is_blank(text[start + 1]);
    };
    for (int line = 1; line <= line_count(); ++line) {
      if (blank(line) || !hidden(line)) {
        continue;
      }
      int next = line + 1;
      while (next <= line_count() && blank(next)) {
        ++next;
      }
      if (next > line_count() || !opens_description(next)) {
        continue;
      }
      int end = next;
      for (int at = next + 1; at <= line_count(); ++at) {
        if (blank(at)) {
          continue;
        }
        const bool goes_on = end == at - 1 && heading_level(content(at)) == 0;
        if (!opens_description(at) && !goes_on && indent_of(content(at)) < kFootnoteIndent) {
          break;
        }
        end = at;
      }
      std::fill(hides_.begin() + static_cast<std::ptrdiff_t>(slot(line)),
                hides_.begin() + static_cast<std::ptrdiff_t>(slot(end)) + 1, 1);
      line = end;
    }
  }

  const Redactor& redactor_;
  html::Entities& entities_;
  // Reads the page's HTML, inline and in blocks, one piece after another.
  html::Reader html_;
  std::string owned_;
  std::vector<std::string_view> lines_;
  std::vector<int> hides_;
  std::vector<char> covered_;
  std::vector<int> last_written_;
  std::vector<int> starts_;
  std::vector<int> ends_;
  std::vector<std::pair<int, HoldingTag>> tag_lines_;
  std::vector<std::size_t> tag_begin_;
  std::vector<HoldingTag> tags_;

  bool leaf_ = false;
  std::string leaf_text_;
  // Where the leaf's links lead.
  std::string leaf_links_;
  int leaf_first_ = 0;
  int leaf_last_ = 0;
  bool segment_ = false;
  int segment_first_ = 0;
  std::string segment_text_;
  int heading_level_ = 0;
  int heading_line_ = 0;
  std::string heading_text_;
  std::string heading_raw_;
  std::array<std::vector<Labelled>, kLabelledKinds> labelled_;
  Label label_;
  NamedElement named_;
  std::vector<Item> items_;
  std::vector<Table> tables_;
  // The labels of the page's reference definitions, and of those that name a workspace.
  std::unordered_set<std::string> labels_;
  std::unordered_set<std::string> named_labels_;
};

// The elements opened under a heading that are not yet closed.
class OpenElements {
 public:
  void reset() {
    for (const std::string& name : touched_) {
      open_[name] = 0;
    }
    touched_.clear();
    depth_ = 0;
  }
  void apply(std::span<const HoldingTag> tags) {
    for (const HoldingTag& tag : tags) {
      int& count = open_[tag.name];
      if (tag.opens) {
        if (count == 0) {
          touched_.push_back(tag.name);
        }
        ++count;
        ++depth_;
      } else if (count > 0) {
        --count;
        --depth_;
      }
    }
  }
  [[nodiscard]] bool any() const { return depth_ > 0; }

 private:
  std::unordered_map<std::string, int> open_;
  std::vector<std::string> touched_;
  int depth_ = 0;
};

}  // namespace

// Text read as names are read, case-folded, and either NFKC-normalised (full-width and other
// compatibility forms read as the letters they show) or, `without_marks`, decomposed with its
// combining marks dropped ("Wéb" reads as "web"). Bytes that are not UTF-8 read as U+FFFD.
std::string folded(std::string_view text, bool without_marks) {
  if (is_ascii(text)) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), support::ascii_lower);
    return out;
  }
  const std::string valid = support::utf8::replace_invalid(text);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
      static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
      static_cast<utf8proc_option_t>(
          UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE |
          (without_marks ? UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK : UTF8PROC_COMPOSE)));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (length < 0) {
    // Only when memory runs out: the text as it is still holds its ASCII letters.
    return valid;
  }
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

Redactor Redactor::for_excluded(std::span<const workspace::Workspace> workspaces) {
  Redactor out;
  const auto add_new = [](std::vector<std::string>& list, std::string term) {
    if (std::find(list.begin(), list.end(), term) == list.end()) {
      list.push_back(std::move(term));
    }
  };
  // A name as written and, when it has marks, without them: text is read both ways too.
  const auto add = [&](std::string_view candidate) {
    for (const bool without_marks : {false, true}) {
      if (without_marks && is_ascii(candidate)) {
        return;
      }
      const std::string fold = folded(candidate, without_marks);
      std::string term = vault::flatten(fold);
      if (term.size() >= kMinTermChars) {
        add_new(out.terms, std::move(term));
        continue;
      }
      // A name written in another script: its own letters and digits. One of ASCII letters
      // alone stays too short to be a term.
      std::string letters = letters_and_digits(fold);
      if (!is_ascii(letters)) {
        add_new(out.script_terms, std::move(letters));
      }
    }
  };
  std::unordered_set<std::string_view> decided;
  for (const workspace::Workspace& space : workspaces) {
    if (!decided.insert(space.slug).second || space.automation) {
      continue;
    }
    out.excluded_slugs.push_back(space.slug);
    add(space.slug);
    add(space.name);
    std::string_view name = space.name;
    while (!name.empty()) {
      const std::size_t start = std::min(
          static_cast<std::size_t>(std::find_if(name.begin(), name.end(), support::is_ascii_alnum) -
                                   name.begin()),
          name.size());
      name.remove_prefix(start);
      const std::size_t length = static_cast<std::size_t>(
          std::find_if_not(name.begin(), name.end(), support::is_ascii_alnum) - name.begin());
      if (is_capital_word(name.substr(0, length))) {
        add(name.substr(0, length));
      }
      name.remove_prefix(length);
    }
  }
  return out;
}

bool Redactor::names_excluded(std::string_view line) const {
  if (empty()) {
    return false;
  }
  const auto holds_a_term = [&](const std::string& fold) {
    return holds_any(vault::flatten(fold), terms) ||
           (!script_terms.empty() && holds_any(letters_and_digits(fold), script_terms));
  };
  const auto names = [&](std::string_view text) {
    const std::string fold = folded(text);
    // Text that folds to ASCII has no marks to drop.
    return holds_a_term(fold) || (!is_ascii(fold) && holds_a_term(folded(fold, true)));
  };
  if (names(line)) {
    return true;
  }
  // A name as links, sync tools and exports write it ("Acme%20Web"), escaped once or again.
  if (line.find('%') == std::string_view::npos) {
    return false;
  }
  const std::string once = vault::escapes_read_once(line);
  const std::string all = vault::escapes_read(line);
  return (once != line && names(once)) || (all != once && names(all));
}

template <typename OnLine>
void Redactor::judge_lines(std::string_view text, OnLine on_line) const {
  html::Entities entities;
  const PageReading reading(text, *this, entities);
  OpenElements open;
  int skip_level = 0;
  // The CommonMark line that this line starts with.
  int first = 1;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Lone carriage returns end CommonMark lines inside the line.
    const int next = first + 1 + static_cast<int>(html::line_ends(line));
    bool hidden = false;
    int named_level = 0;
    for (int at = first; at < next; ++at) {
      hidden = hidden || reading.hidden(at);
      const int starts = reading.starts(at);
      if (starts != 0 && (named_level == 0 || starts < named_level)) {
        named_level = starts;
      }
    }
    const int level = reading.ends(first);
    const int line_first = first;
    first = next;
    const auto note_tags = [&] {
      for (int at = line_first; at < next; ++at) {
        open.apply(reading.tags(at));
      }
    };
    if (skip_level != 0) {
      // A section ends at a heading of the page of its level or higher, outside every element
      // opened within it.
      if (level == 0 || level > skip_level || open.any()) {
        note_tags();
        on_line(line, true);
        continue;
      }
      skip_level = 0;
    }
    const bool line_names =
        names_excluded(line) || names_excluded(html::shown_of_raw(line, entities));
    const bool hit = hidden || named_level != 0 || line_names;
    if (hit) {
      const int shaped = line_names ? heading_level_in_containers(line) : 0;
      skip_level = named_level == 0 || (shaped != 0 && shaped < named_level) ? shaped : named_level;
      if (skip_level != 0) {
        open.reset();
        note_tags();
      }
    }
    on_line(line, hit);
  }
}

std::string Redactor::apply(std::string_view text) const {
  if (empty()) {
    return std::string(text);
  }
  std::string out;
  bool first = true;
  const auto emit = [&](std::string_view line) {
    if (!first) {
      out += '\n';
    }
    out += line;
    first = false;
  };
  bool placeholder_last = false;
  judge_lines(text, [&](std::string_view line, bool omitted) {
    if (!omitted) {
      emit(line);
      placeholder_last = false;
    } else if (!placeholder_last) {
      emit(kPlaceholder);
      placeholder_last = true;
    }
  });
  return out;
}

std::vector<bool> Redactor::omitted_lines(std::string_view text) const {
  std::vector<bool> out;
  if (empty()) {
    return out;
  }
  judge_lines(text, [&](std::string_view, bool omitted) { out.push_back(omitted); });
  return out;
}

bool Redactor::hides_any(std::string_view text) const {
  bool any = false;
  if (!empty()) {
    judge_lines(text, [&](std::string_view, bool omitted) { any = any || omitted; });
  }
  return any;
}

}  // namespace agent_core::briefing
