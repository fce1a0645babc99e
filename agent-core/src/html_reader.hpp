// The HTML of a notes page read as a browser reads it, for the redactor: the text it shows, its
// tags and comments, in one pass over each piece. A tag's end is found past the ">" inside its
// quoted values, and what a raw-text element holds (a script, a style, a text area, a title…) is
// text up to its own close: no "</div>" in either closes anything, nor a "</script>" inside a
// script's "<!--<script>…-->". Inside <svg> and <math> no element holds raw text, and character
// data ("<![CDATA[…]]>") is text. A tag, comment or raw-text
// element left open at a piece's end goes on in the next piece read, as the browser reads the
// pieces of a page one after another. One reader per page; not for sharing across threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace agent_core::briefing::html {

// Whether `text[i]` ends a line as CommonMark counts lines: a "\n" (also of "\r\n"), or a "\r"
// that no "\n" follows.
[[nodiscard]] constexpr bool ends_line(std::string_view text, std::size_t i) {
  return text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'));
}

// The number of line ends in `text`.
[[nodiscard]] std::size_t line_ends(std::string_view text);

// Where a viewer starts a new block of text. A table's cells are not among them: a row is read
// as one block.
[[nodiscard]] bool starts_block(std::string_view name);

// Elements that hold no section: those without content, those that only style text, and <p>,
// which the next heading closes.
[[nodiscard]] bool holds_nothing(std::string_view name);

// The level of a heading element's name (h1 to h6); else 0.
[[nodiscard]] int heading_level(std::string_view name);

// Character references read as a viewer reads them. cmark knows HTML's whole list of names; it
// reads each distinct reference once.
class Entities {
 public:
  // The text of the reference that starts `text` ("&amp;", "&#87;", "&#x57;"), and its length;
  // none when `text` starts with none. As a browser reads them, a number needs no ";" and
  // neither does one of the names older pages use ("&#87eb" is "Web", "&copy2026" "©2026").
  [[nodiscard]] std::optional<std::pair<std::string, std::size_t>> read(std::string_view text);

 private:
  std::unordered_map<std::string, std::string> read_;
};

// One tag as read.
struct Tag {
  std::string_view name;  // lower-cased
  bool opens = false;
  // Only an element that never has content, or one written "<…/>" inside <svg> or <math>,
  // closes where it opens: a browser opens <div/>.
  bool closes_itself = false;
  std::string_view raw;  // as written, up to its ">" or the piece's end
  // Only blanks stand before it on its line.
  bool first_on_line = false;
};

// What a reader reports, in the order of the text.
class Events {
 public:
  // Text a viewer shows, references read.
  virtual void text(std::string_view shown) = 0;
  virtual void tag(const Tag& tag) = 0;
  // A comment or declaration, or the part of one that a piece holds.
  virtual void comment(std::string_view comment) = 0;
  // At each line's end.
  virtual void line_break() = 0;

 protected:
  ~Events() = default;
};

class Reader {
 public:
  explicit Reader(Entities& entities) : entities_(entities) {}

  // Reads one piece of the page; what it leaves open goes on in the next.
  void read(std::string_view html, Events& events);

 private:
  enum class Mode { Text, Tag, Declaration, Comment, CData };
  // Where a tag's attributes stand.
  enum class InTag { Attributes, Value, Quoted, Unquoted };

  // Moves `i` past what an open tag holds in `html`; true when the tag ended there.
  bool pass_tag(std::string_view html, std::size_t& i);
  // How a script's text reads "<!--" and "<script>" (a browser's escaped states).
  enum class Script { Data, Escaped, DoubleEscaped };
  // Reads the marks at `i` of a script's text that change how it reads; true at a close that
  // "<!--<script>" makes no close of the script.
  bool script_escapes(std::string_view html, std::size_t i);
  // Whether `html` holds at `i` the close of the raw-text element open.
  [[nodiscard]] bool closes_raw_text(std::string_view html, std::size_t i) const;

  Entities& entities_;
  Mode mode_ = Mode::Text;
  InTag in_tag_ = InTag::Attributes;
  char quote_ = '"';
  // The raw-text element open, if any, and the one that the tag being read opens.
  std::string raw_text_;
  std::string opening_raw_text_;
  // How many <svg> and <math> are open.
  int foreign_depth_ = 0;
  Script script_ = Script::Data;
};

// The value of the attribute `name` (lower case) of one tag as written; none when it has none.
[[nodiscard]] std::optional<std::string_view> attribute(std::string_view tag,
                                                        std::string_view name);

// The text a viewer shows of one line or a few, read alone: HTML tags passed over (<br> a
// blank), comments dropped, references read, line ends as blanks.
[[nodiscard]] std::string shown_of_raw(std::string_view text, Entities& entities);

// `text` with its character references read and nothing else changed.
[[nodiscard]] std::string references_read(std::string_view text, Entities& entities);

}  // namespace agent_core::briefing::html
