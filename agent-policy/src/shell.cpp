#include "agent_policy/shell.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "support/text.hpp"

namespace agent_policy::shell {

char typographic_quote(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || text[at] != '\xE2' || text[at + 1] != '\x80') {
    return 0;
  }
  const auto third = static_cast<unsigned char>(text[at + 2]);
  return third >= 0x98 && third <= 0x9B ? '\'' : third >= 0x9C && third <= 0x9E ? '"' : 0;
}

namespace {

bool is_ascii_letter(char c) {
  return support::is_ascii_alnum(c) && (c < '0' || c > '9');
}

}  // namespace

std::string_view without_casts(std::string_view word) {
  std::size_t at = 0;
  while (at + 2 < word.size() && word[at] == '[' && is_ascii_letter(word[at + 1])) {
    // A type's name may hold the brackets of its arguments ("[List[string]]").
    std::size_t depth = 0;
    std::size_t end = at;
    for (; end < word.size(); ++end) {
      const char c = word[end];
      if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (--depth == 0) {
          break;
        }
      } else if (!support::is_ascii_alnum(c) && c != '.' && c != '_' && c != ',' && c != '`') {
        return word.substr(at);
      }
    }
    if (end == word.size()) {
      return word.substr(at);
    }
    // "[Diagnostics.Process]::Start" is a type, not a cast.
    if (word.substr(end + 1).starts_with("::")) {
      return word.substr(at);
    }
    at = end + 1;
  }
  return word.substr(at);
}

bool is_process_start(std::string_view word) {
  word = without_casts(word);
  for (const std::string_view type :
       {"[process]", "[diagnostics.process]", "[system.diagnostics.process]"}) {
    if (word.size() == type.size() + 7 &&
        support::equals_ignoring_ascii_case(word.substr(0, type.size()), type) &&
        support::equals_ignoring_ascii_case(word.substr(type.size()), "::start")) {
      return true;
    }
  }
  return false;
}

bool takes_argument_words(std::string_view word) {
  if (is_process_start(word)) {
    return true;
  }
  const auto ends_with = [&](std::string_view end) {
    return word.size() >= end.size() &&
           support::equals_ignoring_ascii_case(word.substr(word.size() - end.size()), end);
  };
  return ends_with("processstartinfo") || ends_with("processstartinfo]::new") ||
         ends_with(".run") || ends_with(".exec") || ends_with(".shellexecute") ||
         ends_with(".invokescript") || ends_with(".addscript") || ends_with(".createpipeline") ||
         ends_with(".expandstring") || is_instance_create(word);
}

bool is_instance_create(std::string_view word) {
  constexpr std::string_view kCreate = ".create";
  return word.size() >= kCreate.size() &&
         support::equals_ignoring_ascii_case(word.substr(word.size() - kCreate.size()), kCreate) &&
         !word.substr(0, word.size() - kCreate.size()).ends_with(':');
}

std::vector<std::string> program_words(std::string_view command_line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < command_line.size(); ++i) {
    const char c = command_line[i];
    if (c == '\\') {
      const std::size_t end =
          std::min(command_line.find_first_not_of('\\', i), command_line.size());
      const std::size_t run = end - i;
      if (end < command_line.size() && command_line[end] == '"') {
        word.append(run / 2, '\\');
        if (run % 2 == 1) {
          word.push_back('"');
          i = end;
        } else {
          i = end - 1;  // the quote is read next
        }
      } else {
        word.append(run, '\\');
        i = end - 1;
      }
      in_word = true;
    } else if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
      }
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) {
    words.push_back(std::move(word));
  }
  return words;
}

namespace {

// Options of git itself that take the following word as their value.
constexpr std::array<std::string_view, 9> kGitValueOptions{
    "-c",          "-C",           "--git-dir",     "--work-tree",   "--namespace",
    "--exec-path", "--config-env", "--attr-source", "--super-prefix"};

// Words that open or continue a compound statement: the command after one is read as a command
// of its own ("then rm -rf x" is rm). cmd and PowerShell take them in any case.
constexpr std::array<std::string_view, 8> kCompoundKeywords{"then", "do",    "else",  "elif",
                                                            "if",   "while", "until", "!"};

// The words that begin the conditions of cmd's if and take one operand ("exist x", "errorlevel
// 1"), and its comparison operators besides "==".
constexpr std::array<std::string_view, 4> kConditionWords{"exist", "errorlevel", "defined",
                                                          "cmdextversion"};
constexpr std::array<std::string_view, 6> kComparisons{"equ", "neq", "lss", "leq", "gtr", "geq"};
// What may stand between "if" and its condition: case-insensitive comparison, negation.
constexpr std::array<std::string_view, 2> kIfOptions{"/i", "not"};

using support::equals_ignoring_ascii_case;

template <std::size_t N>
bool one_of_ignoring_case(std::string_view word, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view name) { return equals_ignoring_ascii_case(word, name); });
}

// cmd's echo-off ("@if") may stand before a keyword.
std::string_view without_echo_off(std::string_view word) {
  return word.substr(std::min(word.find_first_not_of('@'), word.size()));
}

// The length of the blank at `i`, or 0: tab, carriage return, space, and U+00A0, which cmd and
// PowerShell take as a blank too.
std::size_t blank_at(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == '\t' || c == '\r' || c == ' ') {
    return 1;
  }
  return c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0' ? 2 : 0;
}

bool ends_command(char c) {
  switch (c) {
    case '\n':
    case '&':
    case '(':
    case ')':
    case ';':
    case '<':
    case '>':
    case '`':
    case '|':
      return true;
    default:
      return false;
  }
}

// A PowerShell array of written-out elements: the elements as PowerShell reads their quotes, and
// where its ")" is.
struct ArrayLiteral {
  std::vector<std::string> elements;
  std::size_t close = 0;
};

// How deep arrays inside an array are read; a deeper one is no array of written-out values.
constexpr std::size_t kMaxArrayDepth = 8;

// Reads the array whose "(" is at `open`: quoted strings, numbers and variables separated by
// commas, with blanks and line breaks between them. A concatenation of quoted strings ('/c ' +
// 'del x') is the one string it makes, and the elements of an array inside it (@('/c'), ('a',
// 'b')) are its own, flattened. Anything else inside (a command, a subexpression, a cast, a
// variable or a number in a concatenation, a quote left open) makes it no such array; `scanned` is
// then set to where the reading stopped.
std::optional<ArrayLiteral> read_array(std::string_view text, std::size_t open,
                                       std::size_t& scanned) {
  std::size_t i = open + 1;
  const auto skip_blanks = [&] {
    while (i < text.size()) {
      const std::size_t blank = text[i] == '\n' ? 1 : blank_at(text, i);
      if (blank == 0) {
        return;
      }
      i += blank;
    }
  };
  // The quote at `j` as PowerShell reads it, typographic ones as the plain quote they stand for,
  // and its length; 0 for none.
  const auto quote_at = [&](std::size_t j) -> std::pair<char, std::size_t> {
    if (text[j] == '\'' || text[j] == '"') {
      return {text[j], 1};
    }
    const char plain = typographic_quote(text, j);
    return {plain, plain != 0 ? 3 : 0};
  };
  // A quoted string from `i`, appended to `element`; false when it is none or is not closed.
  const auto read_string = [&](std::string& element) {
    const char quote = quote_at(i).first;
    for (i += quote_at(i).second; i < text.size(); ++i) {
      const char c = text[i];
      if (const auto [closing, length] = quote_at(i); closing == quote) {
        i += length;
        // A quote written twice is one quote.
        if (i < text.size() && quote_at(i).first == quote) {
          const std::size_t again = quote_at(i).second;
          element.append(text.substr(i, again));
          i += again - 1;
          continue;
        }
        return true;
      }
      if (quote == '"' && c == '`' && i + 1 < text.size()) {
        element.push_back(text[++i]);
        continue;
      }
      // A subexpression inside double quotes is built while the line runs.
      if (quote == '"' && c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
        return false;
      }
      element.push_back(c);
    }
    return false;
  };
  // Unquoted, only a number or a variable is a value: a word begins a command.
  const auto read_bare = [&](std::string& element) {
    if (text[i] != '$' && (text[i] < '0' || text[i] > '9')) {
      return false;
    }
    constexpr std::string_view kNotBare = "(){}[];|&<>'\"`+";
    while (i < text.size() && text[i] != ',' && text[i] != ')' && text[i] != '\n' &&
           blank_at(text, i) == 0) {
      if (kNotBare.find(text[i]) != std::string_view::npos) {
        return false;
      }
      element.push_back(text[i++]);
    }
    return !element.empty();
  };
  ArrayLiteral array;
  std::size_t depth = 1;
  // What the last value read was: a string, which "+" may join to another, an array closed, whose
  // "+" adds elements, or a number or a variable, which no "+" may follow.
  enum class Last { None, String, Array, Bare } last = Last::None;
  bool joining = false;  // a "+" follows the last value
  while (true) {
    skip_blanks();
    if (i == text.size()) {
      break;
    }
    const char c = text[i];
    const bool nested = c == '(' || (c == '@' && i + 1 < text.size() && text[i + 1] == '(');
    if (last == Last::None || joining) {
      if (joining && (last == Last::Bare || (last == Last::String) != (quote_at(i).first != 0))) {
        break;  // adds something built while the line runs
      }
      if (nested) {
        if (depth == kMaxArrayDepth) {
          break;
        }
        ++depth;
        i += c == '@' ? 2 : 1;
        last = Last::None;
        joining = false;
        continue;
      }
      if (c == ')' && !joining && (depth > 1 || array.elements.empty())) {
        // An empty array: @().
      } else if (quote_at(i).first != 0) {
        if (!joining) {
          array.elements.emplace_back();
        }
        if (!read_string(array.elements.back())) {
          break;
        }
        last = Last::String;
        joining = false;
        continue;
      } else {
        std::string element;
        if (joining || !read_bare(element)) {
          break;
        }
        array.elements.push_back(std::move(element));
        last = Last::Bare;
        continue;
      }
    }
    if (c == '+') {
      joining = true;
      ++i;
    } else if (c == ',') {
      last = Last::None;
      ++i;
    } else if (c == ')') {
      ++i;
      if (--depth == 0) {
        array.close = i - 1;
        return array;
      }
      last = Last::Array;
    } else {
      break;
    }
  }
  scanned = i;
  return std::nullopt;
}

// Words past which a command's further words are gathered apart until it ends, and then moved
// into room of the command's size: the words of a long command are held as deep as started lines
// are read, where a vector's doubling would hold them up to three times over.
constexpr std::size_t kLongCommand = 1024;

// How a simple command ends: the next one reads this one's output ("|"), or this one reads what a
// process substitution writes ("<("), or an argument in parentheses that is no array of
// written-out values begins, or none of these.
enum class Ending { Plain, Pipe, Input, Built };

// What the word after a redirection's operator is: a file (or a stream, "&1"), the delimiter of a
// here-document ("<<", or "<<-", whose lines may be indented with tabs), or the text of a
// here-string ("<<<").
enum class Target { None, File, Document, IndentedDocument, String };

// Collects words and simple commands; with `keep_typed` also each word as typed (quote
// characters dropped, escaping backslashes kept), and with `typed_only` only those: a started
// line is read by its words as typed alone, and as deep as started lines are read.
class Splitter {
 public:
  explicit Splitter(bool keep_typed, bool typed_only = false)
      : keep_typed_(keep_typed || typed_only), typed_only_(typed_only) {}

  void append(char c) {
    touch();
    word_.push_back(c);
    if (keep_typed_) {
      typed_word_.push_back(c);
    }
    in_word_ = true;
  }
  void append(std::string_view text) {
    touch();
    word_.append(text);
    if (keep_typed_) {
      typed_word_.append(text);
    }
    in_word_ = true;
  }
  // A backslash and the character it takes literally.
  void append_escaped(char c) {
    if (keep_typed_) {
      typed_word_.push_back('\\');
    }
    append(c);
  }
  void mark_word() {
    touch();
    in_word_ = true;
  }
  void mark_quoted() {
    touch();
    in_word_ = true;
    quoted_ = true;
  }
  // The character read last, at offset `at` of the text, ended there (`end`, after what it took
  // with it: a quoted string, a braced word, an array).
  void consumed(std::size_t end) {
    if (touched_) {
      word_end_ = end;
      touched_ = false;
    }
  }

  [[nodiscard]] bool at_word_start() const { return !in_word_; }
  [[nodiscard]] bool has_words() const { return !command_.empty(); }
  // The word so far ends in "$" or "@", which a brace after it joins: "${x}", "@{a=1}",
  // "stash@{0}".
  [[nodiscard]] bool brace_joins_word() const {
    return !word_.empty() && (word_.back() == '$' || word_.back() == '@');
  }

  // Where a "(" may open an array of arguments: joined to "@" ("@(", "-ArgumentList:@("), after a
  // parameter's ":" ("-ArgumentList:("), after .NET's call that starts a program, or as a word of
  // its own after a command's first word, except after "in", where cmd's for has its set.
  [[nodiscard]] bool may_open_array() const {
    if (in_word_) {
      return word_.ends_with('@') || (word_.starts_with('-') && word_.ends_with(':')) ||
             takes_argument_words(word_);
    }
    return !command_.empty() && condition_ == Condition::None && held_.empty() && !after_in_;
  }
  // The array takes the place of its "@". With quotes honoured it is one argument, its elements
  // joined with blanks as Start-Process joins them; with quotes ignored, its words.
  void append_array(const std::vector<std::string>& elements, bool unquote, std::size_t close) {
    paren_at_ = kNoParen;  // its "(" ends nothing
    if (takes_argument_words(word_)) {
      // The call's arguments, the program and its command line, are words of their own, which
      // end where the array does.
      end_word();
      word_end_ = close + 1;
      for (const std::string& element : elements) {
        if (unquote) {
          append(element);
        } else {
          append_words(element);
        }
        end_word();
      }
      return;
    }
    if (word_.ends_with('@')) {
      word_.pop_back();
      if (keep_typed_) {
        typed_word_.pop_back();
      }
      in_word_ = !word_.empty();
    }
    for (std::size_t e = 0; e < elements.size(); ++e) {
      if (unquote) {
        append(e == 0 ? std::string_view() : std::string_view(" "));
        append(elements[e]);
        continue;
      }
      if (e > 0) {
        end_word();
      }
      append_words(elements[e]);
    }
  }
  // The words of `text`, split at its blanks.
  void append_words(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (const std::size_t blank = blank_at(text, i); blank != 0) {
        end_word();
        i += blank - 1;
      } else {
        append(text[i]);
      }
    }
  }

  void append_open_brace() {
    append('{');
    ++open_braces_;
  }
  // Appends a closing brace that ends a brace taken into a word; false when there is none.
  bool append_close_brace() {
    if (open_braces_ == 0) {
      return false;
    }
    append('}');
    --open_braces_;
    return true;
  }

  void end_word() {
    if (in_word_) {
      if (target_ != Target::None) {
        take_target();
      } else {
        take_word();
      }
    }
    word_.clear();
    typed_word_.clear();
    in_word_ = false;
    quoted_ = false;
  }
  // A redirection's operator was read: the next word is its target, no word of the command, which
  // goes on after it. `input`: it gives the command its input.
  void redirect(Target target, bool input) {
    end_word();
    target_ = target;
    reads_input_ = reads_input_ || input;
  }
  // The line ending at the line feed at `at` of `text` is read: the bodies of the here-documents
  // that it opened follow, in order, each from the next line up to the line that is its delimiter
  // (after leading tabs, for "<<-"; a CRLF line end read as one) or to the end of the text. The
  // lines of a body are read on as commands too, since a shell without here-documents runs them;
  // a here-document that such a line opens is text, and opens none.
  void read_documents(std::string_view text, std::size_t at) {
    if (documents_.empty()) {
      return;
    }
    if (at < documents_end_) {
      documents_.clear();
      unassigned_ = 0;
      return;
    }
    std::size_t line = at + 1;
    for (Document& document : documents_) {
      const std::size_t begin = std::min(line, text.size());
      std::size_t body_end = text.size();
      std::size_t end = text.size();  // of the delimiter's line, or of the text
      while (line < text.size()) {
        const std::size_t eol = std::min(text.find('\n', line), text.size());
        std::string_view read = text.substr(line, eol - line);
        if (read.ends_with('\r')) {
          read.remove_suffix(1);
        }
        if (document.indented) {
          read.remove_prefix(std::min(read.find_first_not_of('\t'), read.size()));
        }
        const std::size_t next = std::min(eol + 1, text.size());
        if (read == document.delimiter) {
          body_end = line;
          end = eol;
          line = next;
          break;
        }
        line = next;
      }
      if (document.command != kNoCommand) {
        // The body without the line end before its delimiter.
        std::string_view body = text.substr(begin, body_end - begin);
        if (body.ends_with('\n')) {
          body.remove_suffix(body.ends_with("\r\n") ? 2 : 1);
        }
        out_.inputs.push_back({document.command, std::string(body), {begin, body_end}});
        auto& span = out_.spans[document.command];
        span.second = std::max(span.second, end);
      }
    }
    documents_end_ = line;
    documents_.clear();
    unassigned_ = 0;
  }
  // A redirection's stream glued before its "<" or ">" ("2>$null", "*>$null", "3>log") is no word
  // of the command: it is left out.
  void drop_stream_number() {
    if (!in_word_ || quoted_ || word_.empty() ||
        !(word_ == "*" ||
          std::all_of(word_.begin(), word_.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
      return;
    }
    word_.clear();
    typed_word_.clear();
    in_word_ = false;
    touched_ = false;
  }
  // The character at offset `at` of the text is read next: a "(" there that ends the command is
  // remembered with it.
  void read_at(char c, std::size_t at) {
    paren_at_ = c == '(' ? at : kNoParen;
    at_ = at;
  }

  void end_command(Ending ending = Ending::Plain) {
    end_word();
    release_condition();
    open_braces_ = 0;
    target_ = Target::None;  // a redirection whose target is missing
    // What the command's redirections give it to read.
    const std::size_t index = command_.empty() ? kNoCommand : out_.commands.size();
    for (; unassigned_ < documents_.size(); ++unassigned_) {
      documents_[unassigned_].command = index;
    }
    if (here_string_ && index != kNoCommand) {
      command_end_ = std::max(command_end_, here_string_->second.second);
      out_.inputs.push_back({index, std::move(here_string_->first), here_string_->second});
    }
    here_string_.reset();
    if (!command_.empty()) {
      gather(command_, spill_);
      gather(typed_command_, typed_spill_);
      out_.commands.push_back(std::move(command_));
      command_.clear();
      if (keep_typed_ && !typed_only_) {
        out_.typed.push_back(std::move(typed_command_));
        typed_command_.clear();
      }
      after_in_ = false;
      if (paren_at_ != kNoParen && !typed_only_) {
        out_.parens.emplace_back(out_.commands.size() - 1, paren_at_);
      }
      out_.fed.push_back(piped_ || reads_input_ || ending == Ending::Input);
      out_.built.push_back(ending == Ending::Built);
      out_.quoted.push_back(quoted_words_);
      out_.spans.emplace_back(command_begin_, command_end_);
      quoted_words_ = 0;
      piped_ = false;
    }
    reads_input_ = false;
    // What a pipe feeds is the next command that has words ("a |\n b", "a | { b; }").
    piped_ = piped_ || ending == Ending::Pipe;
  }
  TypedCommands finish() && {
    paren_at_ = kNoParen;
    end_command();
    // A here-string is given when its command ends, a here-document's body when its line does.
    std::stable_sort(out_.inputs.begin(), out_.inputs.end(),
                     [](const auto& a, const auto& b) { return a.command < b.command; });
    if (typed_only_) {
      out_.typed = std::move(out_.commands);
      out_.commands.clear();
    }
    return std::move(out_);
  }

 private:
  // cmd's "if [/i] [not] <condition> <command>": where in the condition the next word falls.
  enum class Condition { None, Start, Operand, Operator, RightOperand };

  struct Word {
    std::string text;
    std::string typed;
    bool quoted = false;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // A character or text is taken into the word at the offset read last.
  void touch() {
    if (!in_word_) {
      word_begin_ = at_;
    }
    touched_ = true;
  }

  void push_word() {
    push({std::move(word_), std::move(typed_word_), quoted_, word_begin_,
          std::max(word_end_, word_begin_ + 1)});
  }
  void push(Word word_read) {
    std::string& word = word_read.text;
    std::string& typed = word_read.typed;
    const std::size_t index = command_.size() + spill_.size();
    if (index == 0) {
      command_begin_ = word_read.begin;
    }
    command_end_ = word_read.end;
    if (word_read.quoted && index < kQuotedWords) {
      quoted_words_ = static_cast<std::uint16_t>(quoted_words_ | (1U << index));
    }
    after_in_ = equals_ignoring_ascii_case(word, "in");
    if (typed_only_) {
      add(command_, spill_, std::move(typed));
      return;
    }
    add(command_, spill_, std::move(word));
    if (keep_typed_) {
      add(typed_command_, typed_spill_, std::move(typed));
    }
  }
  static void add(Words& words, std::deque<std::string>& spill, std::string word) {
    if (words.size() < kLongCommand) {
      words.push_back(std::move(word));
    } else {
      spill.push_back(std::move(word));
    }
  }
  static void gather(Words& words, std::deque<std::string>& spill) {
    if (spill.empty()) {
      return;
    }
    words.reserve(words.size() + spill.size());
    while (!spill.empty()) {
      words.push_back(std::move(spill.front()));
      spill.pop_front();
    }
    spill.shrink_to_fit();
  }

  void take_word() {
    if (condition_ != Condition::None) {
      read_condition();
    } else if (command_.empty() && !quoted_ &&
               one_of_ignoring_case(without_echo_off(word_), kCompoundKeywords)) {
      if (equals_ignoring_ascii_case(without_echo_off(word_), "if")) {
        condition_ = Condition::Start;
      }
    } else {
      push_word();
    }
  }

  // The words of cmd's condition are left out, so that the command after it is the one read
  // ("if exist x del x" is del x). A condition that turns out to be none of cmd's ("if test -f x",
  // POSIX) gives its words back to the command.
  void read_condition() {
    // Only unquoted words are cmd's keywords.
    const auto is = [&](const auto& names) {
      return !quoted_ && one_of_ignoring_case(word_, names);
    };
    switch (condition_) {
      case Condition::Start:
        if (is(kIfOptions)) {
          hold();
        } else if (is(kConditionWords)) {
          hold();
          condition_ = Condition::Operand;
        } else if (is(kCompoundKeywords)) {
          // POSIX: "if ! rm x" runs rm x.
          release_condition();
          take_word();
        } else if (word_.ends_with("==")) {
          hold();
          condition_ = Condition::RightOperand;
        } else if (word_.find("==") != std::string::npos) {
          complete_condition();  // "a==b"
        } else {
          hold();
          condition_ = Condition::Operator;
        }
        return;
      case Condition::Operator:
        if (word_ == "==" || is(kComparisons)) {
          hold();
          condition_ = Condition::RightOperand;
        } else if (word_.starts_with("==")) {
          complete_condition();  // "a ==b"
        } else {
          release_condition();
          push_word();
        }
        return;
      case Condition::Operand:
      case Condition::RightOperand:
        complete_condition();
        return;
      case Condition::None:
        return;
    }
  }

  // The word just read is a redirection's target: a here-document's delimiter waits for the end
  // of its line, a here-string is what the command reads.
  void take_target() {
    if (target_ == Target::Document || target_ == Target::IndentedDocument) {
      documents_.push_back({std::move(word_), target_ == Target::IndentedDocument, kNoCommand});
    } else if (target_ == Target::String) {
      here_string_.emplace(std::move(word_),
                           std::pair(word_begin_, std::max(word_end_, word_begin_ + 1)));
    }
    target_ = Target::None;
  }

  void hold() {
    held_.push_back({std::move(word_), std::move(typed_word_), quoted_, word_begin_,
                     std::max(word_end_, word_begin_ + 1)});
  }
  void complete_condition() {
    held_.clear();
    condition_ = Condition::None;
  }
  // An unfinished condition: its words are the command's.
  void release_condition() {
    for (Word& word : held_) {
      push(std::move(word));
    }
    held_.clear();
    condition_ = Condition::None;
  }

  static constexpr std::size_t kNoParen = std::string_view::npos;
  static constexpr std::size_t kNoCommand = std::string_view::npos;

  // A here-document whose body follows the line: its delimiter, whether its lines may be indented
  // with tabs, and the command that reads it (none while that command is read, or when the
  // redirection stands alone).
  struct Document {
    std::string delimiter;
    bool indented = false;
    std::size_t command = kNoCommand;
  };

  bool keep_typed_;
  bool typed_only_;
  std::size_t paren_at_ = kNoParen;
  // Where the character read last is, whether it went into the word, and where the word and the
  // command are in the text.
  std::size_t at_ = 0;
  bool touched_ = false;
  std::size_t word_begin_ = 0;
  std::size_t word_end_ = 0;
  std::size_t command_begin_ = 0;
  std::size_t command_end_ = 0;
  std::uint16_t quoted_words_ = 0;
  std::string word_;
  std::string typed_word_;
  bool in_word_ = false;
  bool quoted_ = false;
  // Braces taken into words ("${", "@{"), whose closing braces are part of the words too.
  std::size_t open_braces_ = 0;
  Condition condition_ = Condition::None;
  std::vector<Word> held_;
  // A pipe ended the last command, so the next one reads its output.
  bool piped_ = false;
  // The last word of the command is "in", in any case.
  bool after_in_ = false;
  // What the next word is, after a redirection's operator.
  Target target_ = Target::None;
  // The command reads its input from a file or text that a redirection gives it.
  bool reads_input_ = false;
  // The here-documents opened on the line being read, of which those from `unassigned_` on belong
  // to the command being read; and where the bodies read so far end.
  std::vector<Document> documents_;
  std::size_t unassigned_ = 0;
  std::size_t documents_end_ = 0;
  // The here-string of the command being read (its last), and where it is written.
  std::optional<std::pair<std::string, std::pair<std::size_t, std::size_t>>> here_string_;
  Words command_;  // the words as typed alone, with `typed_only`
  Words typed_command_;
  std::deque<std::string> spill_;  // command_'s words past kLongCommand
  std::deque<std::string> typed_spill_;
  TypedCommands out_;
};

// Reads the redirection whose "<" or ">" is at `at` of `text` (a stream's number or "*" glued
// before it is dropped): its operator, whose last character it returns, and then, as the next
// word, its target. "<" reads a file or a stream, "<>" reads and writes one, "<<" and "<<-" a
// here-document, "<<<" a here-string; ">", ">>" and ">|" write a file, ">&" and "<&" a stream.
std::size_t redirection(std::string_view text, std::size_t at, Splitter& split) {
  split.drop_stream_number();
  std::size_t end = at + 1;
  const auto next_is = [&](char c) { return end < text.size() && text[end] == c; };
  Target target = Target::File;
  if (text[at] == '<' && next_is('<')) {
    ++end;
    if (next_is('<')) {
      ++end;
      target = Target::String;
    } else if (next_is('-')) {
      ++end;
      target = Target::IndentedDocument;
    } else {
      target = Target::Document;
    }
  } else if (next_is('>') || next_is('|') || next_is('&')) {
    ++end;
  }
  split.redirect(target, text[at] == '<');
  return end - 1;
}

TypedCommands split(std::string_view text, bool unquote, bool keep_typed, bool typed_only = false) {
  Splitter split(keep_typed, typed_only);
  // A "(" before this offset opens no array: reading one from an earlier "(" got past it and
  // failed, and reading again from here would read the text again.
  std::size_t no_array_before = 0;
  const auto ends_braced_word = [&](std::size_t at) {
    return at == text.size() || blank_at(text, at) != 0 || ends_command(text[at]);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    split.read_at(c, i);
    if (c == '"' || c == '\'') {
      split.mark_quoted();
      if (unquote) {
        const std::size_t close = text.find(c, i + 1);
        const std::size_t end = close == std::string_view::npos ? text.size() : close;
        split.append(text.substr(i + 1, end - i - 1));
        i = end;  // the closing quote, or the end of the text
      }
    } else if (c == '{') {
      // "{}" (find's placeholder), a brace joined to "$" or "@", and a braced argument such as
      // "{current}" are words; any other brace opens a block, whose commands are read alone.
      std::size_t close = i + 1;
      while (close < text.size() && text[close] != '}' && text[close] != '{' &&
             text[close] != '"' && text[close] != '\'' && blank_at(text, close) == 0 &&
             !ends_command(text[close])) {
        ++close;
      }
      const bool braced_word = close < text.size() && text[close] == '}' &&
                               (close == i + 1 || (split.at_word_start() && split.has_words())) &&
                               ends_braced_word(close + 1);
      if (braced_word) {
        split.append(text.substr(i, close + 1 - i));
        i = close;
      } else if (split.brace_joins_word()) {
        split.append_open_brace();
      } else {
        split.end_command();
      }
    } else if (c == '}') {
      if (!split.append_close_brace()) {
        split.end_command();
      }
    } else if (c == '\\' && unquote) {
      if (i + 1 < text.size()) {
        split.append_escaped(text[++i]);
      } else {
        split.append(c);
      }
    } else if (const std::size_t blank = blank_at(text, i); blank != 0) {
      split.end_word();
      i += blank - 1;
    } else if (c == '|') {
      // "||" runs the next command after this one; "|" feeds it this one's output.
      const bool pipe = i + 1 == text.size() || text[i + 1] != '|';
      split.end_command(pipe ? Ending::Pipe : Ending::Plain);
      i += pipe ? 0 : 1;
    } else if ((c == '<' || c == '>') && (i + 1 == text.size() || text[i + 1] != '(')) {
      i = redirection(text, i, split);
    } else if (c == '&' && i + 1 < text.size() && text[i + 1] == '>') {
      i = redirection(text, i + 1, split);  // bash's "&>" and "&>>": both streams
    } else if (c == '<') {
      split.end_command(Ending::Input);  // a process substitution, "<(...)"
    } else if (c == '(' && i >= no_array_before && split.may_open_array()) {
      if (const auto array = read_array(text, i, no_array_before)) {
        if (array->elements.empty()) {
          // "@()": nothing, but no argument either; the parentheses end the command as others do.
          split.end_command();
        } else {
          split.append_array(array->elements, unquote, array->close);
          i = array->close;
        }
      } else {
        split.end_command(Ending::Built);
      }
    } else if (ends_command(c)) {
      split.end_command();
      if (c == '\n') {
        split.read_documents(text, i);
      }
    } else {
      split.append(c);
    }
    // A quote left open took the rest of the text, and `i` stands past its end.
    split.consumed(std::min(i + 1, text.size()));
  }
  return std::move(split).finish();
}

}  // namespace

std::vector<Words> shell_commands(std::string_view text, bool unquote) {
  return split(text, unquote, false).commands;
}

TypedCommands typed_commands(std::string_view text, bool keep_typed) {
  return split(text, true, keep_typed);
}

TypedCommands commands_ignoring_quotes(std::string_view text) {
  return split(text, false, false);
}

TypedCommands typed_words(std::string_view text) {
  return split(text, true, true, true);
}

std::string_view basename(std::string_view word) {
  const std::size_t slash = word.find_last_of("/\\");
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::vector<GitInvocation> git_subcommand_args(std::span<const std::string> words,
                                               std::string_view subcommand) {
  std::vector<GitInvocation> found;
  const auto is_git = [](const std::string& word) { return basename(word) == "git"; };
  const auto first_git = std::find_if(words.begin(), words.end(), is_git);
  if (first_git == words.end()) {
    return found;
  }
  // subcommand_at[i - first]: where the subcommand word is when git's options are read from word
  // i on (words.size() when there is none). Worked out from the right once, so that git words
  // sharing a run of options ("git -c git -c ...") do not each read it again.
  const auto first = static_cast<std::size_t>(first_git - words.begin());
  std::vector<std::size_t> subcommand_at(words.size() + 2 - first, words.size());
  const auto at = [&](std::size_t i) -> std::size_t& { return subcommand_at[i - first]; };
  for (std::size_t i = words.size(); i-- > first;) {
    const std::string& word = words[i];
    if (word.empty() || word.front() != '-') {
      at(i) = i;
    } else if (std::find(kGitValueOptions.begin(), kGitValueOptions.end(), word) !=
               kGitValueOptions.end()) {
      at(i) = at(std::min(i + 2, words.size()));
    } else {
      at(i) = at(i + 1);
    }
  }
  for (std::size_t g = first; g < words.size(); ++g) {
    if (!is_git(words[g])) {
      continue;
    }
    const std::size_t sub = at(g + 1);
    if (sub < words.size() && words[sub] == subcommand) {
      found.push_back(words.subspan(sub + 1));
    }
  }
  return found;
}

}  // namespace agent_policy::shell
