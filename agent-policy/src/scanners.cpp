#include "scanners.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "launch.hpp"
#include "support/text.hpp"
#include "words.hpp"

namespace agent_policy::classify {
namespace {

// A .NET method that stands for a destructive command, as its name is written before its "("
// (lower case), with that command's reason.
struct DotNetTwin {
  std::string_view call;
  std::string_view reason;
};
constexpr std::array<DotNetTwin, 3> kDotNetTwins{{
    {".delete", kDeletesFiles},   // an item's Delete: a file's, a folder's, Remove-Item's twin
    {"::delete", kDeletesFiles},  // [IO.File]::Delete, [IO.Directory]::Delete
    {".kill", kKills},            // a process's Kill, Stop-Process's twin
}};

// How far from a .NET call the statement that holds it and the call's closing parenthesis are
// looked for, to show it.
constexpr std::size_t kCallReach = 256;

// The longest variable name a splatted hashtable is read for, and how many commands of a line are
// read with their splat given as parameters: each copies its table, which may be most of the line.
constexpr std::size_t kMaxSplatName = 64;
constexpr std::size_t kMaxSplatExpansions = 16;

// How far back from a variable the cast of a typed variable ("[System.Diagnostics.
// ProcessStartInfo]$psi") is looked for.
constexpr std::size_t kMaxTypeName = 256;

// How far around "[scriptblock]::Create(" its argument and what runs it are looked for.
constexpr std::size_t kBlockReach = 256;

// A PowerShell string written out whole: single-quoted, or double-quoted with nothing expanded.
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

// The characters that end a statement on a PowerShell line (and a cmd one: "&").
constexpr std::string_view kStatementEnds = ";|\n{}&";

// Where the statement that holds `at` begins, blanks after its start passed over, looked for at
// most `reach` bytes back; `reached`, when given, tells whether the reach ended the look.
std::size_t statement_start(std::string_view line, std::size_t at, std::size_t reach,
                            bool* reached = nullptr) {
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

// Whether a word may begin after `c`: a blank, a statement's end or an opening parenthesis, where
// "&", "." or a command that runs a block may stand.
bool separates(char c) {
  return c == ' ' || c == '\t' || c == '(' || kStatementEnds.find(c) != std::string_view::npos;
}

// Where what runs the block before `at` begins: a "&" or "." before its parentheses, or the first
// word of the statement when that is Invoke-Command or Start-Job; `at` itself when it is farther
// back than is looked, so that the block is taken as run.
std::optional<std::size_t> block_runner(std::string_view line, std::string_view lower,
                                        std::size_t at) {
  std::size_t begin = at;
  while (begin > 0 && at - begin < kBlockReach &&
         (line[begin - 1] == ' ' || line[begin - 1] == '\t' || line[begin - 1] == '(')) {
    --begin;
  }
  if (begin > 0 && at - begin == kBlockReach &&
      (line[begin - 1] == ' ' || line[begin - 1] == '\t' || line[begin - 1] == '(')) {
    return at;
  }
  if (begin > 0 && (line[begin - 1] == '&' || line[begin - 1] == '.') &&
      (begin == 1 || separates(line[begin - 2]))) {
    return begin - 1;
  }
  bool reached = false;
  std::size_t word = statement_start(line, begin, kBlockReach, &reached);
  if (reached) {
    return at;
  }
  // An assignment before it keeps what it runs: "$j = Start-Job ...".
  if (word < begin && (line[word] == '$' || line[word] == '[')) {
    if (const std::size_t equals = lower.find('=', word); equals < begin) {
      word = lower.find_first_not_of(" \t", equals + 1);
    }
  }
  if (word == std::string_view::npos || word >= begin) {
    return std::nullopt;
  }
  const std::size_t word_end = std::min(lower.find_first_of(" \t(", word), begin);
  if (!one_of(lower.substr(word, word_end - word),
              {"invoke-command", "icm", "start-job", "sajb"})) {
    return std::nullopt;
  }
  return word;
}

// The end of a run that variable_block_run finds farther from what runs it than is looked: the
// block is taken as run.
constexpr std::size_t kRunPastReach = std::string_view::npos - 1;

// Where the first run of a block held in a variable from `from` on ends: "& $sb", ". $sb",
// "$sb.Invoke()", or Invoke-Command or Start-Job given a variable ("-ScriptBlock $sb"); or
// kRunPastReach. A program chosen by a variable ("& $python -m pytest") looks the same, so only a
// line that makes a block from text not written out asks this.
std::optional<std::size_t> variable_block_run(std::string_view line, std::string_view lower,
                                              std::size_t from) {
  const auto word_end = [&](std::size_t at) {
    return std::min(line.find_first_of(" \t\n;|&(){}", at), line.size());
  };
  // The end of the variable word that begins at `at` after blanks, within the block's reach.
  const auto variable_at = [&](std::size_t at, std::size_t limit) -> std::optional<std::size_t> {
    for (; at < limit && at < line.size(); ++at) {
      if (line[at] == '$') {
        return word_end(at);
      }
      if (line[at] != ' ' && line[at] != '\t') {
        return std::nullopt;
      }
    }
    return at < line.size() ? std::optional(kRunPastReach) : std::nullopt;
  };
  for (std::size_t at = from; at < line.size(); ++at) {
    const bool word_start = at == 0 || separates(line[at - 1]);
    if ((line[at] == '&' || line[at] == '.') && word_start) {
      if (const auto end = variable_at(at + 1, at + 1 + kBlockReach)) {
        return end;
      }
    }
    if (line[at] == '.' && at > 0 && !word_start) {
      for (const std::string_view invoke : {".invoke(", ".invokereturnasis("}) {
        if (lower.substr(at).starts_with(invoke)) {
          const std::size_t end = at + invoke.size();
          return end < line.size() && line[end] == ')' ? end + 1 : end;
        }
      }
    }
    if (!word_start) {
      continue;
    }
    const std::size_t end = word_end(at);
    if (!one_of(lower.substr(at, end - at), {"invoke-command", "icm", "start-job", "sajb"})) {
      continue;
    }
    // A variable among its words, as far as its statement or the block's reach goes.
    for (std::size_t word = end; word < line.size();) {
      if (std::string_view(";|\n").find(line[word]) != std::string_view::npos) {
        break;
      }
      if (word - end == kBlockReach) {
        return kRunPastReach;
      }
      if (line[word] == '$' && separates(line[word - 1])) {
        return word_end(word);
      }
      ++word;
    }
  }
  return std::nullopt;
}

// Reads the entries of a hashtable written out on `line` from `from`, just after its "@{": "key =
// value" separated by ";" or line breaks, up to its closing brace; quotes, parentheses and braces
// inside a value are passed over. Calls `each(key, value)` with the key unquoted and both without
// blanks around them. Returns where the reading stopped, at the closing brace (`closed`) or the
// line's end.
template <typename Each>
std::size_t read_hashtable(std::string_view line, std::size_t from, Each each, bool& closed) {
  std::size_t entry = from;
  int depth = 0;
  PowerShellQuotes quotes;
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
    if (quotes.in_string(line, i)) {
      continue;
    }
    if (c == '(' || c == '{') {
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

}  // namespace

std::optional<std::string_view> created_block_run(std::string_view line) {
  // [scriptblock]::Create and its twin on the engine's own object,
  // $ExecutionContext.InvokeCommand.NewScriptBlock.
  constexpr std::array<std::string_view, 2> kCreates{"[scriptblock]::create(", ".newscriptblock("};
  const std::string lower_text = ascii_lower(line);
  const std::string_view lower = lower_text;
  // Where the next call that makes a block is from `from` on, and its length.
  std::array<std::size_t, kCreates.size()> next_of{};
  for (std::size_t k = 0; k < kCreates.size(); ++k) {
    next_of[k] = lower.find(kCreates[k]);
  }
  const auto next_create = [&](std::size_t from) {
    std::pair<std::size_t, std::size_t> next{std::string_view::npos, 0};
    for (std::size_t k = 0; k < kCreates.size(); ++k) {
      if (next_of[k] < from) {
        next_of[k] = lower.find(kCreates[k], from);
      }
      if (next_of[k] < next.first) {
        next = {next_of[k], kCreates[k].size()};
      }
    }
    return next;
  };
  PowerShellQuotes quotes;
  std::size_t scanned = 0;
  // The first block made from text that is not written out and not run where it is made: where
  // it is made and where its argument ends.
  std::optional<std::pair<std::size_t, std::size_t>> made;
  for (auto [at, length] = next_create(0); at != std::string_view::npos;
       std::tie(at, length) = next_create(at + 1)) {
    for (; scanned < at; ++scanned) {
      (void)quotes.in_string(line, scanned);
    }
    if (quotes.open != 0 || scanned > at) {
      continue;
    }
    const std::size_t from = at + length;
    std::size_t end = from;
    for (int depth = 1; end < line.size() && end - from < kBlockReach && depth > 0; ++end) {
      depth += line[end] == '(' ? 1 : line[end] == ')' ? -1 : 0;
    }
    std::string_view argument = line.substr(from, end - from);
    if (argument.ends_with(')')) {
      argument.remove_suffix(1);
    }
    if (is_written_out(without_blanks_around(argument))) {
      continue;
    }
    const std::optional<std::size_t> runner = block_runner(line, lower, at);
    if (!runner) {
      if (!made) {
        made = std::pair(at, end);
      }
      continue;
    }
    // The parentheses around the block close after it.
    auto opens = std::count(line.begin() + static_cast<std::ptrdiff_t>(*runner),
                            line.begin() + static_cast<std::ptrdiff_t>(at), '(');
    for (; opens > 0 && end < line.size() && line[end] == ')'; --opens) {
      ++end;
    }
    return line.substr(*runner, end - *runner);
  }
  // A block made here and kept in a variable, then run through it ("$sb = ...; & $sb").
  if (made) {
    if (const std::optional<std::size_t> run_end = variable_block_run(line, lower, made->second)) {
      if (*run_end == kRunPastReach) {
        return line.substr(made->first, made->second - made->first);
      }
      const std::size_t begin = statement_start(line, made->first, kBlockReach);
      return line.substr(begin, *run_end - begin);
    }
  }
  return std::nullopt;
}

SplatTables::SplatTables(std::string_view line) {
  const auto is_name = [](char c) { return support::is_ascii_alnum(c) || c == '_'; };
  const auto skip_blanks_back = [&](std::size_t at) {
    while (at > 0 && (line[at - 1] == ' ' || line[at - 1] == '\t')) {
      --at;
    }
    return at;
  };
  for (std::size_t open = line.find("@{"); open != std::string_view::npos;
       open = line.find("@{", open + 1)) {
    // "$name = " before it, and perhaps a cast of the table ("[ordered]@{").
    std::size_t at = skip_blanks_back(open);
    if (at > 0 && line[at - 1] == ']') {
      std::size_t cast = at - 1;
      while (cast > 0 && at - cast < kMaxSplatName &&
             (is_name(line[cast - 1]) || line[cast - 1] == '.')) {
        --cast;
      }
      if (cast > 0 && line[cast - 1] == '[') {
        at = skip_blanks_back(cast - 1);
      }
    }
    if (at == 0 || line[at - 1] != '=') {
      continue;
    }
    at = skip_blanks_back(at - 1);
    std::size_t name = at;
    while (name > 0 && at - name < kMaxSplatName && is_name(line[name - 1])) {
      --name;
    }
    if (name > 0 && at - name == kMaxSplatName && is_name(line[name - 1])) {
      overlong_ = true;
    }
    if (name == at || name == 0 || line[name - 1] != '$') {
      continue;
    }
    std::string parameters;
    bool closed = false;
    const std::size_t i = read_hashtable(
        line, open + 2,
        [&](std::string_view key, std::string_view value) {
          parameters.append(parameters.empty() ? "-" : " -").append(key).append(" ").append(value);
        },
        closed);
    if (closed) {
      tables_[ascii_lower(line.substr(name, at - name))].emplace_back(name - 1,
                                                                      std::move(parameters));
    }
    // The next hashtable is looked for after this one, never inside it again.
    open = std::max(open, i == line.size() ? i - 1 : i);
  }
}

std::optional<std::optional<std::string>> SplatTables::expanded(std::span<const std::string> words,
                                                                std::size_t at) {
  if ((tables_.empty() && !overlong_) || words.empty()) {
    return std::nullopt;
  }
  const Invocation command(words);
  if (!one_of(command.windows_name, {"start-process", "saps", "start"})) {
    return std::nullopt;
  }
  // The table a splat word stands for where the command stands: the last assigned before it.
  const auto table_of = [&](std::string_view word) -> const std::string* {
    if (word.size() < 2 || word.front() != '@') {
      return nullptr;
    }
    const auto table = tables_.find(ascii_lower(word.substr(1)));
    if (table == tables_.end()) {
      return nullptr;
    }
    const auto& assigned = table->second;
    const auto after = std::partition_point(assigned.begin(), assigned.end(),
                                            [&](const auto& entry) { return entry.first < at; });
    return after == assigned.begin() ? nullptr : &std::prev(after)->second;
  };
  const auto splat = std::find_if(words.begin(), words.end(), [&](const std::string& word) {
    return table_of(word) != nullptr;
  });
  if (splat == words.end()) {
    // A table kept under a name longer than is read may be the one splatted.
    const bool splats = std::any_of(words.begin(), words.end(), [](const std::string& word) {
      return word.size() > 1 && word.front() == '@' && word[1] != '{' && word[1] != '(';
    });
    return overlong_ && splats ? std::optional(std::optional<std::string>()) : std::nullopt;
  }
  if (expansions_ == kMaxSplatExpansions) {
    return std::optional<std::string>();
  }
  std::string text;
  for (auto word = words.begin(); word != words.end(); ++word) {
    if (word == splat) {
      text.append(text.empty() ? "" : " ").append(*table_of(*word));
      continue;
    }
    append_word(text, *word, Quoting::Blanks);
  }
  ++expansions_;
  return text;
}

namespace {

// The text of a PowerShell string written out whole (is_written_out), without its quotes.
std::string written_text(std::string_view text) {
  std::string out;
  const std::string_view inner = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    i += text.front() == '\'' && inner[i] == '\'' ? 1 : 0;  // '' is one '
  }
  return out;
}

// Where the statement whose text begins at `from` ends: at ";", "|" or a line break, or at a ")"
// or "}" that closes what it is inside, outside quotes and its own brackets.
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

// Calls `each` with the values of a list of arguments written as PowerShell writes them: "'a',
// 'b'", "('a', 'b')", separated by commas outside quotes and brackets, without blanks around.
template <typename Each>
void for_each_listed(std::string_view list, Each each) {
  list = without_blanks_around(list);
  if (list.starts_with('(') && list.ends_with(')')) {
    list = without_blanks_around(list.substr(1, list.size() - 2));
  }
  PowerShellQuotes quotes;
  std::size_t depth = 0;
  std::size_t item = 0;
  for (std::size_t at = 0; at <= list.size(); ++at) {
    if (at < list.size() && quotes.in_string(list, at)) {
      continue;
    }
    const char c = at < list.size() ? list[at] : ',';
    if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      each(without_blanks_around(list.substr(item, std::min(at, list.size()) - item)));
      item = at + 1;
    }
  }
}

}  // namespace

namespace {

// Whether `value` (lower case) makes a process object: "New-Object System.Diagnostics.Process",
// "[Diagnostics.Process]::new()". A process that [Diagnostics.Process]::Start gives back is started
// already.
bool makes_process(std::string_view value) {
  constexpr std::string_view kType = "diagnostics.process";
  if (value.find("new-object") == std::string_view::npos &&
      value.find("::new(") == std::string_view::npos) {
    return false;
  }
  for (std::size_t at = value.find(kType); at != std::string_view::npos;
       at = value.find(kType, at + 1)) {
    const std::size_t end = at + kType.size();
    if (end == value.size() || !(support::is_ascii_alnum(value[end]) || value[end] == '_')) {
      return true;
    }
  }
  return false;
}

}  // namespace

StartInfos::StartInfos(std::string_view line) {
  const std::string lower_text = ascii_lower(line);
  const std::string_view lower = lower_text;
  const auto is_name = [](char c) { return support::is_ascii_alnum(c) || c == '_' || c == ':'; };
  // What `name` holds as the statements read so far leave it: nothing described when they leave
  // it nothing.
  const auto current = [&](const std::string& name) -> Described {
    const auto known = infos_.find(name);
    if (known == infos_.end() || known->second.back().second.gone) {
      return {};
    }
    return known->second.back().second;
  };
  const auto set = [](Described& info, bool program, std::string_view value) {
    if (!value.empty()) {
      (program ? info.program : info.arguments) = value;
    }
  };
  // A start info made by the text after its type's name: the hashtable of -Property or a cast,
  // "::new(...)", "(...)", "-ArgumentList ...", or positional arguments.
  const auto read_made = [&](std::string_view made, Described& info) {
    if (made.starts_with(']')) {
      made.remove_prefix(1);
    }
    if (const std::size_t table = made.find("@{"); table != std::string_view::npos) {
      bool closed = false;
      (void)read_hashtable(
          made, table + 2,
          [&](std::string_view key, std::string_view value) {
            if (support::equals_ignoring_ascii_case(key, "filename")) {
              set(info, true, value);
            } else if (support::equals_ignoring_ascii_case(key, "arguments")) {
              set(info, false, value);
            }
          },
          closed);
      return;
    }
    made = without_blanks_around(made);
    if (made.size() >= 5 && support::equals_ignoring_ascii_case(made.substr(0, 5), "::new")) {
      made.remove_prefix(5);
    }
    made = without_blanks_around(made);
    if (made.starts_with('-')) {
      const std::size_t blank = made.find_first_of(" \t");
      made = blank == std::string_view::npos ? std::string_view() : made.substr(blank);
    }
    std::size_t index = 0;
    for_each_listed(made, [&](std::string_view item) {
      if (index < 2) {
        set(info, index == 0, item);
      }
      ++index;
    });
  };
  constexpr std::string_view kInfoType = "processstartinfo";
  // What a start info given as `value` (at `from` of the line) describes: one made there, or the
  // one a variable holds ("$psi", "$p.StartInfo"); none when it is neither.
  const auto described_by = [&](std::string_view value,
                                std::size_t from) -> std::optional<Described> {
    const std::string_view lowered = lower.substr(from, value.size());
    if (const std::size_t type = lowered.find(kInfoType); type != std::string_view::npos) {
      Described info;
      read_made(value.substr(type + kInfoType.size()), info);
      return info;
    }
    std::string_view variable = lowered;
    if (variable.ends_with(".startinfo")) {
      variable.remove_suffix(10);
    }
    if (variable.size() < 2 || variable.front() != '$' ||
        !std::all_of(variable.begin() + 1, variable.end(), is_name)) {
      return std::nullopt;
    }
    Described info = current(std::string(variable));
    info.process = false;
    return info;
  };
  PowerShellQuotes quotes;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (quotes.in_string(line, at) || line[at] != '$') {
      continue;
    }
    // The variable: "$psi", "${psi}".
    std::size_t end = at + 1;
    if (end < line.size() && line[end] == '{') {
      end = std::min(line.find('}', end), line.size() - 1) + 1;
    } else {
      while (end < line.size() && is_name(line[end])) {
        ++end;
      }
    }
    if (end == at + 1) {
      continue;
    }
    const std::string name(lower.substr(at, end - at));
    // A member of it that is set: FileName or Arguments, its own or its StartInfo's, or its
    // StartInfo whole.
    std::size_t member = end;
    const auto member_is = [&](std::string_view text) {
      return lower.substr(member).starts_with(text) &&
             (member + text.size() == line.size() || !is_name(line[member + text.size()]));
    };
    bool through_process = false;
    if (lower.substr(member).starts_with(".startinfo.")) {
      member += 10;
      through_process = true;
    }
    std::optional<bool> field;  // true: FileName, false: Arguments
    bool whole_info = false;
    for (const auto& [text, program] :
         {std::pair<std::string_view, bool>{".filename", true}, {".arguments", false}}) {
      if (member_is(text)) {
        field = program;
        member += text.size();
        break;
      }
    }
    if (!field) {
      member = end;
      if (member_is(".startinfo")) {
        whole_info = true;
        member += 10;
      }
    }
    const std::size_t equals = lower.find_first_not_of(" \t", member);
    if (equals == std::string_view::npos || line[equals] != '=' ||
        lower.substr(equals + 1).starts_with('=')) {
      at = end - 1;
      continue;
    }
    const std::size_t from = equals + 1;
    const std::size_t stop = statement_end(line, from);
    const std::string_view value = without_blanks_around(line.substr(from, stop - from));
    const std::size_t value_at =
        value.empty() ? from : static_cast<std::size_t>(value.data() - line.data());
    const std::string_view lowered = lower.substr(value_at, value.size());
    // The statement is read once: the next variable is looked for after it.
    at = stop - 1;
    if (field) {
      Described info = current(name);
      set(info, *field, value);
      info.process = info.process || through_process;
      infos_[name].emplace_back(stop, info);
      continue;
    }
    if (whole_info) {
      Described info = described_by(value, value_at).value_or(Described{});
      info.process = true;
      infos_[name].emplace_back(stop, info);
      continue;
    }
    // A typed variable: "[Diagnostics.ProcessStartInfo]$psi = @{...}".
    const std::size_t variable_at = end - name.size();
    bool typed_info = false;
    // Looked for no farther back than a type's name goes, so that a line of "]$x = " reads each
    // byte a bounded number of times; "[Diagnostics.ProcessStartInfo] $psi" is typed too.
    std::size_t cast_end = variable_at;
    while (cast_end > 0 && variable_at - cast_end < kMaxTypeName &&
           (line[cast_end - 1] == ' ' || line[cast_end - 1] == '\t')) {
      --cast_end;
    }
    if (cast_end > 0 && line[cast_end - 1] == ']') {
      const std::size_t reach = std::min<std::size_t>(cast_end, kMaxTypeName);
      const std::string_view cast = lower.substr(cast_end - reach, reach);
      const std::size_t open = cast.rfind('[');
      typed_info = open != std::string_view::npos &&
                   cast.substr(open).find(kInfoType) != std::string_view::npos;
    }
    if (typed_info || lowered.find(kInfoType) != std::string_view::npos) {
      // Made here: whatever the line said of the variable before is replaced.
      Described info;
      const std::size_t type = lowered.find(kInfoType);
      read_made(type == std::string_view::npos ? value : value.substr(type + kInfoType.size()),
                info);
      infos_[name].emplace_back(stop, info);
      continue;
    }
    if (makes_process(lowered)) {
      Described info;
      info.process = true;
      if (const std::size_t table = value.find("@{"); table != std::string_view::npos) {
        bool closed = false;
        (void)read_hashtable(
            value, table + 2,
            [&](std::string_view key, std::string_view given) {
              if (support::equals_ignoring_ascii_case(key, "startinfo")) {
                info = described_by(given, static_cast<std::size_t>(given.data() - line.data()))
                           .value_or(Described{});
                info.process = true;
              }
            },
            closed);
      }
      infos_[name].emplace_back(stop, info);
      continue;
    }
    if (const auto known = infos_.find(name); known != infos_.end()) {
      // Another value: "$psi = $other", "$psi = $null".
      Described gone;
      gone.gone = true;
      Described info = described_by(value, value_at).value_or(gone);
      known->second.emplace_back(stop, info);
    } else if (auto info = described_by(value, value_at);
               info && (info->program || info->arguments)) {
      infos_[name].emplace_back(stop, *info);
    }
  }
}

std::optional<std::string> StartInfos::written(std::string_view value) {
  return is_written_out(value) ? std::optional(written_text(value)) : std::nullopt;
}

const StartInfos::Described* StartInfos::find(std::string_view variable, std::size_t at) const {
  const auto known = infos_.find(ascii_lower(variable));
  if (known == infos_.end()) {
    return nullptr;
  }
  const auto& held = known->second;
  const auto after = std::partition_point(held.begin(), held.end(),
                                          [&](const auto& entry) { return entry.first <= at; });
  if (after == held.begin() || std::prev(after)->second.gone) {
    return nullptr;
  }
  return &std::prev(after)->second;
}

void for_each_dotnet_twin(std::string_view line,
                          const std::function<bool(std::string_view, std::string_view)>& each) {
  const auto ends_object = [](char c) {
    return support::is_ascii_alnum(c) || c == '_' || c == ')' || c == ']' || c == '}';
  };
  PowerShellQuotes quotes;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (quotes.in_string(line, at) || line[at] != '(') {
      continue;
    }
    for (const DotNetTwin& twin : kDotNetTwins) {
      const std::size_t name = at - std::min(at, twin.call.size());
      if (name == 0 ||
          !support::equals_ignoring_ascii_case(line.substr(name, at - name), twin.call) ||
          !ends_object(line[name - 1])) {
        continue;
      }
      const std::size_t begin = statement_start(line, name, kCallReach - (at - name));
      std::size_t end = at + 1;
      for (int depth = 1; end < line.size() && end - at < kCallReach && depth > 0; ++end) {
        depth += line[end] == '(' ? 1 : line[end] == ')' ? -1 : 0;
      }
      if (!each(twin.reason, line.substr(begin, end - begin))) {
        return;
      }
      break;
    }
  }
}

}  // namespace agent_policy::classify
