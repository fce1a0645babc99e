/*
 * Reads HTML the way a browser splits it up and reports text, tags, comments and line breaks to an
 * Events listener in page order. Reader::read walks the input once and keeps its mode, its place
 * within a tag, the open raw-text element and the depth of <svg> and <math> in members, so
 * whatever is still open at the end of one call goes on in the next. Entities decodes character
 * references through cmark and remembers them. The free functions at the end build on these for
 * one attribute, for the visible text of a fragment, and for plain text with references.
 */
#include "html_reader.hpp"

#include <cmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "support/text.hpp"

namespace agent_core::briefing::html {
namespace {

// Names here and in the lists below are lower case and compared exactly, which is why Reader::read
// lowers a tag's name before it looks it up.
constexpr std::string_view kBlockTags[] = {
    "address", "article",  "aside", "blockquote", "body",     "caption",  "center",   "dd",
    "details", "dialog",   "dir",   "div",        "dl",       "dt",       "fieldset", "figcaption",
    "figure",  "footer",   "form",  "frame",      "frameset", "h1",       "h2",       "h3",
    "h4",      "h5",       "h6",    "head",       "header",   "hr",       "html",     "iframe",
    "legend",  "li",       "main",  "menu",       "nav",      "noframes", "ol",       "optgroup",
    "option",  "p",        "pre",   "script",     "section",  "style",    "summary",  "table",
    "tbody",   "textarea", "tfoot", "thead",      "title",    "tr",       "ul"};

// Not the opposite of the block list: "hr" and "p" stand in both.
constexpr std::string_view kHoldingNothing[] = {
    "a",      "abbr",   "area", "b",   "base",  "bdi",   "bdo", "big",  "br",    "cite",   "code",
    "col",    "data",   "dfn",  "em",  "embed", "font",  "hr",  "i",    "img",   "input",  "kbd",
    "link",   "mark",   "meta", "p",   "param", "q",     "s",   "samp", "small", "source", "span",
    "strike", "strong", "sub",  "sup", "time",  "track", "tt",  "u",    "var",   "wbr"};

// Elements that never have content: only these close where they open.
constexpr std::string_view kVoid[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                      "input", "link", "meta", "param", "source", "track", "wbr"};

// Elements whose content is not HTML's.
constexpr std::string_view kForeign[] = {"math", "svg"};

// Elements whose content a browser reads as text up to their own close. <plaintext> has none:
// the page's rest is its text.
constexpr std::string_view kRawText[] = {"iframe", "noembed", "noframes", "noscript", "plaintext",
                                         "script", "style",   "textarea", "title",    "xmp"};
constexpr std::string_view kWithoutClose = "plaintext";
constexpr std::string_view kScript = "script";

// The names of references that a browser reads without their ";", as pages written before the
// ";" was required use them.
constexpr std::string_view kLegacyNames[] = {
    "AElig",  "AMP",    "Aacute", "Acirc",  "Agrave", "Aring",  "Atilde", "Auml",   "COPY",
    "Ccedil", "ETH",    "Eacute", "Ecirc",  "Egrave", "Euml",   "GT",     "Iacute", "Icirc",
    "Igrave", "Iuml",   "LT",     "Ntilde", "Oacute", "Ocirc",  "Ograve", "Oslash", "Otilde",
    "Ouml",   "QUOT",   "REG",    "THORN",  "Uacute", "Ucirc",  "Ugrave", "Uuml",   "Yacute",
    "aacute", "acirc",  "acute",  "aelig",  "agrave", "amp",    "aring",  "atilde", "auml",
    "brvbar", "ccedil", "cedil",  "cent",   "copy",   "curren", "deg",    "divide", "eacute",
    "ecirc",  "egrave", "eth",    "euml",   "frac12", "frac14", "frac34", "gt",     "iacute",
    "icirc",  "iexcl",  "igrave", "iquest", "iuml",   "laquo",  "lt",     "macr",   "micro",
    "middot", "nbsp",   "not",    "ntilde", "oacute", "ocirc",  "ograve", "ordf",   "ordm",
    "oslash", "otilde", "ouml",   "para",   "plusmn", "pound",  "quot",   "raquo",  "reg",
    "sect",   "shy",    "sup1",   "sup2",   "sup3",   "szlig",  "thorn",  "times",  "uacute",
    "ucirc",  "ugrave", "uml",    "uuml",   "yacute", "yen",    "yuml"};

constexpr std::string_view kCDataOpen = "<![CDATA[";
constexpr std::string_view kCDataClose = "]]>";

// The longest name of a character reference that HTML knows.
constexpr std::size_t kMaxEntityName = 32;
// The most digits a numeric reference is read with.
constexpr std::size_t kMaxEntityDigits = 8;

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Parses the reference as a tiny Markdown document and gathers its text nodes. A name that cmark
// does not know stays literal and may be split over several nodes, so the pieces are joined:
// "&nosuch;" comes back unchanged.
std::string through_cmark(const std::string& reference) {
  const std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(
      cmark_parse_document(reference.data(), reference.size(), CMARK_OPT_DEFAULT),
      &cmark_node_free);
  if (!document) {
    return reference;
  }
  std::string out;
  const std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> walk(cmark_iter_new(document.get()),
                                                                     &cmark_iter_free);
  // Text nodes are leaves, which cmark's iterator visits once, so nothing is added twice.
  while (cmark_iter_next(walk.get()) != CMARK_EVENT_DONE) {
    cmark_node* node = cmark_iter_get_node(walk.get());
    if (cmark_node_get_type(node) == CMARK_NODE_TEXT) {
      out += cmark_node_get_literal(node);
    }
  }
  return out;
}

}  // namespace

std::size_t line_ends(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    count += ends_line(text, i) ? 1 : 0;
  }
  return count;
}

bool starts_block(std::string_view name) {
  return one_of(name, kBlockTags);
}

bool holds_nothing(std::string_view name) {
  return one_of(name, kHoldingNothing);
}

// "h3" gives 3; "hr", "h7" and "header" give 0.
int heading_level(std::string_view name) {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6' ? name[1] - '0' : 0;
}

// Expects text to start at the "&", which is skipped unchecked. Returns the decoded text and how
// many characters of the input it replaces, or nothing when no reference starts here and the "&"
// is to stay as it is.
std::optional<std::pair<std::string, std::size_t>> Entities::read(std::string_view text) {
  std::size_t end = 1;
  if (end < text.size() && text[end] == '#') {
    ++end;
    const bool hex = end < text.size() && (text[end] == 'x' || text[end] == 'X');
    end += hex ? 1 : 0;
    const std::size_t digits_start = end;
    while (end < text.size() && end - digits_start < kMaxEntityDigits &&
           (hex ? is_hex_digit(text[end]) : text[end] >= '0' && text[end] <= '9')) {
      ++end;
    }
    if (end == digits_start) {
      return std::nullopt;
    }
  } else {
    // A digit may not come first but may follow, as in "&frac12;".
    while (end < text.size() && end <= kMaxEntityName &&
           (support::is_ascii_letter(text[end]) ||
            (end > 1 && text[end] >= '0' && text[end] <= '9'))) {
      ++end;
    }
    if (end == 1) {
      return std::nullopt;
    }
  }
  std::string reference;
  if (end < text.size() && text[end] == ';') {
    ++end;
    reference = text.substr(0, end);
  } else if (text[1] == '#') {
    // A browser reads a number without its ";".
    reference = std::string(text.substr(0, end)) + ';';
  } else {
    // And the longest of the old names that the letters start with ("&shyme" is a soft
    // hyphen and "me").
    const std::string_view letters = text.substr(1, end - 1);
    std::size_t longest = 0;
    for (const std::string_view name : kLegacyNames) {
      if (name.size() > longest && letters.starts_with(name)) {
        longest = name.size();
      }
    }
    if (longest == 0) {
      return std::nullopt;
    }
    end = 1 + longest;
    reference = std::string(text.substr(0, end)) + ';';
  }
  // The key is the completed form, so "&amp" and "&amp;" share one entry and cmark runs once for
  // both.
  auto known = read_.find(reference);
  if (known == read_.end()) {
    known = read_.emplace(reference, through_cmark(reference)).first;
  }
  // The length counts what stands in the input, not the key: "&copy 2" is looked up as "&copy;"
  // but uses up only five characters.
  return std::pair{known->second, end};
}

// Moves i just past the ">" that ends the tag and returns true, or to the end of html and returns
// false. In the second case in_tag_ and quote_ hold the place, so the next call can go on from
// there. A declaration ends at its first ">", whatever quotes surround it.
bool Reader::pass_tag(std::string_view html, std::size_t& i) {
  for (; i < html.size(); ++i) {
    const char c = html[i];
    if (mode_ == Mode::Declaration) {
      if (c == '>') {
        ++i;
        return true;
      }
      continue;
    }
    switch (in_tag_) {
      // A quote means nothing here; only after "=" does it open a value. That way a stray quote
      // between attributes cannot swallow the tag's end.
      case InTag::Attributes:
        if (c == '>') {
          ++i;
          return true;
        }
        if (c == '=') {
          in_tag_ = InTag::Value;
        }
        break;
      case InTag::Value:
        if (c == '"' || c == '\'') {
          quote_ = c;
          in_tag_ = InTag::Quoted;
        } else if (c == '>') {
          ++i;
          return true;
        } else if (!is_blank(c)) {
          in_tag_ = InTag::Unquoted;
        }
        break;
      // A ">" between quotes belongs to the value: <a title="1>0"> ends at the second one.
      case InTag::Quoted:
        if (c == quote_) {
          in_tag_ = InTag::Attributes;
        }
        break;
      case InTag::Unquoted:
        if (c == '>') {
          ++i;
          return true;
        }
        if (is_blank(c)) {
          in_tag_ = InTag::Attributes;
        }
        break;
    }
  }
  return false;
}

// Follows comments inside a script, where a nested "<script>" makes the next "</script>" belong to
// it. Returns true only for such an inner close, which the caller then steps over as text; in the
// other cases it may change the state, and the caller still examines the character itself.
bool Reader::script_escapes(std::string_view html, std::size_t i) {
  const std::string_view rest = html.substr(i);
  if (rest.starts_with("-->")) {
    script_ = Script::Data;
  } else if (rest.starts_with("<!--")) {
    // Only plain script data becomes escaped; a further "<!--" must not undo the state of a nested
    // script.
    script_ = script_ == Script::Data ? Script::Escaped : script_;
  } else if (script_ == Script::Escaped && rest.starts_with('<') &&
             rest.size() > kScript.size() + 1 &&
             support::equals_ignoring_ascii_case(rest.substr(1, kScript.size()), kScript) &&
             (is_blank(rest[kScript.size() + 1]) || rest[kScript.size() + 1] == '/' ||
              rest[kScript.size() + 1] == '>')) {
    script_ = Script::DoubleEscaped;
  } else if (script_ == Script::DoubleEscaped && closes_raw_text(html, i)) {
    // "<!--<script>…</script>…-->": the inner close ends the inner script, not this one.
    script_ = Script::Escaped;
    return true;
  }
  return false;
}

// Only the element's own close counts, in any case and with the name ending there: within a title,
// "</TITLE >" closes and "</titles>" does not. A close cut off right after its name counts as
// well.
bool Reader::closes_raw_text(std::string_view html, std::size_t i) const {
  if (raw_text_ == kWithoutClose) {
    return false;
  }
  const std::string_view rest = html.substr(i);
  if (rest.size() < raw_text_.size() + 2 || !rest.starts_with("</") ||
      !support::equals_ignoring_ascii_case(rest.substr(2, raw_text_.size()), raw_text_)) {
    return false;
  }
  const std::size_t after = raw_text_.size() + 2;
  return after == rest.size() || is_blank(rest[after]) || rest[after] == '/' || rest[after] == '>';
}

// Text is not sent character by character: it collects between text_start and i and is flushed
// before any other event, which keeps the events in page order. Branches that report something
// else must therefore set text_start past what they reported. A call starts as if at the beginning
// of a line.
void Reader::read(std::string_view html, Events& events) {
  std::size_t i = 0;
  std::size_t text_start = 0;
  bool only_blanks = true;
  const auto flush = [&](std::size_t to) {
    if (to > text_start) {
      events.text(html.substr(text_start, to - text_start));
    }
  };
  // Line ends inside a tag or comment are reported after it, so a listener that counts lines keeps
  // in step with the source.
  const auto breaks_in = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; ++at) {
      if (ends_line(html, at)) {
        events.line_break();
      }
    }
  };
  while (i < html.size()) {
    // The "<!--" was skipped when the mode was set, so the reported piece starts after it and
    // includes the "-->". Without a close, the rest of this input is reported and the mode stays
    // for the next call.
    if (mode_ == Mode::Comment) {
      const std::size_t close = html.find("-->", i);
      const std::size_t end = close == std::string_view::npos ? html.size() : close + 3;
      events.comment(html.substr(i, end - i));
      breaks_in(i, end);
      mode_ = close == std::string_view::npos ? Mode::Comment : Mode::Text;
      i = end;
      text_start = i;
      only_blanks = false;
      continue;
    }
    if (mode_ == Mode::CData) {
      const std::size_t close = html.find(kCDataClose, i);
      const std::size_t end = close == std::string_view::npos ? html.size() : close;
      // Nothing is decoded here, neither tags nor references. Each line goes out as a text of its
      // own, without its line end, followed by a break.
      for (std::size_t at = i; at < end; ++at) {
        if (ends_line(html, at)) {
          events.text(html.substr(i, at - i));
          events.line_break();
          i = at + 1;
        }
      }
      events.text(html.substr(i, end - i));
      mode_ = close == std::string_view::npos ? Mode::CData : Mode::Text;
      i = close == std::string_view::npos ? end : end + kCDataClose.size();
      text_start = i;
      only_blanks = false;
      continue;
    }
    // Mode::Tag is met here only when an earlier call ended inside a tag. The tag event went out
    // then, so what is left of it is reported as a comment.
    if (mode_ == Mode::Tag || mode_ == Mode::Declaration) {
      // What a browser does not show, but the model may read.
      const std::size_t from = i;
      const bool ended = pass_tag(html, i);
      events.comment(html.substr(from, i - from));
      breaks_in(from, i);
      if (ended) {
        mode_ = Mode::Text;
        // Only now, with the tag's ">" seen, does the content of a raw-text element begin.
        raw_text_ = std::move(opening_raw_text_);
        opening_raw_text_.clear();
      }
      text_start = i;
      only_blanks = false;
      continue;
    }
    const char c = html[i];
    if (ends_line(html, i)) {
      // The line end goes out with its text and is then reported once more as a break.
      flush(i + 1);
      text_start = i + 1;
      events.line_break();
      only_blanks = true;
      ++i;
      continue;
    }
    if (c == '&') {
      if (auto reference = entities_.read(html.substr(i))) {
        flush(i);
        events.text(reference->first);
        i += reference->second;
        text_start = i;
        only_blanks = false;
        continue;
      }
    }
    if (raw_text_ == kScript && script_escapes(html, i)) {
      only_blanks = false;
      // Stepping over the "<" is enough: the "/script>" that remains no longer looks like a close
      // and is read as text.
      ++i;
      continue;
    }
    // A "<" at the very end, or inside raw text that it does not close, is plain text, such as the
    // one in "a<b" within a script.
    if (c != '<' || i + 1 >= html.size() || (!raw_text_.empty() && !closes_raw_text(html, i))) {
      only_blanks = only_blanks && (c == ' ' || c == '\t');
      ++i;
      continue;
    }
    const std::string_view rest = html.substr(i);
    if (foreign_depth_ > 0 && rest.starts_with(kCDataOpen)) {
      // Inside <svg> and <math> character data is text up to its "]]>", tags and all.
      flush(i);
      mode_ = Mode::CData;
      i += kCDataOpen.size();
      text_start = i;
      continue;
    }
    if (rest.starts_with("<!--")) {
      flush(i);
      mode_ = Mode::Comment;
      i += 4;
      text_start = i;
      continue;
    }
    const bool closing = rest[1] == '/';
    const std::size_t name_start = closing ? 2 : 1;
    if (rest[1] == '!' || rest[1] == '?' ||
        (closing && name_start < rest.size() && !support::is_ascii_letter(rest[name_start]))) {
      // A declaration, a processing instruction, or "</" that no name follows: a browser drops
      // it up to its ">".
      flush(i);
      mode_ = Mode::Declaration;
      // i stays at the "<", so the next turn reports the declaration whole, from its first
      // character.
      text_start = i;
      continue;
    }
    // No name follows, as in "1 < 2". text_start is left alone, so the "<" goes out together with
    // the text around it.
    if (name_start >= rest.size() || !support::is_ascii_letter(rest[name_start])) {
      only_blanks = false;
      ++i;
      continue;
    }
    flush(i);
    std::size_t name_end = name_start;
    while (name_end < rest.size() && !is_blank(rest[name_end]) && rest[name_end] != '/' &&
           rest[name_end] != '>') {
      ++name_end;
    }
    std::string name(rest.substr(name_start, name_end - name_start));
    std::transform(name.begin(), name.end(), name.begin(), support::ascii_lower);
    std::size_t end = i + name_end;
    // Set before the tag is passed, so that the next call knows where it stands if html ends
    // inside the tag.
    mode_ = Mode::Tag;
    in_tag_ = InTag::Attributes;
    const bool ended = pass_tag(html, end);
    // A close that gets this far within raw text is that element's own, as others were kept as
    // text above.
    if (closing) {
      raw_text_.clear();
    } else if (foreign_depth_ == 0 && one_of(name, kRawText)) {
      // Inside <svg> and <math> a <title> or a <style> holds markup as any element does.
      opening_raw_text_ = name;
      script_ = Script::Data;
    }
    if (ended) {
      mode_ = Mode::Text;
      raw_text_ = opening_raw_text_.empty() ? raw_text_ : std::move(opening_raw_text_);
      // A moved-from string has no specified content, and anything left here would turn the next
      // tag's content into raw text.
      opening_raw_text_.clear();
    }
    // Inside <svg> and <math> "/>" closes an element where it opens, as it does for these two.
    const bool foreign = one_of(name, kForeign);
    // The depth still is that outside this tag, so <svg/> needs the separate test for foreign.
    // <circle/> within <svg> closes itself, while <div/> in ordinary HTML merely opens. Testing
    // ended first ensures that html[end - 2] is the character before the ">".
    const bool closes_itself =
        !closing && (one_of(name, kVoid) ||
                     ((foreign_depth_ > 0 || foreign) && ended && html[end - 2] == '/'));
    if (foreign && !closes_itself) {
      // A stray close outside leaves the depth at 0 rather than taking it below.
      foreign_depth_ += closing ? (foreign_depth_ > 0 ? -1 : 0) : 1;
    }
    // raw points into html and is valid only as long as that is. If the tag is unfinished, it
    // holds just the part read so far.
    events.tag(Tag{.name = name,
                   .opens = !closing,
                   .closes_itself = closes_itself,
                   .raw = html.substr(i, end - i),
                   .first_on_line = only_blanks});
    breaks_in(i, end);
    only_blanks = false;
    i = end;
    text_start = i;
  }
  flush(html.size());
}

// Expects a tag from its "<" on and skips the element's name. The result is nothing when the
// attribute is absent, and an empty view when it is there without a value. The first of several
// with the same name wins, and the value keeps its references undecoded.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  std::size_t i = std::min(tag.find_first_of(" \t\n\r\f/>"), tag.size());
  while (i < tag.size() && tag[i] != '>') {
    if (is_blank(tag[i]) || tag[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t name_start = i;
    while (i < tag.size() && !is_blank(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/') {
      ++i;
    }
    // A stray "=" stops the loop above at once. Taking it as a name of one character moves i on,
    // without which the outer loop would never end.
    const std::string_view found = tag.substr(name_start, std::max(i - name_start, std::size_t{1}));
    i = std::max(i, name_start + 1);
    while (i < tag.size() && is_blank(tag[i])) {
      ++i;
    }
    std::string_view value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && is_blank(tag[i])) {
        ++i;
      }
      std::size_t value_start = i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        // With no closing quote, the value runs to the end of tag.
        const std::size_t close = tag.find(tag[i], i + 1);
        value_start = i + 1;
        i = close == std::string_view::npos ? tag.size() : close + 1;
        value = tag.substr(value_start, std::min(close, tag.size()) - value_start);
      } else {
        while (i < tag.size() && !is_blank(tag[i]) && tag[i] != '>') {
          ++i;
        }
        value = tag.substr(value_start, i - value_start);
      }
    }
    // Compared only after the value has been passed, so words inside another attribute's value are
    // never taken for a name.
    if (support::equals_ignoring_ascii_case(found, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// Reads with a fresh Reader, so no mode carries over from elsewhere; only the decoded references
// are shared. Tags and comments drop out, but a <br> and each line break add a blank, which keeps
// the words on either side apart.
std::string shown_of_raw(std::string_view text, Entities& entities) {
  struct Shown final : Events {
    std::string out;
    void text(std::string_view shown) override { out += shown; }
    void tag(const Tag& tag) override {
      if (tag.name == "br") {
        out += ' ';
      }
    }
    void comment(std::string_view) override {}
    void line_break() override { out += ' '; }
  } events;
  Reader(entities).read(text, events);
  return std::move(events.out);
}

// Leaves tags as they are and decodes in a single pass, so decoded text is not read again:
// "&amp;lt;" becomes "&lt;" and not "<".
std::string references_read(std::string_view text, Entities& entities) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    if (at < from) {
      continue;
    }
    if (auto reference = entities.read(text.substr(at))) {
      out.append(text.substr(from, at - from));
      out += reference->first;
      // Marks how far the input has been copied. In "a &lt; b" the reference at 2 is four
      // characters long, so copying resumes at 6 with " b".
      from = at + reference->second;
    }
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace agent_core::briefing::html
