#include "values.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "statements.hpp"
#include "support/text.hpp"
#include "words.hpp"

namespace agent_policy::classify {
namespace {

// How far back from a variable the cast of a typed variable ("[System.Diagnostics.
// ProcessStartInfo]$psi") is looked for, and from a block's "{" the type of a catch.
constexpr std::size_t kMaxTypeName = 256;

// How many members after a variable an assignment is read through ("$p.StartInfo.FileName").
constexpr std::size_t kMaxMembers = 3;

// How many functions around a command are looked through for the one whose body holds it.
constexpr std::size_t kMaxNestedFunctions = 16;

// How many parameters of a function are bound to what its calls pass, and how far its list of
// them is read.
constexpr std::size_t kMaxParameters = 64;
constexpr std::size_t kMaxParameterList = 4096;

// How many calls of a function bind its parameters: each keeps what it passes.
constexpr std::size_t kMaxCalls = 16;

// How long a statement before a pipe is read as what the pipe hands on as $_: the statements
// around an inner pipeline hold its statement too.
constexpr std::size_t kMaxPiped = 4096;

// How many variables' links one look at every object a variable refers to follows.
constexpr std::size_t kMaxLinks = 16;

// The keywords whose blocks run once, where they stand.
constexpr std::array<std::string_view, 7> kRunNow{"if",  "elseif",  "else", "switch",
                                                  "try", "finally", "catch"};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_name_char(char c) {
  return support::is_ascii_alnum(c) || c == '_';
}

std::string_view unquoted(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Calls `each(word)` for the words of `text` separated by blanks outside quotes and brackets.
template <typename Each>
void for_each_word(std::string_view text, Each each) {
  for_each_part(text, is_blank, [&](std::string_view word) {
    if (!word.empty()) {
      each(word);
    }
  });
}

// The word of ASCII letters that ends just before `end` of `line`, blanks before `end` passed over,
// lower-cased; empty when it is longer than a keyword.
std::string word_before(std::string_view line, std::size_t end) {
  while (end > 0 && is_blank(line[end - 1])) {
    --end;
  }
  std::size_t begin = end;
  while (begin > 0 && end - begin <= 8 && support::is_ascii_alnum(line[begin - 1]) &&
         !(line[begin - 1] >= '0' && line[begin - 1] <= '9')) {
    --begin;
  }
  if (end - begin > 8 || (begin > 0 && (is_name_char(line[begin - 1]) || line[begin - 1] == '-'))) {
    return {};
  }
  return ascii_lower(line.substr(begin, end - begin));
}

// Whether the block whose "{" is at `open` of `line` runs later or again: anything but the body of
// a keyword that runs it once where it stands (its condition's parentheses looked through, as far
// as a type's name goes), or a block run by "&" or "." before it.
bool block_runs_later(std::string_view line, std::size_t open) {
  std::size_t end = open;
  while (end > 0 && is_blank(line[end - 1])) {
    --end;
  }
  if (end == 0) {
    return true;
  }
  const char before = line[end - 1];
  if ((before == '&' || before == '.') && (end == 1 || separates(line[end - 2]))) {
    return false;
  }
  if (before == ')' || before == ']') {
    // "if (...) {", "catch [System.IO.IOException] {".
    const char opening = before == ')' ? '(' : '[';
    std::size_t depth = 0;
    std::size_t at = end;
    for (; at > 0 && end - at < kMaxTypeName; --at) {
      depth += line[at - 1] == before ? 1 : 0;
      if (line[at - 1] == opening && --depth == 0) {
        break;
      }
    }
    if (at == 0 || end - at >= kMaxTypeName) {
      return true;
    }
    end = at - 1;
  }
  return !one_of(word_before(line, end), kRunNow);
}

// `name` given `value` by the statement from `at` to `stop`.
Assignment assigned(std::string name, std::string_view value, std::size_t at, std::size_t stop) {
  Assignment assignment;
  assignment.name = std::move(name);
  assignment.value = value;
  assignment.at = at;
  assignment.stop = stop;
  return assignment;
}

}  // namespace

std::string variable_key(std::string_view text) {
  std::string key = ascii_lower(text);
  if (key.starts_with("${") && key.ends_with('}')) {
    key = "$" + key.substr(2, key.size() - 3);
  }
  // A scope, or a value handed to a job or a remote block, names the same variable.
  for (const std::string_view scope : {"$global:", "$script:", "$local:", "$private:", "$using:"}) {
    if (key.starts_with(scope)) {
      key = "$" + key.substr(scope.size());
      break;
    }
  }
  return key == "$psitem" ? std::string("$_") : key;
}

std::size_t statement_start(std::string_view line, std::size_t at, std::size_t reach,
                            bool* reached) {
  std::size_t start = at;
  while (start > 0 && at - start < reach &&
         kStatementEnds.find(line[start - 1]) == std::string_view::npos) {
    --start;
  }
  if (reached != nullptr) {
    *reached = start > 0 && kStatementEnds.find(line[start - 1]) == std::string_view::npos;
  }
  while (start < at && (line[start] == ' ' || line[start] == '\t')) {
    ++start;
  }
  return start;
}

std::size_t statement_end(std::string_view line, std::size_t from) {
  PowerShellQuotes quotes;
  std::size_t depth = 0;
  std::size_t at = from;
  for (; at < line.size(); ++at) {
    if (quotes.in_string(line, at)) {
      continue;
    }
    const char c = line[at];
    if (c == '(' || c == '{') {
      // A block that the statement's value opens ("$t = { ... }") holds statements of its own.
      if (c == '{' && depth == 0 && (at == 0 || (line[at - 1] != '@' && line[at - 1] != '$'))) {
        break;
      }
      ++depth;
    } else if (c == ')' || c == '}') {
      if (depth == 0) {
        break;
      }
      --depth;
    } else if ((c == ';' || c == '|' || c == '\n') && depth == 0) {
      break;
    }
  }
  return std::min(at, line.size());
}

bool separates(char c) {
  return c == ' ' || c == '\t' || c == '(' || kStatementEnds.find(c) != std::string_view::npos;
}

bool is_written_out(std::string_view text) {
  if (text.size() < 2 || text.front() != text.back() ||
      (text.front() != '\'' && text.front() != '"')) {
    return false;
  }
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (text.front() == '"') {
    return inner.find_first_of("\"$`") == std::string_view::npos;
  }
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\'' && (i + 1 == inner.size() || inner[++i] != '\'')) {
      return false;
    }
  }
  return true;
}

LineValues::LineValues(std::string_view line, const shell::TypedCommands& split) {
  read_blocks(line);
  read_statements(line);
  read_calls(split);
}

bool LineValues::later(std::size_t at) const {
  const auto after = std::partition_point(later_.begin(), later_.end(),
                                          [&](const auto& block) { return block.first <= at; });
  return after != later_.begin() && at < std::prev(after)->second;
}

std::string LineValues::automatic(std::string_view name, std::size_t at) const {
  const auto after = std::partition_point(functions_.begin(), functions_.end(),
                                          [&](const Function& f) { return f.body <= at; });
  std::size_t looked = 0;
  for (auto function = after; function != functions_.begin() && looked < kMaxNestedFunctions;
       ++looked) {
    --function;
    if (at < function->end) {
      return std::string(name) + " " + function->name;
    }
  }
  return std::string(name);
}

void LineValues::read_blocks(std::string_view line) {
  // The braces open where the reading stands, each as flags: a block (else a brace of a hashtable
  // or of a variable's name, "@{", "${"), one that runs later or again, a function's body.
  enum : std::uint8_t { kBlock = 1, kLater = 2, kBody = 4 };
  std::vector<std::uint8_t> open;
  std::vector<std::size_t> bodies;  // the functions whose bodies are open, innermost last
  std::size_t later_depth = 0;
  std::size_t later_begin = 0;
  // A function read whose parameters or body come next, after blanks from `pending_from`.
  std::optional<std::size_t> pending;
  std::size_t pending_from = 0;
  const auto blanks_between = [&](std::size_t from, std::size_t to) {
    return std::all_of(line.begin() + static_cast<std::ptrdiff_t>(from),
                       line.begin() + static_cast<std::ptrdiff_t>(to), is_blank);
  };
  // Reads the parameters of `function` from the list whose "(" is at `from`: where it closes, or
  // none when that is farther than is read.
  const auto read_parameters = [&](Function& function,
                                   std::size_t from) -> std::optional<std::size_t> {
    PowerShellQuotes list_quotes;
    std::size_t depth = 0;
    std::size_t close = from;
    for (; close < line.size() && close - from < kMaxParameterList; ++close) {
      if (list_quotes.in_string(line, close)) {
        continue;
      }
      depth += line[close] == '(' ? 1 : 0;
      if (line[close] == ')' && --depth == 0) {
        break;
      }
    }
    if (close >= line.size() || close - from >= kMaxParameterList) {
      return std::nullopt;
    }
    for_each_listed(line.substr(from + 1, close - from - 1), [&](std::string_view item) {
      // Its attributes and type before it: "[Parameter(Mandatory)][string]$Name = 'x'".
      std::size_t brackets = 0;
      for (std::size_t at = 0; at < item.size(); ++at) {
        if (item[at] == '[') {
          ++brackets;
        } else if (item[at] == ']' && brackets > 0) {
          --brackets;
        } else if (item[at] == '$' && brackets == 0) {
          std::size_t end = at + 1;
          while (end < item.size() && is_name_char(item[end])) {
            ++end;
          }
          if (end > at + 1 && function.names.size() < kMaxParameters) {
            function.names.push_back(ascii_lower(item.substr(at, end - at)));
            function.written.push_back(item.substr(at + 1, end - at - 1));
          }
          return;
        }
      }
    });
    return close;
  };
  PowerShellQuotes quotes;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (quotes.in_string(line, at)) {
      continue;
    }
    const char c = line[at];
    if (c == '(' && pending) {
      // Its parameters after its name: "function go($info) { ... }".
      if (blanks_between(pending_from, at)) {
        if (const auto close = read_parameters(functions_[*pending], at)) {
          pending_from = *close + 1;
          at = *close;
          continue;
        }
      }
      pending.reset();
    } else if (c == '{') {
      if (at > 0 && (line[at - 1] == '@' || line[at - 1] == '$')) {
        open.push_back(0);
        continue;
      }
      std::uint8_t flags = kBlock | (block_runs_later(line, at) ? kLater : 0);
      std::optional<std::size_t> skip_to;
      if (pending && blanks_between(pending_from, at)) {
        flags |= kLater | kBody;
        functions_[*pending].body = at;
        bodies.push_back(*pending);
        // Its parameters may be declared first thing in its body: "{ param($info) ... }".
        std::size_t first = at + 1;
        while (first < line.size() && is_blank(line[first])) {
          ++first;
        }
        if (support::equals_ignoring_ascii_case(line.substr(first, 5), "param")) {
          std::size_t list = first + 5;
          while (list < line.size() && is_blank(line[list])) {
            ++list;
          }
          if (list < line.size() && line[list] == '(') {
            skip_to = read_parameters(functions_[*pending], list);
          }
        }
      }
      pending.reset();
      open.push_back(flags);
      if ((flags & kLater) != 0 && later_depth++ == 0) {
        later_begin = at;
      }
      if (skip_to) {
        at = *skip_to;
      }
    } else if (c == '}') {
      if (!open.empty()) {
        const std::uint8_t flags = open.back();
        open.pop_back();
        if ((flags & kBody) != 0 && !bodies.empty()) {
          functions_[bodies.back()].end = at + 1;
          bodies.pop_back();
        }
        if ((flags & kLater) != 0 && --later_depth == 0) {
          later_.emplace_back(later_begin, at + 1);
        }
      }
    } else if ((c == 'f' || c == 'F') && (at == 0 || separates(line[at - 1]))) {
      // "function name", "filter name", perhaps with its parameters: "function go($info) {".
      std::size_t name = std::string_view::npos;
      for (const std::string_view keyword : {"function", "filter"}) {
        if (support::equals_ignoring_ascii_case(line.substr(at, keyword.size()), keyword) &&
            at + keyword.size() < line.size() && is_blank(line[at + keyword.size()])) {
          name = at + keyword.size();
        }
      }
      if (name == std::string_view::npos) {
        continue;
      }
      while (name < line.size() && is_blank(line[name])) {
        ++name;
      }
      std::size_t end = name;
      while (end < line.size() && !is_blank(line[end]) &&
             std::string_view("(){};|&\"'").find(line[end]) == std::string_view::npos) {
        ++end;
      }
      if (end == name) {
        continue;
      }
      std::string_view function_name = line.substr(name, end - name);
      if (const std::size_t scope = function_name.find(':'); scope != std::string_view::npos) {
        function_name.remove_prefix(scope + 1);  // "function global:go"
      }
      pending = functions_.size();
      functions_.push_back({ascii_lower(function_name), {}, {}, line.size(), line.size()});
      pending_from = end;
      at = end - 1;
    }
  }
  if (later_depth > 0) {
    later_.emplace_back(later_begin, line.size());
  }
  for (const std::size_t function : bodies) {
    functions_[function].end = line.size();
  }
  // A function whose body never came is none.
  std::erase_if(functions_, [&](const Function& f) { return f.body == line.size(); });
}

void LineValues::read_statements(std::string_view line) {
  const auto add = [&](Assignment assignment) {
    assignment.later = assignment.later || later(assignment.at);
    assignments_.push_back(std::move(assignment));
  };
  // Where the statement begins that the reading stands in, for each bracket open around it: the
  // statements read whole are passed over, and with them only brackets that close within them.
  // A deque, which never holds its elements twice over as a growing vector does: a line may open
  // a bracket at every other byte.
  std::deque<std::size_t> starts{0};
  PowerShellQuotes quotes;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (quotes.in_string(line, at)) {
      continue;
    }
    const char c = line[at];
    if (c == '(' || c == '{') {
      starts.push_back(at + 1);
      continue;
    }
    if (c == ')' || c == '}') {
      if (starts.size() > 1) {
        starts.pop_back();
      }
      continue;
    }
    if (c == ';' || c == '\n' || c == '&') {
      starts.back() = at + 1;
      continue;
    }
    if (c == '|') {
      const std::size_t begin = starts.back();
      starts.back() = at + 1;
      if (at + 1 < line.size() && line[at + 1] == '|') {
        starts.back() = at + 2;
        ++at;
        continue;
      }
      // What a pipeline hands on is $_ to the command after it: "$psi | % { ...($_) }". Of an
      // assignment piped on, what it is given.
      std::string_view value = without_blanks_around(line.substr(begin, at - begin));
      if (!assignments_.empty() && assignments_.back().stop == at &&
          assignments_.back().member.empty()) {
        value = assignments_.back().value;
      }
      // Only what may be an object a reader looks for: a variable, an array, a parenthesis, a
      // cast, or a start info or process made there.
      const bool object = !value.empty() && value.size() <= kMaxPiped &&
                          (std::string_view("$@([").find(value.front()) != std::string_view::npos ||
                           ascii_lower(value).find("process") != std::string::npos);
      if (value.size() > kMaxPiped) {
        Assignment unread = assigned("$_", {}, begin, at + 1);
        unread.unread = true;
        add(std::move(unread));
      } else if (object) {
        add(assigned("$_", value, begin, at + 1));
      }
      continue;
    }
    if (c == '$') {
      std::size_t end = at + 1;
      if (end < line.size() && line[end] == '{') {
        end = std::min(line.find('}', end), line.size() - 1) + 1;
      } else {
        while (end < line.size() && (is_name_char(line[end]) || line[end] == ':')) {
          ++end;
        }
      }
      if (end == at + 1) {
        continue;
      }
      // The members or the key set: "$p.StartInfo.FileName", "$h['ArgumentList']".
      std::size_t m = end;
      std::size_t member_begin = end;
      std::size_t member_end = end;
      std::string_view key_set;
      if (m < line.size() && line[m] == '[') {
        const std::size_t close = line.substr(0, m + kMaxTypeName).find(']', m);
        if (close != std::string_view::npos) {
          key_set = unquoted(without_blanks_around(line.substr(m + 1, close - m - 1)));
          m = close + 1;
        }
      } else {
        for (std::size_t k = 0;
             k < kMaxMembers && m + 1 < line.size() && line[m] == '.' && is_name_char(line[m + 1]);
             ++k) {
          member_begin = member_begin == end ? m + 1 : member_begin;
          m += 1;
          while (m < line.size() && is_name_char(line[m])) {
            ++m;
          }
          member_end = m;
        }
      }
      std::string_view member =
          key_set.empty() ? line.substr(member_begin, member_end - member_begin) : key_set;
      std::size_t op = m;
      while (op < line.size() && (line[op] == ' ' || line[op] == '\t')) {
        ++op;
      }
      // Where the statement begins: a cast before the variable is part of it.
      std::size_t begin = at;
      std::string_view type;
      bool type_unread = false;
      {
        std::size_t cast_end = at;
        while (cast_end > 0 && at - cast_end < kMaxTypeName &&
               (line[cast_end - 1] == ' ' || line[cast_end - 1] == '\t')) {
          --cast_end;
        }
        if (cast_end > 0 && line[cast_end - 1] == ']') {
          const std::size_t reach = std::min<std::size_t>(cast_end, kMaxTypeName);
          const std::size_t open = line.substr(cast_end - reach, reach).rfind('[');
          if (open == std::string_view::npos) {
            type_unread = true;
          } else {
            begin = cast_end - reach + open;
            type = line.substr(begin, cast_end - begin);
          }
        }
      }
      // .Add on the variable or a member of it: "$h.Add('ArgumentList', ...)".
      const std::string_view last_member =
          member.substr(member.rfind('.') == std::string_view::npos ? 0 : member.rfind('.') + 1);
      if (key_set.empty() && op < line.size() && line[op] == '(' &&
          support::equals_ignoring_ascii_case(last_member, "add")) {
        const std::size_t close = statement_end(line, op + 1);
        std::vector<std::string_view> given;
        for_each_listed(line.substr(op + 1, close - op - 1), [&](std::string_view item) {
          if (given.size() < 3) {
            given.push_back(item);
          }
        });
        member.remove_suffix(std::min(member.size(), last_member.size() + 1));
        if (given.size() == 1 || given.size() == 2) {
          Assignment added = assigned(variable_key(line.substr(at, end - at)), given.back(), begin,
                                      std::min(close + 1, line.size()));
          added.member = member;
          added.key = given.size() == 2 ? unquoted(given[0]) : std::string_view();
          added.change = Change::Add;
          add(std::move(added));
        }
        at = std::max(at, close);
        continue;
      }
      Change change = Change::Set;
      std::size_t from = op + 1;
      if (op + 1 < line.size() && line[op] == '+' && line[op + 1] == '=') {
        change = Change::Append;
        from = op + 2;
      } else if (op >= line.size() || line[op] != '=') {
        at = end - 1;
        continue;
      }
      if (from < line.size() && line[from] == '=') {
        at = end - 1;  // a comparison: "$a == $b" is no PowerShell, but no assignment either
        continue;
      }
      const std::size_t stop = statement_end(line, from);
      Assignment assignment =
          assigned(variable_key(line.substr(at, end - at)),
                   without_blanks_around(line.substr(from, stop - from)), begin, stop);
      assignment.member = member;
      assignment.change = change;
      assignment.type = type;
      assignment.type_unread = type_unread;
      add(std::move(assignment));
      // The statement is read once: the next variable is looked for after it.
      at = std::max(at, stop) - 1;
      continue;
    }
    if (!support::is_ascii_alnum(c) || (at > 0 && !separates(line[at - 1]))) {
      continue;
    }
    std::size_t word_end = at;
    while (word_end < line.size() && (is_name_char(line[word_end]) || line[word_end] == '-')) {
      ++word_end;
    }
    // Only a short word may be a keyword.
    const std::string word =
        word_end - at <= 12 ? ascii_lower(line.substr(at, word_end - at)) : std::string();
    if (word == "foreach") {
      // "foreach ($psi in $infos) { ... }": the loop's variable takes each of what it goes through.
      std::size_t p = word_end;
      while (p < line.size() && is_blank(line[p])) {
        ++p;
      }
      if (p < line.size() && line[p] == '(') {
        ++p;
        while (p < line.size() && is_blank(line[p])) {
          ++p;
        }
        std::size_t name_end = p + 1;
        while (name_end < line.size() && is_name_char(line[name_end])) {
          ++name_end;
        }
        std::size_t in = name_end;
        while (in < line.size() && is_blank(line[in])) {
          ++in;
        }
        if (p < line.size() && line[p] == '$' && name_end > p + 1 &&
            support::equals_ignoring_ascii_case(line.substr(in, 2), "in") && in + 2 < line.size() &&
            is_blank(line[in + 2])) {
          const std::size_t close = statement_end(line, in + 2);
          Assignment loop =
              assigned(variable_key(line.substr(p, name_end - p)),
                       without_blanks_around(line.substr(in + 2, close - in - 2)), at, close);
          loop.later = true;
          add(std::move(loop));
          at = close;
          continue;
        }
      }
    } else if (one_of(word, {"set-variable", "sv", "set", "new-variable", "nv"})) {
      // Set-Variable [-Name] h [-Value] @{ ... }, by any prefix of its parameters' names.
      const std::size_t stop = statement_end(line, word_end);
      std::optional<std::string_view> name;
      std::optional<std::string_view> value;
      std::optional<std::string_view>* next = nullptr;
      bool skip_next = false;
      for_each_word(line.substr(word_end, stop - word_end), [&](std::string_view w) {
        if (skip_next) {
          skip_next = false;
          return;
        }
        if (next != nullptr) {
          *next = w;
          next = nullptr;
          return;
        }
        if (w.size() >= 2 && w.front() == '-') {
          const std::string parameter = ascii_lower(w.substr(1));
          if (std::string_view("name").starts_with(parameter)) {
            next = &name;
          } else if (parameter.size() >= 2 && std::string_view("value").starts_with(parameter)) {
            next = &value;
          } else if (one_of(parameter, {"scope", "description", "option", "visibility", "include",
                                        "exclude"})) {
            skip_next = true;
          }
          return;
        }
        if (!name) {
          name = w;
        } else if (!value) {
          value = w;
        }
      });
      if (name && value && !unquoted(*name).empty()) {
        add(assigned(variable_key("$" + std::string(unquoted(*name))), *value, at, stop));
      }
      at = std::max(at + 1, stop) - 1;
      continue;
    }
    at = word_end - 1;
  }
}

void LineValues::read_calls(const shell::TypedCommands& split) {
  if (functions_.empty()) {
    return;
  }
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t f = 0; f < functions_.size(); ++f) {
    by_name[functions_[f].name] = f;
  }
  std::vector<Assignment> bindings;
  std::vector<std::size_t> calls(functions_.size(), 0);
  // A word given to a function as PowerShell reads it again: a variable as the variable, anything
  // else as the text it was.
  const auto as_value = [](const std::string& word, bool quoted) {
    if (!quoted && word.starts_with('$')) {
      return word;
    }
    std::string text = "'";
    for (const char c : word) {
      text.append(c == '\'' ? "''" : std::string(1, c));
    }
    return text + "'";
  };
  const std::vector<shell::Words>& commands = split.typed.empty() ? split.commands : split.typed;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Statement statement(commands[i], split.quoted[i]);
    std::span<const std::string> words = statement.command();
    while (!words.empty() && words.front() == ".") {
      words = words.subspan(1);
    }
    if (words.empty()) {
      continue;
    }
    const auto known = by_name.find(ascii_lower(words.front()));
    if (known == by_name.end()) {
      continue;
    }
    const Function& function = functions_[known->second];
    const std::size_t at = split.spans[i].first;
    if (calls[known->second]++ == kMaxCalls) {
      // Past the calls that are read, what the function is given is not read.
      const auto unread = [&](std::string name) {
        Assignment assignment = assigned(std::move(name), {}, at, at);
        assignment.unread = true;
        assignment.later = true;
        bindings.push_back(std::move(assignment));
      };
      for (const std::string& name : function.names) {
        unread(name);
      }
      unread("$args " + function.name);
      unread("$psboundparameters " + function.name);
    }
    if (calls[known->second] > kMaxCalls) {
      continue;
    }
    const auto quoted = [&](std::size_t w) {
      return w < shell::kQuotedWords && ((split.quoted[i] >> w) & 1U) != 0;
    };
    const std::size_t offset = static_cast<std::size_t>(words.data() - commands[i].data());
    std::vector<bool> bound(function.names.size(), false);
    std::string arguments = "@(";
    std::string parameters = "@{";
    const auto bind = [&](std::size_t k, std::size_t w) {
      bound[k] = true;
      const std::string& value = bound_.emplace_back(as_value(words[w], quoted(offset + w)));
      bindings.push_back(assigned(function.names[k], value, at, at));
      bindings.back().later = true;
      parameters.append(parameters.size() > 2 ? "; " : " ")
          .append(function.written[k])
          .append(" = ")
          .append(value);
    };
    std::size_t positional = 0;
    for (std::size_t w = 1; w < words.size(); ++w) {
      const std::string& word = words[w];
      if (word.size() >= 2 && word.front() == '-' && !quoted(offset + w)) {
        const std::string name = "$" + ascii_lower(std::string_view(word).substr(1));
        const auto named = std::find_if(function.names.begin(), function.names.end(),
                                        [&](const std::string& p) { return p.starts_with(name); });
        if (named != function.names.end() && w + 1 < words.size()) {
          bind(static_cast<std::size_t>(named - function.names.begin()), ++w);
          continue;
        }
      } else {
        while (positional < bound.size() && bound[positional]) {
          ++positional;
        }
        if (positional < bound.size()) {
          bind(positional, w);
          continue;
        }
      }
      arguments.append(arguments.size() > 2 ? ", " : "").append(as_value(word, quoted(offset + w)));
    }
    const auto automatic_of = [&](std::string_view name, std::string text) {
      Assignment assignment = assigned(std::string(name) + " " + function.name,
                                       bound_.emplace_back(std::move(text)), at, at);
      assignment.later = true;
      bindings.push_back(std::move(assignment));
    };
    automatic_of("$args", arguments + ")");
    automatic_of("$psboundparameters", parameters + " }");
  }
  // The bindings join the statements in the order of the line.
  std::deque<Assignment> merged;
  std::merge(std::make_move_iterator(assignments_.begin()),
             std::make_move_iterator(assignments_.end()), std::make_move_iterator(bindings.begin()),
             std::make_move_iterator(bindings.end()), std::back_inserter(merged),
             [](const Assignment& a, const Assignment& b) { return a.at < b.at; });
  assignments_ = std::move(merged);
}

void Holdings::hold(const std::string& name, std::size_t stop, Held held) {
  if (held.ids.empty() && held.every.empty() && !held.unread && !names_.contains(name)) {
    return;
  }
  auto& history = names_[name];
  if (!history.empty() && history.back().first > stop) {
    // A binding of a call that stands before a statement read already: in the order of the line.
    const auto after = std::upper_bound(
        history.begin(), history.end(), stop,
        [](std::size_t s, const std::pair<std::size_t, Held>& entry) { return s < entry.first; });
    if (const auto cached = own_.find(name); cached != own_.end()) {
      add(cached->second, held);
    }
    history.emplace(after, stop, std::move(held));
    return;
  }
  if (const auto cached = own_.find(name); cached != own_.end()) {
    add(cached->second, held);
  }
  history.emplace_back(stop, std::move(held));
}

const Holdings::Held* Holdings::at(std::string_view name, std::size_t at) const {
  const auto known = names_.find(std::string(name));
  if (known == names_.end()) {
    return nullptr;
  }
  const auto& history = known->second;
  const auto after = std::partition_point(history.begin(), history.end(),
                                          [&](const auto& entry) { return entry.first <= at; });
  return after == history.begin() ? nullptr : &std::prev(after)->second;
}

const Holdings::Held& Holdings::own(const std::string& name) const {
  if (const auto cached = own_.find(name); cached != own_.end()) {
    return cached->second;
  }
  Held all;
  if (const auto known = names_.find(name); known != names_.end()) {
    for (const auto& [stop, held] : known->second) {
      add(all, held);
      if (all.unread) {
        break;
      }
    }
  }
  return own_.emplace(name, std::move(all)).first->second;
}

void Holdings::add(Held& into, const Held& held) {
  into.unread = into.unread || held.unread;
  for (const Id id : held.ids) {
    if (std::find(into.ids.begin(), into.ids.end(), id) == into.ids.end()) {
      if (into.ids.size() == kMaxHeld) {
        into.unread = true;
        return;
      }
      into.ids.push_back(id);
    }
  }
  for (const std::string& link : held.every) {
    if (std::find(into.every.begin(), into.every.end(), link) == into.every.end()) {
      if (into.every.size() == kMaxHeld) {
        into.unread = true;
        return;
      }
      into.every.push_back(link);
    }
  }
}

Holdings::Held Holdings::every(std::string_view name) const {
  Held start;
  start.every.emplace_back(name);
  return resolved(start);
}

Holdings::Held Holdings::resolved(const Held& held) const {
  Held out;
  out.ids = held.ids;
  out.unread = held.unread;
  std::vector<std::string> queue = held.every;
  std::unordered_set<std::string> seen(queue.begin(), queue.end());
  for (std::size_t q = 0; q < queue.size() && !out.unread; ++q) {
    if (q == kMaxLinks) {
      out.unread = true;
      break;
    }
    const Held& of = own(queue[q]);
    Held ids_only;
    ids_only.ids = of.ids;
    ids_only.unread = of.unread;
    add(out, ids_only);
    for (const std::string& link : of.every) {
      if (seen.insert(link).second) {
        queue.push_back(link);
      }
    }
  }
  return out;
}

}  // namespace agent_policy::classify
