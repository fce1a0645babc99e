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

std::string_view trimmed(std::string_view text) {
  text = text.substr(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
  return text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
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
  char quote = 0;
  std::size_t depth = 0;
  std::size_t begin = std::string_view::npos;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    const char c = at < text.size() ? text[at] : ' ';
    if (quote != 0 && at < text.size()) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '`') {
        ++at;
      }
      continue;
    }
    if (begin == std::string_view::npos && !is_blank(c)) {
      begin = at;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (is_blank(c) && depth == 0 && begin != std::string_view::npos) {
      each(text.substr(begin, at - begin));
      begin = std::string_view::npos;
    }
  }
}

// The word that ends just before `end` of `lower`, of letters only and no longer than a keyword.
std::string_view word_before(std::string_view lower, std::size_t end) {
  while (end > 0 && is_blank(lower[end - 1])) {
    --end;
  }
  std::size_t begin = end;
  while (begin > 0 && end - begin < 8 && lower[begin - 1] >= 'a' && lower[begin - 1] <= 'z') {
    --begin;
  }
  if (begin > 0 && (is_name_char(lower[begin - 1]) || lower[begin - 1] == '-')) {
    return {};
  }
  return lower.substr(begin, end - begin);
}

// Whether the block whose "{" is at `open` of `lower` runs later or again: anything but the body
// of a keyword that runs it once where it stands, or a block run by "&" or "." before it.
// `paren`: where the last parentheses closed before it opened and closed.
bool block_runs_later(std::string_view lower, std::size_t open,
                      std::pair<std::size_t, std::size_t> paren) {
  std::size_t end = open;
  while (end > 0 && is_blank(lower[end - 1])) {
    --end;
  }
  if (end == 0) {
    return true;
  }
  const char before = lower[end - 1];
  if ((before == '&' || before == '.') && (end == 1 || separates(lower[end - 2]))) {
    return false;
  }
  if (before == ')' && paren.second == end - 1) {
    end = paren.first;
  } else if (before == ']') {
    // catch [System.IO.IOException] { ... }
    const std::size_t reach = std::min(end, kMaxTypeName);
    const std::size_t type = lower.substr(end - reach, reach).rfind('[');
    if (type == std::string_view::npos) {
      return true;
    }
    end = end - reach + type;
  }
  return !one_of(word_before(lower, end), kRunNow);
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
  const std::string lower = ascii_lower(line);
  read_blocks(line, lower);
  read_statements(line, lower);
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

void LineValues::read_blocks(std::string_view line, std::string_view lower) {
  // What is open where the reading stands: a parenthesis, a block, or a brace of a hashtable or a
  // variable's name ("@{", "${").
  enum class Kind { Paren, Block, Brace };
  struct Open {
    Kind kind;
    std::size_t at;
    bool later = false;
    std::optional<std::size_t> function;  // whose body or parameters it holds
  };
  std::vector<Open> open;
  std::size_t later_depth = 0;
  std::size_t later_begin = 0;
  std::pair<std::size_t, std::size_t> paren{std::string_view::npos, std::string_view::npos};
  // A function read whose body or parameters come next, after blanks from `pending_from`.
  std::optional<std::size_t> pending;
  std::size_t pending_from = 0;
  bool pending_parameters = false;
  const auto blanks_between = [&](std::size_t from, std::size_t to) {
    return std::all_of(line.begin() + static_cast<std::ptrdiff_t>(from),
                       line.begin() + static_cast<std::ptrdiff_t>(to), is_blank);
  };
  const auto read_parameters = [&](Function& function, std::size_t from, std::size_t to) {
    for_each_listed(line.substr(from, to - from), [&](std::string_view item) {
      // Its attributes and type before it: "[Parameter(Mandatory)][string]$Name = 'x'".
      std::size_t depth = 0;
      for (std::size_t at = 0; at < item.size(); ++at) {
        if (item[at] == '[') {
          ++depth;
        } else if (item[at] == ']' && depth > 0) {
          --depth;
        } else if (item[at] == '$' && depth == 0) {
          std::size_t end = at + 1;
          while (end < item.size() && is_name_char(item[end])) {
            ++end;
          }
          if (end > at + 1) {
            function.names.push_back(ascii_lower(item.substr(at, end - at)));
            function.written.push_back(item.substr(at + 1, end - at - 1));
          }
          return;
        }
      }
    });
  };
  PowerShellQuotes quotes;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (quotes.in_string(line, at)) {
      continue;
    }
    const char c = line[at];
    if (c == '(') {
      Open paren_open{Kind::Paren, at, false, std::nullopt};
      if (pending && pending_parameters && blanks_between(pending_from, at)) {
        paren_open.function = pending;
      }
      open.push_back(paren_open);
    } else if (c == ')') {
      if (!open.empty() && open.back().kind == Kind::Paren) {
        if (const auto function = open.back().function) {
          read_parameters(functions_[*function], open.back().at + 1, at);
          pending_from = at + 1;
          pending_parameters = false;
        }
        paren = {open.back().at, at};
        open.pop_back();
      }
    } else if (c == '{') {
      if (at > 0 && (line[at - 1] == '@' || line[at - 1] == '$')) {
        open.push_back({Kind::Brace, at, false, std::nullopt});
        continue;
      }
      Open block{Kind::Block, at, block_runs_later(lower, at, paren), std::nullopt};
      if (pending && blanks_between(pending_from, at)) {
        block.function = pending;
        block.later = true;
        functions_[*pending].body = at;
        // Its parameters may be declared first thing in its body: "{ param($info) ... }".
        std::size_t first = at + 1;
        while (first < line.size() && is_blank(line[first])) {
          ++first;
        }
        if (lower.substr(first).starts_with("param") && first + 5 < line.size() &&
            (line[first + 5] == '(' || is_blank(line[first + 5]))) {
          pending_from = first + 5;
          pending_parameters = true;
        } else {
          pending.reset();
        }
      } else if (pending && !pending_parameters) {
        pending.reset();
      }
      open.push_back(block);
      if (block.later && later_depth++ == 0) {
        later_begin = at;
      }
    } else if (c == '}') {
      if (!open.empty() && open.back().kind != Kind::Paren) {
        const Open closed = open.back();
        open.pop_back();
        if (closed.kind == Kind::Block) {
          if (closed.function) {
            functions_[*closed.function].end = at + 1;
          }
          if (closed.later && --later_depth == 0) {
            later_.emplace_back(later_begin, at + 1);
          }
        }
      }
    } else if ((c == 'f' || c == 'F') && (at == 0 || separates(line[at - 1]))) {
      // "function name", "filter name", perhaps with its parameters: "function go($info) {".
      std::size_t name = std::string_view::npos;
      for (const std::string_view keyword : {"function", "filter"}) {
        if (lower.substr(at).starts_with(keyword) && at + keyword.size() < line.size() &&
            is_blank(line[at + keyword.size()])) {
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
      std::string_view function_name = lower.substr(name, end - name);
      if (const std::size_t scope = function_name.find(':'); scope != std::string_view::npos) {
        function_name.remove_prefix(scope + 1);  // "function global:go"
      }
      pending = functions_.size();
      functions_.push_back({std::string(function_name), {}, {}, line.size(), line.size()});
      pending_from = end;
      pending_parameters = true;
      at = end - 1;
    }
  }
  if (later_depth > 0) {
    later_.emplace_back(later_begin, line.size());
  }
  // A function whose body never came is none.
  std::erase_if(functions_, [&](const Function& f) { return f.body == line.size(); });
}

void LineValues::read_statements(std::string_view line, std::string_view lower) {
  const auto add = [&](Assignment assignment) {
    assignment.later = assignment.later || later(assignment.at);
    assignments_.push_back(std::move(assignment));
  };
  // Where the statement begins that the reading stands in, for each bracket open around it: the
  // statements read whole are passed over, and with them only brackets that close within them.
  std::vector<std::size_t> starts{0};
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
      std::string_view value = trimmed(line.substr(begin, at - begin));
      if (!assignments_.empty() && assignments_.back().stop == at &&
          assignments_.back().member.empty()) {
        value = assignments_.back().value;
      }
      if (!value.empty()) {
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
        const std::size_t close = line.find(']', m);
        if (close != std::string_view::npos && close - m < kMaxTypeName) {
          key_set = unquoted(trimmed(line.substr(m + 1, close - m - 1)));
          m = close + 1;
        }
      } else {
        for (std::size_t k = 0; k < kMaxMembers && m + 1 < line.size() && line[m] == '.' &&
                                is_name_char(line[m + 1]);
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
          const std::size_t open = lower.substr(cast_end - reach, reach).rfind('[');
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
      Assignment assignment = assigned(variable_key(line.substr(at, end - at)),
                                       trimmed(line.substr(from, stop - from)), begin, stop);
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
    const std::string_view word = lower.substr(at, word_end - at);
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
            lower.substr(in).starts_with("in") && in + 2 < line.size() && is_blank(line[in + 2])) {
          const std::size_t close = statement_end(line, in + 2);
          Assignment loop = assigned(variable_key(line.substr(p, name_end - p)),
                                     trimmed(line.substr(in + 2, close - in - 2)), at, close);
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
          } else if (one_of(parameter, {"scope", "description", "option", "visibility",
                                        "include", "exclude"})) {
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
      Assignment assignment =
          assigned(std::string(name) + " " + function.name, bound_.emplace_back(std::move(text)), at, at);
      assignment.later = true;
      bindings.push_back(std::move(assignment));
    };
    automatic_of("$args", arguments + ")");
    automatic_of("$psboundparameters", parameters + " }");
  }
  // The bindings join the statements in the order of the line.
  std::vector<Assignment> merged;
  merged.reserve(assignments_.size() + bindings.size());
  std::merge(std::make_move_iterator(assignments_.begin()),
             std::make_move_iterator(assignments_.end()), std::make_move_iterator(bindings.begin()),
             std::make_move_iterator(bindings.end()), std::back_inserter(merged),
             [](const Assignment& a, const Assignment& b) { return a.at < b.at; });
  assignments_ = std::move(merged);
}

void Holdings::hold(const std::string& name, std::size_t stop, Held held) {
  auto& history = names_[name];
  if (!history.empty() && history.back().first > stop) {
    // A binding of a call that stands before a statement read already: in the order of the line.
    const auto after = std::upper_bound(
        history.begin(), history.end(), stop,
        [](std::size_t s, const std::pair<std::size_t, Held>& entry) { return s < entry.first; });
    history.emplace(after, stop, std::move(held));
    own_.erase(name);
    return;
  }
  history.emplace_back(stop, std::move(held));
  own_.erase(name);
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
