#include "scanners.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_map>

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

// How many splats of a line are read as the parameters they stand for: each copies its table,
// which may be most of the line.
constexpr std::size_t kMaxSplatExpansions = 16;

// How far around "[scriptblock]::Create(" its argument and what runs it are looked for.
constexpr std::size_t kBlockReach = 256;

// The commands that run a script block they are given, now or later: Invoke-Command, the jobs,
// the event subscriptions' -Action, ForEach-Object's and Where-Object's blocks, a module's body and
// the block Measure-Command times.
constexpr std::array<std::string_view, 16> kBlockRunners{"invoke-command",
                                                         "icm",
                                                         "start-job",
                                                         "sajb",
                                                         "start-threadjob",
                                                         "register-objectevent",
                                                         "register-engineevent",
                                                         "register-wmievent",
                                                         "register-cimindicationevent",
                                                         "foreach-object",
                                                         "%",
                                                         "where-object",
                                                         "?",
                                                         "new-module",
                                                         "nmo",
                                                         "measure-command"};

// Where what runs the block before `at` begins: a "&" or "." before its parentheses, or the first
// word of the statement when that is one of kBlockRunners; `at` itself when it is farther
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
  if (!one_of(lower.substr(word, word_end - word), kBlockRunners)) {
    return std::nullopt;
  }
  return word;
}

// The end of a run that variable_block_run finds farther from what runs it than is looked: the
// block is taken as run.
constexpr std::size_t kRunPastReach = std::string_view::npos - 1;

// Where the first run of a block held in a variable from `from` on ends: "& $sb", ". $sb",
// "$sb.Invoke()", "$sb.InvokeWithContext(...)", or one of kBlockRunners given a variable
// ("-ScriptBlock $sb", "-Action $sb"); or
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
      for (const std::string_view invoke :
           {".invoke(", ".invokereturnasis(", ".invokewithcontext("}) {
        if (lower.substr(at).starts_with(invoke)) {
          // Through its closing parenthesis, as far as the block's reach goes.
          std::size_t end = at + invoke.size();
          for (int depth = 1; end < line.size() && end - at < kBlockReach && depth > 0; ++end) {
            depth += line[end] == '(' ? 1 : line[end] == ')' ? -1 : 0;
          }
          return end;
        }
      }
    }
    if (!word_start) {
      continue;
    }
    const std::size_t end = word_end(at);
    if (!one_of(lower.substr(at, end - at), kBlockRunners)) {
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

namespace {

// The text after an optional cast of a value ("[ordered]@{...}"): the cast's name is read no
// farther than a type's name goes.
std::string_view without_cast(std::string_view value) {
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close != std::string_view::npos && close < 64) {
      return without_blanks_around(value.substr(close + 1));
    }
  }
  return value;
}

// The variable that `value` is as a whole ("$p", "${p}"), keyed as LineValues keys them; none
// when it is anything else.
std::optional<std::string> variable_of(std::string_view value) {
  if (value.size() < 2 || value.front() != '$') {
    return std::nullopt;
  }
  const std::string_view name = value.starts_with("${") && value.ends_with('}')
                                    ? value.substr(2, value.size() - 3)
                                    : value.substr(1);
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return support::is_ascii_alnum(c) || c == '_' || c == ':';
      })) {
    return std::nullopt;
  }
  return variable_key(value);
}

// How many parentheses around a value are read through.
constexpr std::size_t kMaxParentheses = 8;

// `value` without the parentheses around it whole: "($psi)", "(New-Object ...)"; none when they
// are more than are read.
std::optional<std::string_view> without_parentheses(std::string_view value) {
  value = without_blanks_around(value);
  for (std::size_t layer = 0; value.size() >= 2 && value.front() == '(' && value.back() == ')';
       ++layer) {
    if (layer == kMaxParentheses) {
      return std::nullopt;
    }
    PowerShellQuotes quotes;
    std::size_t depth = 0;
    std::size_t at = 0;
    for (; at < value.size(); ++at) {
      if (quotes.in_string(value, at)) {
        continue;
      }
      depth += value[at] == '(' ? 1 : 0;
      if (value[at] == ')' && --depth == 0) {
        break;
      }
    }
    if (at + 1 != value.size()) {
      break;
    }
    value = without_blanks_around(value.substr(1, value.size() - 2));
  }
  return value;
}

// The elements of `value` when it is an array ("$a, $b", "@($a, $b)", "[T]::new(...), ..."); none
// for a single value, and for a command, whose commas give one argument its elements
// ("New-Object T -ArgumentList 'a', 'b'").
std::optional<std::vector<std::string_view>> elements_of(std::string_view value) {
  if (value.empty() || support::is_ascii_alnum(value.front())) {
    return std::nullopt;
  }
  std::vector<std::string_view> elements;
  for_each_listed(value, [&](std::string_view element) { elements.push_back(element); });
  if (elements.size() < 2 && !value.starts_with("@(")) {
    return std::nullopt;
  }
  return elements;
}

}  // namespace

SplatTables::SplatTables(const LineValues& values) : values_(values) {
  const auto held_at = [&](const Assignment& a) {
    const Holdings::Held* held = holdings_.at(a.name, a.at);
    return held != nullptr ? holdings_.resolved(*held) : Holdings::Held{};
  };
  const auto set = [&](Holdings::Id table, std::size_t at, std::size_t stop, std::string_view key,
                       std::string_view value) {
    nodes_.push_back({state_at(tables_[table], at), key, value});
    tables_[table].emplace_back(stop, static_cast<std::uint32_t>(nodes_.size() - 1));
  };
  // A table written out, "@{ key = value; ... }", as a chain from `node`; none when it is no such
  // table or is not closed.
  const auto literal = [&](std::string_view value,
                           std::uint32_t node) -> std::optional<std::uint32_t> {
    value = without_cast(value);
    if (!value.starts_with("@{")) {
      return std::nullopt;
    }
    bool closed = false;
    (void)read_hashtable(
        value, 2,
        [&](std::string_view key, std::string_view entry) {
          nodes_.push_back({node, key, entry});
          node = static_cast<std::uint32_t>(nodes_.size() - 1);
        },
        closed);
    return closed ? std::optional(node) : std::nullopt;
  };
  const auto new_table = [&](std::size_t stop, std::uint32_t node) {
    tables_.push_back({{stop, node}});
    return static_cast<Holdings::Id>(tables_.size() - 1);
  };
  // The keys that blocks that run later or again set, by the variable they set them through: they
  // may come on top of any value of any table it refers to anywhere on the line.
  struct LaterChange {
    std::string_view name;
    std::string_view key;
    std::string_view value;
  };
  std::vector<LaterChange> later_changes;
  for (const Assignment& a : values.assignments()) {
    if (!a.member.empty() || a.change == Change::Add) {
      // A key set or added: "$p.ArgumentList = ...", "$p['FilePath'] = ...", "$p.Add(k, v)".
      const std::string_view key = a.change == Change::Add ? a.key : a.member;
      if (key.empty() || key.find('.') != std::string_view::npos ||
          (a.change == Change::Add && !a.member.empty())) {
        continue;
      }
      for (const Holdings::Id table : held_at(a).ids) {
        set(table, a.at, a.stop, key, a.value);
      }
      if (a.later) {
        later_changes.push_back({a.name, key, a.value});
      }
      continue;
    }
    if (a.change == Change::Append) {
      // "$p += @{ ... }" adds the table's keys; to nothing, it is the table.
      if (a.later) {
        bool closed = false;
        (void)read_hashtable(
            without_cast(a.value), 2,
            [&](std::string_view key, std::string_view entry) {
              later_changes.push_back({a.name, key, entry});
            },
            closed);
      }
      const Holdings::Held held = held_at(a);
      if (held.ids.empty()) {
        if (const auto node = literal(a.value, kEmpty)) {
          holdings_.hold(a.name, a.stop, {{new_table(a.stop, *node)}, {}, false});
        }
        continue;
      }
      for (const Holdings::Id table : held.ids) {
        if (const auto node = literal(a.value, state_at(tables_[table], a.at))) {
          tables_[table].emplace_back(a.stop, *node);
        }
      }
      continue;
    }
    Holdings::Held held;
    held.unread = a.unread;
    const std::string_view inner = without_parentheses(a.value).value_or(a.value);
    // A table added to another makes a new one with the keys of both: "$h = $h + @{ ... }".
    const std::size_t plus = inner.starts_with('$') ? inner.find('+') : std::string_view::npos;
    const std::optional<std::string> added =
        plus == std::string_view::npos ? std::nullopt
                                       : variable_of(without_blanks_around(inner.substr(0, plus)));
    if (a.unread) {
    } else if (const auto node = literal(a.value, kEmpty)) {
      held.ids.push_back(new_table(a.stop, *node));
    } else if (const auto other = variable_of(inner)) {
      // The same table: a change through either is a change of both.
      if (a.later) {
        held.every.push_back(*other);
      } else if (const Holdings::Held* of = holdings_.at(*other, a.at)) {
        held = *of;
      }
    } else if (added) {
      const std::string_view table = without_blanks_around(inner.substr(plus + 1));
      if (const Holdings::Held* of = holdings_.at(*added, a.at)) {
        for (const Holdings::Id id : holdings_.resolved(*of).ids) {
          if (const auto node = literal(table, state_at(tables_[id], a.at))) {
            held.ids.push_back(new_table(a.stop, *node));
          }
        }
      }
    } else if (const std::string_view value = without_blanks_around(a.value);
               value.size() > 8 &&
               support::equals_ignoring_ascii_case(value.substr(value.size() - 8), ".clone()")) {
      // A copy as it stands: "$q = $p.Clone()".
      if (const auto cloned = variable_of(value.substr(0, value.size() - 8))) {
        if (const Holdings::Held* of = holdings_.at(*cloned, a.at)) {
          for (const Holdings::Id table : holdings_.resolved(*of).ids) {
            held.ids.push_back(new_table(a.stop, state_at(tables_[table], a.at)));
          }
        }
      }
    } else if (const auto elements = elements_of(value)) {
      // An array, splatted as positional arguments: "$a = 'cmd.exe', '/c del x'".
      std::uint32_t node = kEmpty;
      for (const std::string_view element : *elements) {
        nodes_.push_back({node, {}, element});
        node = static_cast<std::uint32_t>(nodes_.size() - 1);
      }
      held.ids.push_back(new_table(a.stop, node));
    }
    holdings_.hold(a.name, a.stop, std::move(held));
  }
  for (const LaterChange& change : later_changes) {
    const Holdings::Held held = holdings_.every(change.name);
    for (const Holdings::Id table : held.ids) {
      Changes& changes = later_changes_[table];
      changes.unread = changes.unread || held.unread;
      if (changes.keys.size() == kMaxLaterChanges) {
        changes.unread = true;
      } else {
        changes.keys.emplace_back(change.key, change.value);
      }
    }
  }
}

std::uint32_t SplatTables::state_at(const Table& table, std::size_t at) const {
  const auto after = std::partition_point(table.begin(), table.end(),
                                          [&](const auto& state) { return state.first <= at; });
  return after == table.begin() ? table.front().second : std::prev(after)->second;
}

std::string SplatTables::parameters(std::uint32_t node) const {
  // A key set again is given once, with its last value, where it was first set: the same keys
  // with the same values read the same whichever order the line set them in.
  std::vector<std::uint32_t> chain;
  for (; node != kEmpty; node = nodes_[node].parent) {
    chain.push_back(node);
  }
  std::vector<std::uint32_t> entries;
  std::unordered_map<std::string, std::size_t> places;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::string_view key = nodes_[*it].key;
    if (key.empty()) {
      entries.push_back(*it);
    } else if (const auto [place, added] = places.try_emplace(ascii_lower(key), entries.size());
               added) {
      entries.push_back(*it);
    } else {
      entries[place->second] = *it;
    }
  }
  std::string text;
  for (const std::uint32_t entry_node : entries) {
    const Node& entry = nodes_[entry_node];
    if (!text.empty()) {
      text.push_back(' ');
    }
    if (!entry.key.empty()) {
      text.append("-").append(entry.key).append(" ");
    }
    text.append(entry.value);
  }
  return text;
}

std::optional<SplatTables::Expansion> SplatTables::expanded(std::span<const std::string> words,
                                                            std::size_t at, bool later) {
  if (tables_.empty() || words.empty()) {
    return std::nullopt;
  }
  const Invocation command(words);
  if (!one_of(command.windows_name,
              {"start-process", "saps", "start", "invoke-expression", "iex"})) {
    return std::nullopt;
  }
  // The tables a splat word stands for: where the command stands, or every one in a block that
  // runs later or again.
  const auto tables_of = [&](std::string_view word) -> std::optional<Holdings::Held> {
    if (word.size() < 2 || word.front() != '@' || word[1] == '{' || word[1] == '(') {
      return std::nullopt;
    }
    const std::optional<std::string> name = variable_of("$" + std::string(word.substr(1)));
    if (!name) {
      return std::nullopt;
    }
    const std::string key =
        one_of(*name, {"$args", "$psboundparameters"}) ? values_.automatic(*name, at) : *name;
    Holdings::Held held;
    if (later) {
      held = holdings_.every(key);
    } else if (const Holdings::Held* in_force = holdings_.at(key, at)) {
      held = holdings_.resolved(*in_force);
    }
    if (held.ids.empty() && !held.unread) {
      return std::nullopt;
    }
    return held;
  };
  std::optional<Holdings::Held> held;
  auto splat = words.begin();
  for (; splat != words.end() && !(held = tables_of(*splat)); ++splat) {
  }
  if (!held) {
    return std::nullopt;
  }
  Expansion expansion;
  // Each value once, no more than are read.
  std::vector<std::uint32_t> states;
  const std::size_t room = kMaxSplatExpansions - expansions_;
  const auto add_state = [&](std::uint32_t node) {
    if (std::find(states.begin(), states.end(), node) == states.end()) {
      states.push_back(node);
    }
    return states.size() <= room;
  };
  bool read = !held->unread;
  // A value of the table, and with it each that the changes of blocks that run later may make of
  // it: each change alone, and all of them in the order of the line.
  const auto add_value = [&](Holdings::Id table, std::uint32_t state) {
    read = read && add_state(state);
    const auto changes = later_changes_.find(table);
    if (changes == later_changes_.end()) {
      return;
    }
    read = read && !changes->second.unread;
    std::uint32_t all = state;
    for (auto change = changes->second.keys.begin();
         read && change != changes->second.keys.end(); ++change) {
      nodes_.push_back({state, change->first, change->second});
      read = add_state(static_cast<std::uint32_t>(nodes_.size() - 1));
      if (all != state) {
        nodes_.push_back({all, change->first, change->second});
        read = read && add_state(static_cast<std::uint32_t>(nodes_.size() - 1));
      }
      all = static_cast<std::uint32_t>(nodes_.size() - 1);
    }
  };
  for (auto table = held->ids.begin(); read && table != held->ids.end(); ++table) {
    if (!later) {
      add_value(*table, state_at(tables_[*table], at));
      continue;
    }
    for (auto state = tables_[*table].begin(); read && state != tables_[*table].end(); ++state) {
      add_value(*table, state->second);
    }
  }
  if (!read) {
    expansion.unreadable = true;
    expansions_ = kMaxSplatExpansions;
    return expansion;
  }
  for (const std::uint32_t state : states) {
    std::string text;
    for (auto word = words.begin(); word != words.end(); ++word) {
      if (word == splat) {
        text.append(text.empty() ? "" : " ").append(parameters(state));
        continue;
      }
      append_word(text, *word, Quoting::Blanks);
    }
    expansion.texts.push_back(std::move(text));
    ++expansions_;
  }
  return expansion;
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

constexpr std::string_view kInfoType = "processstartinfo";

// What `value` (lower case) makes, when it makes a start info or a process object: whichever of
// their types it names first ("New-Object System.Diagnostics.Process -Property @{ StartInfo =
// (New-Object ...ProcessStartInfo ...) }" makes a process). A process that
// [Diagnostics.Process]::Start gives back is started already, so a process is made only by
// New-Object, "::new(" or a cast of a hashtable ("[Diagnostics.Process]@{ StartInfo = ... }").
enum class Made { Nothing, Info, Process };
Made made_by(std::string_view value) {
  constexpr std::string_view kProcessType = "diagnostics.process";
  std::size_t process = std::string_view::npos;
  bool cast = false;
  for (std::size_t at = value.find(kProcessType); at != std::string_view::npos;
       at = value.find(kProcessType, at + 1)) {
    const std::size_t end = at + kProcessType.size();
    if (end == value.size() || !(support::is_ascii_alnum(value[end]) || value[end] == '_')) {
      process = at;
      cast = end < value.size() && value[end] == ']' &&
             without_blanks_around(value.substr(end + 1)).starts_with("@{");
      break;
    }
  }
  if (process != std::string_view::npos && !cast &&
      value.find("new-object") == std::string_view::npos &&
      value.find("::new(") == std::string_view::npos) {
    process = std::string_view::npos;
  }
  const std::size_t info = value.find(kInfoType);
  if (info == std::string_view::npos && process == std::string_view::npos) {
    return Made::Nothing;
  }
  return info < process ? Made::Info : Made::Process;
}

}  // namespace

StartInfos::StartInfos(const LineValues& values) {
  using Held = Holdings::Held;
  const auto new_object = [&](bool process) {
    objects_.push_back({process, {}, {}, {}, false, {}, {}, false});
    return static_cast<Holdings::Id>(objects_.size() - 1);
  };
  // The state of start info `id` where `at` stands.
  const auto state_at = [&](Holdings::Id id, std::size_t at) -> Described {
    const auto& states = objects_[id].states;
    const auto after = std::partition_point(states.begin(), states.end(),
                                            [&](const auto& state) { return state.first <= at; });
    return after == states.begin() ? Described{} : std::prev(after)->second;
  };
  const auto infos_at = [&](Holdings::Id process, std::size_t at) -> Held {
    const auto& infos = objects_[process].infos;
    const auto after = std::partition_point(infos.begin(), infos.end(),
                                            [&](const auto& info) { return info.first <= at; });
    return after == infos.begin() ? Held{} : holdings_.resolved(std::prev(after)->second);
  };
  const auto set = &StartInfos::set;
  // A start info made by the text after its type's name: the hashtable of -Property or a cast,
  // "::new(...)", "(...)", "-ArgumentList ...", or positional arguments.
  const auto read_made = [&](std::string_view made) {
    Described info;
    if (made.starts_with(']')) {
      made.remove_prefix(1);
    }
    if (const std::size_t table = made.find("@{"); table != std::string_view::npos) {
      bool closed = false;
      (void)read_hashtable(
          made, table + 2,
          [&](std::string_view key, std::string_view value) { set(info, key, value); }, closed);
      return info;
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
        set(info, index == 0 ? "filename" : "arguments", item);
      }
      ++index;
    });
    return info;
  };
  const auto new_info = [&](const Described& state, std::size_t stop) {
    const Holdings::Id id = new_object(false);
    objects_[id].add_state(stop, state);
    return id;
  };
  // What a start info given as `value` refers to: one made there, the one a variable holds
  // ("$psi"), or a process's ("$p.StartInfo"); none when it is none of these.
  const auto described_by = [&](std::string_view given,
                                const Assignment& a) -> std::optional<Held> {
    const std::optional<std::string_view> value = without_parentheses(given);
    if (!value) {
      return Held{{}, {}, true};
    }
    const std::string lowered = ascii_lower(*value);
    if (const std::size_t type = lowered.find(kInfoType); type != std::string_view::npos) {
      return Held{{new_info(read_made(value->substr(type + kInfoType.size())), a.stop)}, {}, false};
    }
    std::string_view variable = *value;
    const bool of_process = lowered.ends_with(".startinfo");
    if (of_process) {
      variable.remove_suffix(10);
    }
    const std::optional<std::string> name = variable_of(variable);
    if (!name) {
      return std::nullopt;
    }
    if (a.later && !of_process) {
      return Held{{}, {*name}, false};
    }
    const Held* held = holdings_.at(*name, a.at);
    if (held == nullptr || !of_process) {
      return held != nullptr ? *held : Held{};
    }
    Held infos;
    for (const Holdings::Id id : holdings_.resolved(*held).ids) {
      if (objects_[id].process) {
        const Held of = infos_at(id, a.at);
        Holdings::add(infos, of);
      }
    }
    return infos;
  };
  const auto new_process = [&](Held info, std::size_t stop) {
    const Holdings::Id id = new_object(true);
    objects_[id].add_info(stop, std::move(info));
    return id;
  };
  // The objects that `a`'s variable holds where it stands, and which of them are processes; it is
  // given a new one of the kind wanted when it holds none.
  const auto targets = [&](const Assignment& a, bool process) {
    const Held* held = holdings_.at(a.name, a.at);
    Held resolved = held != nullptr ? holdings_.resolved(*held) : Held{};
    std::erase_if(resolved.ids, [&](Holdings::Id id) { return objects_[id].process != process; });
    if (resolved.ids.empty()) {
      const Holdings::Id made =
          process ? new_process({{new_info({}, a.at)}, {}, false}, a.at) : new_info({}, a.at);
      resolved.ids.push_back(made);
      holdings_.hold(a.name, a.at, {{made}, {}, false});
    }
    return resolved.ids;
  };
  // The fields that blocks that run later or again set, through a start info or a process: they
  // may come on top of any value of any start info the variable refers to anywhere on the line.
  struct LaterChange {
    const Assignment* assignment;
    std::string_view field;
    bool through_process;
  };
  std::vector<LaterChange> later_changes;
  for (const Assignment& a : values.assignments()) {
    if (a.change == Change::Add) {
      // A list given one more: "$list.Add($psi)".
      if (a.member.empty() && a.key.empty() && !a.unread) {
        if (const auto of = described_by(a.value, a);
            of && (!of->ids.empty() || !of->every.empty())) {
          Held held;
          if (const Held* before = holdings_.at(a.name, a.at)) {
            held = *before;
          }
          Holdings::add(held, *of);
          holdings_.hold(a.name, a.stop, std::move(held));
        }
      }
      continue;
    }
    if (!a.member.empty()) {
      std::string_view field = a.member;
      const bool through_process =
          field.size() > 10 && field[9] == '.' &&
          support::equals_ignoring_ascii_case(field.substr(0, 9), "startinfo");
      if (through_process) {
        field.remove_prefix(10);
      }
      if (support::equals_ignoring_ascii_case(field, "startinfo")) {
        // A process given its start info whole: "$p.StartInfo = $psi".
        const Held info = described_by(a.value, a).value_or(Held{});
        for (const Holdings::Id process : targets(a, true)) {
          objects_[process].add_info(a.stop, info);
        }
        continue;
      }
      if (!one_of(ascii_lower(field), {"filename", "arguments", "verb"})) {
        continue;
      }
      if (a.later) {
        later_changes.push_back({&a, field, through_process});
      }
      std::vector<Holdings::Id> infos;
      if (through_process) {
        for (const Holdings::Id process : targets(a, true)) {
          const Held of = infos_at(process, a.at);
          infos.insert(infos.end(), of.ids.begin(), of.ids.end());
        }
      } else {
        infos = targets(a, false);
      }
      for (const Holdings::Id info : infos) {
        Described state = state_at(info, a.at);
        set(state, field, a.value);
        objects_[info].add_state(a.stop, state);
      }
      continue;
    }
    const std::optional<std::string_view> inner = without_parentheses(a.value);
    if (!inner || a.unread) {
      holdings_.hold(a.name, a.stop, {{}, {}, true});
      continue;
    }
    const std::string_view value = *inner;
    const std::string lowered = ascii_lower(value);
    Held held;
    if (a.change == Change::Append) {
      if (const Held* before = holdings_.at(a.name, a.at)) {
        held = *before;
      }
    }
    // A typed variable is made as its cast makes it: "[Diagnostics.Process]$p = @{ ... }".
    const Made made = made_by(ascii_lower(a.type).append(lowered));
    if (const auto elements = elements_of(value)) {
      // An array: each of its elements.
      for (const std::string_view element : *elements) {
        if (const auto of = described_by(element, a)) {
          Holdings::add(held, *of);
        }
      }
    } else if (ascii_lower(a.type).find(kInfoType) != std::string::npos || made == Made::Info) {
      // Made here: whatever the line said of the variable before is replaced.
      const std::size_t type = lowered.find(kInfoType);
      Holdings::add(
          held,
          {{new_info(
               read_made(type == std::string::npos ? value : value.substr(type + kInfoType.size())),
               a.stop)},
           {},
           false});
    } else if (a.type_unread) {
      // A cast that reaches farther back than is read may make a start info: one not read.
      held.unread = true;
    } else if (made == Made::Process) {
      Held info{{}, {}, false};
      if (const std::size_t table = value.find("@{"); table != std::string_view::npos) {
        bool closed = false;
        (void)read_hashtable(
            value, table + 2,
            [&](std::string_view key, std::string_view given) {
              if (support::equals_ignoring_ascii_case(key, "startinfo")) {
                info = described_by(given, a).value_or(Held{});
              }
            },
            closed);
      }
      if (info.ids.empty() && info.every.empty()) {
        info.ids.push_back(new_info({}, a.stop));
      }
      Holdings::add(held, {{new_process(std::move(info), a.stop)}, {}, false});
    } else if (const auto of = described_by(value, a)) {
      Holdings::add(held, *of);
    }
    holdings_.hold(a.name, a.stop, std::move(held));
  }
  for (const LaterChange& change : later_changes) {
    const Held held = holdings_.every(change.assignment->name);
    Held infos;
    for (const Holdings::Id id : held.ids) {
      if (objects_[id].process && change.through_process) {
        Holdings::add(infos, holdings_.resolved(objects_[id].every_info));
      } else if (!objects_[id].process && !change.through_process) {
        Holdings::add(infos, {{id}, {}, false});
      }
    }
    for (const Holdings::Id id : infos.ids) {
      Object& info = objects_[id];
      info.later_unread = info.later_unread || held.unread || infos.unread;
      if (info.later_changes.size() == kMaxLaterChanges) {
        info.later_unread = true;
      } else {
        info.later_changes.emplace_back(change.field, change.assignment->value);
      }
    }
  }
}

void StartInfos::Object::add_state(std::size_t stop, const Described& state) {
  states.emplace_back(stop, state);
  if (std::none_of(distinct.begin(), distinct.end(), [&](const Described& d) {
        return d.program == state.program && d.arguments == state.arguments && d.verb == state.verb;
      })) {
    if (distinct.size() == Holdings::kMaxHeld) {
      too_many = true;
    } else {
      distinct.push_back(state);
    }
  }
}

void StartInfos::set(Described& info, std::string_view field, std::string_view value) {
  if (value.empty()) {
    return;
  }
  if (support::equals_ignoring_ascii_case(field, "filename")) {
    info.program = value;
  } else if (support::equals_ignoring_ascii_case(field, "arguments")) {
    info.arguments = value;
  } else if (support::equals_ignoring_ascii_case(field, "verb")) {
    info.verb = value;
  }
}

StartInfos::Text StartInfos::readable(std::string_view value) {
  value = without_blanks_around(value);
  if (is_written_out(value)) {
    return {written_text(value), false};
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    const std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.find('"') == std::string_view::npos && inner.find("$(") == std::string_view::npos) {
      return {std::string(inner), false};
    }
  }
  return {std::string(value), true};
}

StartInfos::Found StartInfos::find(std::string_view variable, std::size_t at, bool later) const {
  Found found;
  const std::optional<std::string> name =
      variable == kStartedInline ? std::optional<std::string>(variable) : variable_of(variable);
  if (!name) {
    return found;
  }
  Holdings::Held held;
  if (later) {
    held = holdings_.every(*name);
  } else if (const Holdings::Held* in_force = holdings_.at(*name, at)) {
    held = holdings_.resolved(*in_force);
  }
  found.unread = held.unread;
  // Every value, each once and no more than are read; of every value, one that names no program
  // cannot be started, while another may: it counts only when none names one.
  std::optional<Described> without_program;
  const auto add = [&](Described value, bool process) {
    value.process = process;
    if (later && !value.program) {
      without_program = without_program.value_or(value);
      return;
    }
    if (std::none_of(found.values.begin(), found.values.end(), [&](const Described& d) {
          return d.program == value.program && d.arguments == value.arguments &&
                 d.verb == value.verb && d.process == value.process;
        })) {
      found.values.push_back(value);
    }
    found.unread = found.unread || found.values.size() > Holdings::kMaxHeld;
  };
  // A state of start info `object`, and with it each that the changes of blocks that run later
  // may make of it: each change alone, and all of them in the order of the line.
  const auto add_value = [&](const Object& object, const Described& state, bool process) {
    add(state, process);
    found.unread = found.unread || object.later_unread;
    Described all = state;
    for (auto change = object.later_changes.begin();
         !found.unread && change != object.later_changes.end(); ++change) {
      Described alone = state;
      set(alone, change->first, change->second);
      add(alone, process);
      set(all, change->first, change->second);
      add(all, process);
    }
  };
  // The states of start info `id` that count: the one where `at` stands, or every one.
  const auto add_states = [&](Holdings::Id id, bool process) {
    const Object& object = objects_[id];
    const auto& states = object.states;
    if (later) {
      found.unread = found.unread || object.too_many;
      for (auto state = object.distinct.begin(); !found.unread && state != object.distinct.end();
           ++state) {
        add_value(object, *state, process);
      }
      return;
    }
    const auto after = std::partition_point(states.begin(), states.end(),
                                            [&](const auto& state) { return state.first <= at; });
    add_value(object, after == states.begin() ? Described{} : std::prev(after)->second, process);
  };
  for (auto id = held.ids.begin(); !found.unread && id != held.ids.end(); ++id) {
    const Object& object = objects_[*id];
    if (!object.process) {
      add_states(*id, false);
      continue;
    }
    Holdings::Held infos;
    if (later) {
      infos = holdings_.resolved(object.every_info);
    } else {
      const auto after = std::partition_point(object.infos.begin(), object.infos.end(),
                                              [&](const auto& info) { return info.first <= at; });
      if (after != object.infos.begin()) {
        infos = holdings_.resolved(std::prev(after)->second);
      }
    }
    found.unread = found.unread || infos.unread;
    if (infos.ids.empty()) {
      add({}, true);
    }
    for (auto info = infos.ids.begin(); !found.unread && info != infos.ids.end(); ++info) {
      add_states(*info, true);
    }
  }
  if (without_program && found.values.empty()) {
    found.values.push_back(*without_program);
  }
  return found;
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
