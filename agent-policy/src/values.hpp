// What a PowerShell line's statements give its variables, read once for every reader of values
// (the splat tables and the start infos): each statement that assigns or changes a variable, in
// the order of the line, and which commands stand in a block that runs later or again, where a
// variable may hold any value the line gives it. Internal to the policy engine. Read once per line,
// in time linear in it; the line (and the splitting given) must outlive what is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_policy/shell.hpp"
#include "words.hpp"

namespace agent_policy::classify {

// The characters that end a statement on a PowerShell line (and a cmd one: "&").
inline constexpr std::string_view kStatementEnds = ";|\n{}&";

// Where the statement that holds `at` begins, blanks after its start passed over, looked for at
// most `reach` bytes back; `reached`, when given, tells whether the reach ended the look.
[[nodiscard]] std::size_t statement_start(std::string_view line, std::size_t at, std::size_t reach,
                                          bool* reached = nullptr);

// Where the statement whose text begins at `from` ends: at ";", "|" or a line break, at a ")" or
// "}" that closes what it is inside, or at a "{" that opens a block, outside quotes and its own
// brackets.
[[nodiscard]] std::size_t statement_end(std::string_view line, std::size_t from);

// A variable's name as every reader keys it: lower-cased, "$" and all, without braces or a scope
// ("${psi}", "$script:psi", "$using:psi" and "$PSI" are "$psi"; "$PSItem" and "$input" are
// "$_"); `text` begins with "$".
[[nodiscard]] std::string variable_key(std::string_view text);

// The name under which a statement keeps the start info made in its call of .NET's start
// ("[Diagnostics.Process]::Start([Diagnostics.ProcessStartInfo]@{ ... })"), from where the
// statement begins: no variable's name holds a blank.
inline constexpr std::string_view kStartedInline = "$ started";

// Whether a word may begin after `c`: a blank, a statement's end or an opening parenthesis.
[[nodiscard]] bool separates(char c);

// A PowerShell string written out whole: single-quoted, or double-quoted with nothing expanded.
[[nodiscard]] bool is_written_out(std::string_view text);

// Reads the entries of a hashtable written out on `line` from `from`, just after its "@{": "key =
// value" separated by ";" or line breaks, up to its closing brace; quotes, parentheses and braces
// inside a value are passed over. Calls `each(key, value)` with the key unquoted and both without
// blanks around them. Returns where the reading stopped, at the closing brace (`closed`) or the
// line's end.
template <typename Each>
std::size_t read_hashtable(std::string_view line, std::size_t from, Each each, bool& closed);

// Calls `each` with the parts of `text` between the characters for which `separates` holds,
// outside quotes and brackets, without blanks around.
template <typename Separates, typename Each>
void for_each_part(std::string_view text, Separates separates, Each each);

// Calls `each` with the values of a list written as PowerShell writes them: "'a', 'b'", "('a',
// 'b')", "@($a, $b)", separated by commas outside quotes and brackets, without blanks around.
template <typename Each>
void for_each_listed(std::string_view list, Each each);

// How a statement changes a variable.
enum class Change {
  Set,     // "$x = v", "$x.Member = v", "$x['key'] = v", Set-Variable, a loop's or a call's binding
  Append,  // "$x += v"
  Add,     // "$x.Add(key, value)", "$x.Member.Add(value)"
};

// One statement that gives a variable a value or changes the value it holds.
struct Assignment {
  std::string name;         // the variable, lower-cased, "$" and all
  std::string_view member;  // the member or key set, as written ("FileName", "StartInfo.Verb")
  std::string_view key;     // what .Add is given first, when it is given two
  Change change = Change::Set;
  std::string_view value;  // without blanks around
  std::size_t at = 0;      // where the statement begins in the line
  std::size_t stop = 0;    // where it ends; the value holds from there on
  // The cast of a typed variable ("[Diagnostics.ProcessStartInfo]$psi = ..."), as written, and
  // whether a cast stands there that reaches farther back than is read.
  std::string_view type;
  bool type_unread = false;
  bool unread = false;  // what it is given is more than is read
  bool later = false;   // it stands in a block that runs later or again
};

// The statements of a line that give its variables values, and where its blocks that run later or
// again stand: a function's body, a script block kept or handed on ("$t = { ... }", "-Action { ...
// }", "% { ... }"), a loop's body (foreach, for, while, do), anything but the bodies of if, else,
// switch, try, catch and finally and a block run where it stands ("& { ... }"). Read from the line
// and from its splitting into commands, whose calls of the line's own functions and script blocks
// bind their parameters ("function go($info) { ... }; go $psi" and "$t = { param($info) ... }; &
// $t $psi" give $info what $psi holds, as do "Invoke-Command { param($info) ... } -ArgumentList
// $psi" and a pipeline into a parameter that takes it) and their automatic $args and
// $PSBoundParameters.
class LineValues {
 public:
  LineValues(std::string_view line, const shell::TypedCommands& split);
  LineValues(const LineValues&) = delete;
  LineValues& operator=(const LineValues&) = delete;

  // In the order of the line. Their texts are views into the line or into this object.
  [[nodiscard]] const std::deque<Assignment>& assignments() const { return assignments_; }
  // Gives the statements back once the readers of values are built from them: what a launched
  // line keeps while deeper lines are read is only what those readers keep.
  void release() { std::deque<Assignment>().swap(assignments_); }

  // Whether a command standing at `at` stands in a block that runs later or again.
  [[nodiscard]] bool later(std::size_t at) const;

  // The variable that the splat `@args` or `@PSBoundParameters` (`name` lower-cased, "$" and all)
  // stands for at `at`: the one of the function whose body holds it, named so that no variable of
  // the line is; `name` itself elsewhere.
  [[nodiscard]] std::string automatic(std::string_view name, std::size_t at) const;

 private:
  // A function, or a script block that is kept or called (named kScriptBlock).
  struct Function {
    std::string name;                       // lower-cased
    std::vector<std::string> names;         // its parameters, lower-cased, "$" and all, in order
    std::vector<std::string_view> written;  // the same as the line writes them, without "$"
    std::vector<bool> piped;                // the same taking what a pipeline hands on
    std::size_t body = 0;                   // where its "{" is
    std::size_t end = 0;                    // just after its "}"
  };
  void read_blocks(std::string_view line);
  void read_statements(std::string_view line);
  void read_calls(std::string_view line, const shell::TypedCommands& split);

  // A deque, which never holds them twice over as a growing vector does.
  std::deque<Assignment> assignments_;
  // The blocks that run later or again, outermost only, in order: where each begins and ends.
  std::vector<std::pair<std::size_t, std::size_t>> later_;
  std::vector<Function> functions_;
  // The script blocks called where they stand ("& { param($i) ... } $psi", "Invoke-Command {
  // ... } -ArgumentList $psi"): where the words after the block begin, just after its "}", and
  // the block.
  std::vector<std::pair<std::size_t, std::size_t>> called_;
  // Texts of values that the line does not write out as such: the bindings of calls, a member
  // that a setter method sets ("StartInfo.Arguments" of "$p.StartInfo.set_Arguments(...)").
  std::deque<std::string> bound_;
};

// Which objects each variable of a line refers to from where on: a variable refers to the objects
// it is given, or to every object another one ever refers to (a reference made in a block that
// runs later or again, where either may hold any of its values). An array holds several. The
// objects are the reader's own, numbered from 0.
class Holdings {
 public:
  using Id = std::uint32_t;
  // How many objects one variable is read to refer to at most: past it, what it refers to cannot
  // be read.
  static constexpr std::size_t kMaxHeld = 16;

  struct Held {
    std::vector<Id> ids;
    std::vector<std::string> every;  // the variables whose every object it refers to too
    bool unread = false;             // it refers to more than is read
  };

  // `name` refers to `held` from `stop` on. A variable that referred to nothing before and refers
  // to nothing now is not kept: most of a line's variables hold nothing a reader looks for.
  void hold(const std::string& name, std::size_t stop, Held held);
  // What `name` refers to where `at` stands; nothing when it refers to nothing there.
  [[nodiscard]] const Held* at(std::string_view name, std::size_t at) const;
  // Every object that `name` refers to anywhere on the line, links followed; `unread` when they
  // are more than is read.
  [[nodiscard]] Held every(std::string_view name) const;
  // The objects of `held`, the every-links followed.
  [[nodiscard]] Held resolved(const Held& held) const;
  // Adds what `held` refers to into `into`, each once and as far as is read.
  static void add(Held& into, const Held& held);

 private:
  // Everything `name` refers to anywhere, its links unfollowed; made once per name.
  const Held& own(const std::string& name) const;
  // Deques, which never hold their entries twice over as growing vectors do.
  std::unordered_map<std::string, std::deque<std::pair<std::size_t, Held>>> names_;
  mutable std::unordered_map<std::string, Held> own_;
};

// ---- Implementation of the templates above.

template <typename Each>
std::size_t read_hashtable(std::string_view line, std::size_t from, Each each, bool& closed) {
  std::size_t entry = from;
  int depth = 0;
  char quote = 0;
  const auto take_entry = [&](std::size_t end) {
    const std::string_view text = line.substr(entry, end - entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
      std::string_view key = without_blanks_around(text.substr(0, equals));
      if (key.size() >= 2 && (key.front() == '\'' || key.front() == '"') &&
          key.back() == key.front()) {
        key = key.substr(1, key.size() - 2);
      }
      each(key, without_blanks_around(text.substr(equals + 1)));
    }
    entry = end + 1;
  };
  closed = false;
  std::size_t i = from;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '`') {
        ++i;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '}') {
      take_entry(i);
      closed = true;
      break;
    } else if ((c == ';' || c == '\n') && depth == 0) {
      take_entry(i);
    }
  }
  return std::min(i, line.size());
}

template <typename Separates, typename Each>
void for_each_part(std::string_view text, Separates separates, Each each) {
  char quote = 0;
  std::size_t depth = 0;
  std::size_t part = 0;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size()) {
      const char c = text[at];
      if (quote != 0) {
        if (c == quote) {
          quote = 0;
        } else if (quote == '"' && c == '`' && at + 1 < text.size()) {
          ++at;
        }
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
        continue;
      }
      if (c == '(' || c == '{' || c == '[') {
        ++depth;
        continue;
      }
      if ((c == ')' || c == '}' || c == ']') && depth > 0) {
        --depth;
        continue;
      }
      if (depth > 0 || !separates(c)) {
        continue;
      }
    }
    each(without_blanks_around(text.substr(part, std::min(at, text.size()) - part)));
    part = at + 1;
  }
}

template <typename Each>
void for_each_listed(std::string_view list, Each each) {
  list = without_blanks_around(list);
  if (list.starts_with("@(")) {
    list.remove_prefix(1);
  }
  if (list.starts_with('(') && list.ends_with(')')) {
    list = without_blanks_around(list.substr(1, list.size() - 2));
  }
  for_each_part(
      list, [](char c) { return c == ','; }, each);
}

}  // namespace agent_policy::classify
