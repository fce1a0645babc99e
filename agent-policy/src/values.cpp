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

// How many variables one statement assigns at once are read ("$q = $r = $p").
constexpr std::size_t kMaxChained = 8;

// How many members after a variable an assignment is read through ("$p.StartInfo.FileName").
constexpr std::size_t kMaxMembers = 3;

// How many functions around a command are looked through for the one whose body holds it.
constexpr std::size_t kMaxNestedFunctions = 16;

// How many parameters of a function are bound to what its calls pass, and how far its list of
// them is read.
constexpr std::size_t kMaxParameters = 64;
constexpr std::size_t kMaxParameterList = 4096;

// How far an argument in parentheses is read, a start info made in .NET's start ("[Diagnostics.
// Process]::Start([Diagnostics.ProcessStartInfo]@{ ... })") or what a function is given ("go
// ([Diagnostics.ProcessStartInfo]::new(...))"): farther, it is not read, and a start of it asks.
constexpr std::size_t kMaxCallArgument = 1024;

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

// The name that the script blocks kept or called stand under among the functions: no function's
// name holds a brace.
constexpr std::string_view kScriptBlock = "{}";

// The commands that call a script block they are given with the values of their -ArgumentList.
constexpr std::array<std::string_view, 6> kBlockCallers{
    "invoke-command", "icm", "start-job", "sajb", "start-threadjob", "-scriptblock"};

// How a script block whose "{" is at `open` of `line` is used: kept in a variable or an entry of
// a table ("$t = {", "run = {"), which its calls elsewhere call; called where it stands ("& {",
// ". {", "Invoke-Command {", "Start-Job -ScriptBlock {"), with the words after it; or neither.
enum class BlockUse { None, Kept, Called };
BlockUse script_block_use(std::string_view line, std::size_t open) {
  std::size_t end = open;
  while (end > 0 && is_blank(line[end - 1])) {
    --end;
  }
  if (end == 0) {
    return BlockUse::None;
  }
  const char before = line[end - 1];
  if (before == '=') {
    return end >= 2 && std::string_view("=!<>").find(line[end - 2]) != std::string_view::npos
               ? BlockUse::None
               : BlockUse::Kept;
  }
  if ((before == '&' || before == '.') && (end == 1 || separates(line[end - 2]))) {
    return BlockUse::Called;
  }
  std::size_t begin = end;
  while (begin > 0 && end - begin <= 16 &&
         (support::is_ascii_alnum(line[begin - 1]) || line[begin - 1] == '-')) {
    --begin;
  }
  return (begin == 0 || separates(line[begin - 1])) &&
                 one_of(ascii_lower(line.substr(begin, end - begin)), kBlockCallers)
             ? BlockUse::Called
             : BlockUse::None;
}

// Whether `text` holds a comma outside brackets and quotes: a list of arguments, not one.
bool lists(std::string_view text) {
  std::size_t depth = 0;
  char quote = 0;
  for (const char c : text) {
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      return true;
    }
  }
  return false;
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
  // A function's $input enumerates what the pipeline hands on, as $_ holds each of it.
  return key == "$psitem" || key == "$input" ? std::string("$_") : key;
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
  read_calls(line, split);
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
  // or of a variable's name, "@{", "${"), one that runs later or again, a function's body or a
  // script block's, one called where it stands.
  enum : std::uint8_t { kBlock = 1, kLater = 2, kBody = 4, kCalled = 8 };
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
      // Its attributes and type before it: "[Parameter(Mandatory)][string]$Name = 'x'"; one that
      // takes what a pipeline hands on: "[Parameter(ValueFromPipeline)]".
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
            function.piped.push_back(ascii_lower(item.substr(0, at)).find("valuefrompipeline") !=
                                     std::string::npos);
          }
          return;
        }
      }
    });
    return close;
  };
  // The parameters declared first thing in the body whose text begins at `from`, after its
  // attributes ("{ [CmdletBinding()] param($info) ... }"): where their list closes, none when
  // there is none.
  const auto read_param_block = [&](Function& function,
                                    std::size_t from) -> std::optional<std::size_t> {
    std::size_t first = from;
    const auto skip = [&] {
      while (first < line.size() && is_blank(line[first])) {
        ++first;
      }
    };
    skip();
    for (std::size_t attributes = 0; first < line.size() && line[first] == '[' && attributes < 4;
         ++attributes) {
      const std::size_t close = line.substr(0, first + kMaxTypeName).find(']', first);
      if (close == std::string_view::npos) {
        return std::nullopt;
      }
      // "[CmdletBinding()]", "[OutputType([int])]": brackets inside are passed over.
      std::size_t depth = 0;
      std::size_t end = first;
      for (; end < line.size() && end - first < kMaxTypeName; ++end) {
        depth += line[end] == '[' ? 1 : 0;
        if (line[end] == ']' && --depth == 0) {
          break;
        }
      }
      if (end >= line.size() || end - first >= kMaxTypeName) {
        return std::nullopt;
      }
      first = end + 1;
      skip();
    }
    if (!support::equals_ignoring_ascii_case(line.substr(first, 5), "param")) {
      return std::nullopt;
    }
    first += 5;
    skip();
    if (first >= line.size() || line[first] != '(') {
      return std::nullopt;
    }
    return read_parameters(function, first);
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
      std::optional<std::size_t> body;
      if (pending && blanks_between(pending_from, at)) {
        flags |= kLater | kBody;
        body = *pending;
      } else if (const BlockUse use = script_block_use(line, at); use != BlockUse::None) {
        // A script block called with arguments, which its parameters and $args take.
        flags |= kBody | (use == BlockUse::Called ? kCalled : 0);
        body = functions_.size();
        functions_.push_back({std::string(kScriptBlock), {}, {}, {}, line.size(), line.size()});
      }
      if (body) {
        functions_[*body].body = at;
        bodies.push_back(*body);
        skip_to = read_param_block(functions_[*body], at + 1);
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
          if ((flags & kCalled) != 0) {
            called_.emplace_back(at + 1, bodies.back());
          }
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
      functions_.push_back({ascii_lower(function_name), {}, {}, {}, line.size(), line.size()});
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
  std::vector<std::size_t> kept(functions_.size());
  std::size_t count = 0;
  for (std::size_t f = 0; f < functions_.size(); ++f) {
    kept[f] = count;
    if (functions_[f].body == line.size()) {
      continue;
    }
    if (count != f) {
      functions_[count] = std::move(functions_[f]);
    }
    ++count;
  }
  functions_.resize(count);
  for (auto& [after, function] : called_) {
    function = kept[function];
  }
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
  // "[Diagnostics.Process]::Start([Diagnostics.ProcessStartInfo]@{ ... })", whose "(" is at `open`
  // in the statement that begins at `statement`: the start info made in the call is what the
  // statement starts.
  const auto started_inline = [&](std::size_t open, std::size_t statement) {
    if (open == 0 || (line[open - 1] != 't' && line[open - 1] != 'T')) {
      return;
    }
    std::size_t word = open;
    while (word > 0 && open - word < kMaxTypeName && !separates(line[word - 1])) {
      --word;
    }
    if (!shell::is_process_start(line.substr(word, open - word))) {
      return;
    }
    const std::size_t reach = std::min(line.size(), open + 1 + kMaxCallArgument);
    const std::size_t close = statement_end(line.substr(0, reach), open + 1);
    const std::string_view made = without_blanks_around(line.substr(open + 1, close - open - 1));
    if (close == reach && reach < line.size()) {
      Assignment unread = assigned(std::string(kStartedInline), {}, statement, statement);
      unread.unread = true;
      add(std::move(unread));
    } else if (made.starts_with('[') || made.starts_with('(') ||
               support::equals_ignoring_ascii_case(made.substr(0, 10), "new-object")) {
      add(assigned(std::string(kStartedInline), made, statement, statement));
    }
  };
  PowerShellQuotes quotes;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (quotes.in_string(line, at)) {
      continue;
    }
    const char c = line[at];
    // What the statement from `begin` to `end` hands on as $_ from `at` on: to the command after
    // a pipe ("$psi | % { ...($_) }"), or to the block of .ForEach or .Where ("$infos.ForEach({
    // ...($_) })"). Of an assignment handed on, what it is given; of a function's body, not its
    // parameters ("param($i) $i | ...").
    const auto hand_on = [&](std::size_t begin, std::size_t end) {
      std::string_view value = without_blanks_around(line.substr(begin, end - begin));
      if (!assignments_.empty() && assignments_.back().stop == end &&
          assignments_.back().member.empty()) {
        value = assignments_.back().value;
      }
      if (value.size() > 5 && value.size() <= kMaxPiped &&
          support::equals_ignoring_ascii_case(value.substr(0, 5), "param")) {
        const std::string_view list = without_blanks_around(value.substr(5));
        std::size_t close = 0;
        for (std::size_t depth = 0; close < list.size(); ++close) {
          depth += list[close] == '(' ? 1 : 0;
          if (list[close] == ')' && (depth == 0 || --depth == 0)) {
            break;
          }
        }
        if (list.starts_with('(') && close < list.size()) {
          value = without_blanks_around(list.substr(close + 1));
        }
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
    };
    if (c == '(' || c == '{') {
      if (c == '(') {
        // "$infos.ForEach({ ... })", "$infos.Where({ ... })": the block's $_ is each element.
        std::size_t block = at + 1;
        while (block < line.size() && is_blank(line[block])) {
          ++block;
        }
        const std::size_t from = at - std::min<std::size_t>(at, 8);
        const std::size_t last_dot = line.substr(from, at - from).rfind('.');
        const std::size_t dot = last_dot == std::string_view::npos ? at : from + last_dot;
        if (block < line.size() && line[block] == '{' && dot < at && dot > starts.back() &&
            one_of(ascii_lower(line.substr(dot, at - dot)), {".foreach", ".where"})) {
          hand_on(starts.back(), dot);
        }
        started_inline(at, starts.back());
      }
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
      hand_on(begin, at);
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
      } else if (m + 2 < line.size() && line[m] == '.' &&
                 (line[m + 1] == '\'' || line[m + 1] == '"')) {
        // A member named in quotes: "$h.'ArgumentList' = ...".
        const std::size_t close = line.substr(0, m + kMaxTypeName).find(line[m + 1], m + 2);
        if (close != std::string_view::npos) {
          key_set = line.substr(m + 2, close - m - 2);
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
      const auto skip_blanks = [&] {
        while (op < line.size() && (line[op] == ' ' || line[op] == '\t')) {
          ++op;
        }
      };
      skip_blanks();
      // What a call of a member is given, as far as its closing parenthesis at `close`: at most
      // three values.
      const auto call_values = [&](std::size_t& close) {
        close = statement_end(line, op + 1);
        std::vector<std::string_view> given;
        for_each_listed(line.substr(op + 1, close - op - 1), [&](std::string_view item) {
          if (given.size() < 3) {
            given.push_back(item);
          }
        });
        return given;
      };
      std::string_view last_member =
          member.substr(member.rfind('.') == std::string_view::npos ? 0 : member.rfind('.') + 1);
      if (key_set.empty() && member == last_member && op < line.size() && line[op] == '(' &&
          support::equals_ignoring_ascii_case(last_member, "item")) {
        // An item set through the table's parameterized property: "$h.Item('ArgumentList') = ...".
        std::size_t close = 0;
        const std::vector<std::string_view> given = call_values(close);
        if (given.size() == 1 && close < line.size()) {
          key_set = unquoted(given[0]);
          member = key_set;
          last_member = key_set;
          op = close + 1;
          skip_blanks();
        }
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
      // A setter called as a method, as PowerShell names a property's: "$psi.set_Arguments(...)",
      // "$p.StartInfo.set_FileName(...)", the table's "$h.set_Item('ArgumentList', ...)".
      if (key_set.empty() && op < line.size() && line[op] == '(' && last_member.size() > 4 &&
          support::equals_ignoring_ascii_case(last_member.substr(0, 4), "set_")) {
        std::size_t close = 0;
        const std::vector<std::string_view> given = call_values(close);
        const std::string_view field = last_member.substr(4);
        const std::string_view owner = member.substr(0, member.size() - last_member.size());
        const bool item = support::equals_ignoring_ascii_case(field, "item");
        if (given.size() == (item ? 2U : 1U) && !(item && !owner.empty())) {
          Assignment set = assigned(variable_key(line.substr(at, end - at)), given.back(), begin,
                                    std::min(close + 1, line.size()));
          set.member =
              item ? unquoted(given[0])
              : owner.empty()
                  ? field
                  : std::string_view(bound_.emplace_back(std::string(owner).append(field)));
          add(std::move(set));
        }
        at = std::max(at, close);
        continue;
      }
      // .Add on the variable or a member of it: "$h.Add('ArgumentList', ...)".
      if (key_set.empty() && op < line.size() && line[op] == '(' &&
          support::equals_ignoring_ascii_case(last_member, "add")) {
        std::size_t close = 0;
        const std::vector<std::string_view> given = call_values(close);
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
      std::string_view value = without_blanks_around(line.substr(from, stop - from));
      // A value that is itself an assignment gives its variables the same value: "$q = $r = $p".
      std::vector<std::string_view> chained;
      for (std::size_t k = 0; k < kMaxChained && value.size() > 1 && value.front() == '$'; ++k) {
        std::size_t name_end = 1;
        while (name_end < value.size() &&
               (is_name_char(value[name_end]) || value[name_end] == ':')) {
          ++name_end;
        }
        const std::string_view rest = without_blanks_around(value.substr(name_end));
        if (name_end == 1 || !rest.starts_with('=') || rest.starts_with("==")) {
          break;
        }
        chained.push_back(value.substr(0, name_end));
        value = without_blanks_around(rest.substr(1));
      }
      for (const std::string_view name : chained) {
        add(assigned(variable_key(name), value, begin, stop));
      }
      if (value.starts_with('[')) {
        if (const std::size_t open = value.find('('); open != std::string_view::npos) {
          started_inline(static_cast<std::size_t>(value.data() - line.data()) + open, begin);
        }
      }
      Assignment assignment =
          assigned(variable_key(line.substr(at, end - at)), value, begin, stop);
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

namespace {

// The values a call's -ArgumentList gives a script block ("-ArgumentList $a, $b", "-Args $a,$b"),
// from word `from` of `words` up to the next parameter; `quoted(w)`: word w holds a quote.
template <typename Quoted, typename Each>
void for_each_listed_argument(std::span<const std::string> words, std::size_t from, Quoted quoted,
                              Each each) {
  for (std::size_t w = from; w < words.size(); ++w) {
    if (words[w].starts_with('-') && !quoted(w)) {
      return;
    }
    for_each_listed(words[w], [&](std::string_view value) {
      if (!value.empty()) {
        each(value, quoted(w));
      }
    });
  }
}

// Whether `word` (lower case) is Invoke-Command's or a job's -ArgumentList, by its alias or a
// prefix that names no other of their parameters.
bool is_argument_list(std::string_view word) {
  return word == "-args" ||
         (word.size() >= 4 && std::string_view("-argumentlist").starts_with(word));
}

}  // namespace

void LineValues::read_calls(std::string_view line, const shell::TypedCommands& split) {
  if (functions_.empty()) {
    return;
  }
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t f = 0; f < functions_.size(); ++f) {
    if (functions_[f].name != kScriptBlock) {
      by_name[functions_[f].name] = f;
    }
  }
  // The script blocks that variables keep: "$t = { ... }".
  std::unordered_map<std::string, std::vector<std::size_t>> kept;
  // What pipelines hand on, in order: what a parameter that takes a pipeline's input is given.
  std::vector<const Assignment*> piped;
  for (const Assignment& a : assignments_) {
    if (a.name == "$_") {
      piped.push_back(&a);
    }
    if (a.change != Change::Set || !a.member.empty() || !a.value.empty() || a.stop >= line.size() ||
        line[a.stop] != '{') {
      continue;
    }
    const auto block = std::partition_point(functions_.begin(), functions_.end(),
                                            [&](const Function& f) { return f.body < a.stop; });
    if (block != functions_.end() && block->body == a.stop && block->name == kScriptBlock) {
      std::vector<std::size_t>& blocks = kept[a.name];
      if (blocks.size() < Holdings::kMaxHeld) {
        blocks.push_back(static_cast<std::size_t>(block - functions_.begin()));
      }
    }
  }
  std::vector<Assignment> bindings;
  std::vector<std::size_t> calls(functions_.size(), 0);
  // A word given to a function as PowerShell reads it again: a variable as the variable, anything
  // else as the text it was.
  const auto as_value = [](std::string_view word, bool quoted) {
    if (!quoted && word.starts_with('$')) {
      return std::string(word);
    }
    std::string text = "'";
    for (const char c : word) {
      text.append(c == '\'' ? "''" : std::string(1, c));
    }
    return text + "'";
  };
  struct Argument {
    std::string_view text;
    bool quoted = false;
    bool expression = false;  // an argument in parentheses, read again as written
    bool unread = false;      // one that reaches farther than is read
  };
  const auto value_of = [&](const Argument& argument) {
    return argument.expression ? std::string(argument.text)
                               : as_value(argument.text, argument.quoted);
  };
  // Binds what function `f`, called at `at`, is given: its parameters by name ("-Info $psi",
  // "-Info:$psi", by any prefix) or by place, its $args the rest, its $PSBoundParameters the
  // parameters bound; and a parameter that takes a pipeline's input what `input` hands on. A
  // block called where it stands, once ("& { param($i) ... } $psi"), is given them where it
  // begins; any other, later.
  const auto call = [&](std::size_t f, std::span<const Argument> arguments, std::size_t call_at,
                        std::optional<std::string_view> input) {
    const Function& function = functions_[f];
    const bool once =
        function.name == kScriptBlock && !later(function.body) && call_at >= function.end;
    const std::size_t at = once ? function.body : call_at;
    const auto assigned_here = [&](std::string name, std::string_view value) {
      Assignment assignment = assigned(std::move(name), value, at, at);
      assignment.later = !once;
      return assignment;
    };
    if (calls[f]++ == kMaxCalls) {
      // Past the calls that are read, what the function is given is not read.
      const auto unread = [&](std::string name) {
        Assignment assignment = assigned_here(std::move(name), {});
        assignment.unread = true;
        bindings.push_back(std::move(assignment));
      };
      for (const std::string& name : function.names) {
        unread(name);
      }
      unread("$args " + function.name);
      unread("$psboundparameters " + function.name);
    }
    if (calls[f] > kMaxCalls) {
      return;
    }
    std::vector<bool> bound(function.names.size(), false);
    std::string arguments_text = "@(";
    std::string parameters = "@{";
    const auto bind = [&](std::size_t k, std::string value, bool unread = false) {
      bound[k] = true;
      bindings.push_back(assigned_here(function.names[k], bound_.emplace_back(std::move(value))));
      bindings.back().unread = unread;
      const std::string_view kept_value = bindings.back().value;
      parameters.append(parameters.size() > 2 ? "; " : " ")
          .append(function.written[k])
          .append(" = ")
          .append(kept_value);
    };
    if (input) {
      for (std::size_t k = 0; k < function.names.size(); ++k) {
        if (function.piped[k]) {
          bind(k, std::string(*input));
        }
      }
    }
    std::size_t positional = 0;
    for (std::size_t w = 0; w < arguments.size(); ++w) {
      const Argument& argument = arguments[w];
      if (argument.text.size() >= 2 && argument.text.front() == '-' && !argument.quoted) {
        const std::size_t colon = argument.text.find(':');
        const std::string name =
            "$" + ascii_lower(argument.text.substr(1, std::min(colon, argument.text.size()) - 1));
        const auto named = std::find_if(function.names.begin(), function.names.end(),
                                        [&](const std::string& p) { return p.starts_with(name); });
        if (named != function.names.end() &&
            (colon != std::string_view::npos || w + 1 < arguments.size())) {
          const std::size_t k = static_cast<std::size_t>(named - function.names.begin());
          if (colon != std::string_view::npos) {
            bind(k, as_value(argument.text.substr(colon + 1), false));
          } else {
            ++w;
            bind(k, value_of(arguments[w]), arguments[w].unread);
          }
          continue;
        }
      } else {
        while (positional < bound.size() && bound[positional]) {
          ++positional;
        }
        if (positional < bound.size()) {
          bind(positional, value_of(argument), argument.unread);
          continue;
        }
      }
      arguments_text.append(arguments_text.size() > 2 ? ", " : "").append(value_of(argument));
    }
    const auto automatic_of = [&](std::string_view name, std::string text) {
      bindings.push_back(assigned_here(std::string(name) + " " + function.name,
                                       bound_.emplace_back(std::move(text))));
    };
    automatic_of("$args", arguments_text + ")");
    automatic_of("$psboundparameters", parameters + " }");
  };
  const auto blanks_between = [&](std::size_t from, std::size_t to) {
    return from <= to && std::all_of(line.begin() + static_cast<std::ptrdiff_t>(from),
                                     line.begin() + static_cast<std::ptrdiff_t>(to), is_blank);
  };
  const std::vector<shell::Words>& commands = split.typed.empty() ? split.commands : split.typed;
  std::size_t next_called = 0;
  std::size_t next_paren = 0;
  std::vector<Argument> arguments;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::size_t at = split.spans[i].first;
    const auto quoted_in = [&](std::size_t command, std::size_t w) {
      return w < shell::kQuotedWords && ((split.quoted[command] >> w) & 1U) != 0;
    };
    const auto quoted = [&](std::size_t w) { return quoted_in(i, w); };
    const auto all_of = [&](std::span<const std::string> words, std::size_t offset) {
      arguments.clear();
      for (std::size_t w = 0; w < words.size(); ++w) {
        arguments.push_back({words[w], quoted(offset + w)});
      }
      return std::span<const Argument>(arguments);
    };
    const auto listed = [&](std::size_t command, std::size_t from) {
      arguments.clear();
      for_each_listed_argument(
          commands[command], from, [&](std::size_t w) { return quoted_in(command, w); },
          [&](std::string_view value, bool q) {
            arguments.push_back({value, q});
          });
      return std::span<const Argument>(arguments);
    };
    // The words after a script block called where it stands: "& { ... } $psi", "Invoke-Command {
    // ... } -ArgumentList $psi".
    for (; next_called < called_.size() && called_[next_called].first <= at; ++next_called) {
      if (!blanks_between(called_[next_called].first, at)) {
        continue;
      }
      const shell::Words& words = commands[i];
      const std::size_t block = called_[next_called].second;
      if (words.front().starts_with('-') && !quoted(0)) {
        const auto list = std::find_if(words.begin(), words.end(), [](const std::string& w) {
          return is_argument_list(ascii_lower(w));
        });
        if (list != words.end()) {
          call(block, listed(i, static_cast<std::size_t>(list - words.begin()) + 1), at, {});
        }
      } else {
        call(block, all_of(words, 0), at, {});
      }
    }
    const Statement statement(commands[i], split.quoted[i]);
    std::span<const std::string> words = statement.command();
    while (!words.empty() && words.front() == ".") {
      words = words.subspan(1);
    }
    while (next_paren < split.parens.size() && split.parens[next_paren].first < i) {
      ++next_paren;
    }
    // The arguments read, and after them an argument in parentheses that ends the command, read
    // again as written: "go ([...]::new(...))", "& $t (...)", "icm $t -ArgumentList (...)".
    const auto with_parenthesised = [&]() {
      if (next_paren < split.parens.size() && split.parens[next_paren].first == i) {
        const std::size_t open = split.parens[next_paren].second;
        const std::size_t reach = std::min(line.size(), open + 1 + kMaxCallArgument);
        const std::size_t close = statement_end(line.substr(0, reach), open + 1);
        arguments.push_back({line.substr(open, std::min(close + 1, line.size()) - open), false,
                             true, close == reach});
      }
      return std::span<const Argument>(arguments);
    };
    if (words.empty()) {
      continue;
    }
    const std::size_t offset = static_cast<std::size_t>(words.data() - commands[i].data());
    const std::string front = ascii_lower(words.front());
    if (const auto known = by_name.find(front); known != by_name.end()) {
      std::optional<std::string_view> input;
      if (split.fed[i] && !piped.empty()) {
        const auto before = std::partition_point(
            piped.begin(), piped.end(), [&](const Assignment* a) { return a->stop <= at; });
        if (before != piped.begin()) {
          input = (*std::prev(before))->value;
        }
      }
      all_of(words.subspan(1), offset + 1);
      call(known->second, with_parenthesised(), at, input);
      continue;
    }
    if (kept.empty() || quoted(offset)) {
      continue;
    }
    // A kept block called through its variable: "& $t $psi", ". $t $psi", "$t.Invoke($psi)".
    if (front.starts_with('$')) {
      std::string_view variable = front;
      std::optional<std::span<const Argument>> given;
      for (const std::string_view invoke : {".invoke", ".invokereturnasis"}) {
        if (variable.ends_with(invoke) && words.size() == 1) {
          variable.remove_suffix(invoke.size());
          // Its arguments in parentheses are the next command.
          const bool paren =
              next_paren < split.parens.size() && split.parens[next_paren].first == i;
          std::string_view inner;
          if (paren) {
            const std::size_t from = split.parens[next_paren].second + 1;
            const std::size_t reach = std::min(line.size(), from + kMaxCallArgument);
            inner = without_blanks_around(
                line.substr(from, statement_end(line.substr(0, reach), from) - from));
          }
          if ((inner.starts_with('[') || inner.starts_with('(')) && !lists(inner)) {
            // One argument made by an expression: "$t.Invoke([...]::new(...))".
            arguments.clear();
            given = with_parenthesised();
          } else if (paren && i + 1 < commands.size() &&
                     blanks_between(split.parens[next_paren].second + 1, split.spans[i + 1].first)) {
            given = listed(i + 1, 0);
          } else {
            given = std::span<const Argument>();
          }
          break;
        }
      }
      if (const auto blocks = kept.find(variable_key(variable)); blocks != kept.end()) {
        if (!given) {
          all_of(words.subspan(1), offset + 1);
          given = with_parenthesised();
        }
        for (const std::size_t block : blocks->second) {
          call(block, *given, at, {});
        }
      }
      continue;
    }
    // A kept block given to Invoke-Command or a job: "Invoke-Command -ScriptBlock $t
    // -ArgumentList $psi", "Start-Job $t -Args $psi".
    if (!one_of(front, kBlockCallers) || front.starts_with('-')) {
      continue;
    }
    std::optional<std::string> block;
    std::optional<std::size_t> list;
    for (std::size_t w = 1; w < words.size(); ++w) {
      const std::string lower = ascii_lower(words[w]);
      if (quoted(offset + w)) {
        continue;
      }
      if (is_argument_list(lower)) {
        list = w + 1;
      } else if (lower.size() >= 3 && std::string_view("-scriptblock").starts_with(lower) &&
                 w + 1 < words.size()) {
        block = variable_key(words[++w]);
      } else if (!block && lower.starts_with('$')) {
        block = variable_key(lower);
      }
    }
    if (const auto blocks = block ? kept.find(*block) : kept.end(); blocks != kept.end()) {
      if (list) {
        listed(i, offset + *list);
      } else {
        arguments.clear();
      }
      const std::span<const Argument> given =
          list && *list == words.size() ? with_parenthesised() : std::span<const Argument>(arguments);
      for (const std::size_t b : blocks->second) {
        call(b, given, at, {});
      }
    }
  }
  // The bindings join the statements in the order of the line.
  std::stable_sort(bindings.begin(), bindings.end(),
                   [](const Assignment& a, const Assignment& b) { return a.at < b.at; });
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
