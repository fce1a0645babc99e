#include "statements.hpp"

#include <algorithm>
#include <array>

#include "agent_policy/shell.hpp"
#include "support/text.hpp"
#include "words.hpp"

namespace agent_policy::classify {
namespace {

using support::equals_ignoring_ascii_case;

// The keywords of PowerShell after which it runs a command: "return Remove-Item x".
constexpr std::array<std::string_view, 3> kRunsAfter{"return", "throw", "exit"};

// PowerShell's assignment operators.
constexpr std::array<std::string_view, 7> kAssignments{"=", "+=", "-=", "*=", "/=", "%=", "?\?="};

// Where the assignment operator in `word` begins and ends, when the part before it is a variable
// ("$x=", "$x+=Remove-Item", "$a,$b="); none for a comparison ("$a==$b" is no PowerShell, "-eq"
// no operator here).
std::optional<std::pair<std::size_t, std::size_t>> operator_in(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0 ||
      (equals + 1 < word.size() && word[equals + 1] == '=')) {
    return std::nullopt;
  }
  std::size_t begin = equals;
  if (word.substr(0, equals).ends_with("??")) {
    begin -= 2;
  } else if (std::string_view("+-*/%").find(word[equals - 1]) != std::string_view::npos) {
    --begin;
  }
  return std::pair(begin, equals + 1);
}

// The length of the assignment operator that `word` begins with, 0 for none ("=", "+=",
// "=Remove-Item").
std::size_t leading_operator(std::string_view word) {
  for (const std::string_view op : kAssignments) {
    if (word.starts_with(op) && !word.substr(op.size()).starts_with('=')) {
      return op.size();
    }
  }
  return 0;
}

// A variable, a member or an element of one that can be assigned to: "$x", "${x y}", "$env:X",
// "$psi.FileName", "$a[0]".
bool is_target(std::string_view word) {
  return word.size() >= 2 && word.front() == '$';
}

}  // namespace

bool is_posix_wrapper(std::string_view word) {
  const std::string_view name = shell::basename(word);
  const bool assignment =
      name.find('=') != std::string_view::npos && !name.starts_with('-') && !name.starts_with('=');
  return assignment ||
         one_of(name, {"env", "nice", "time", "exec", "nohup", "xargs", "command", "coproc"});
}

Statement::Statement(std::span<const std::string> words, std::uint16_t quoted) {
  const auto is_string = [&](std::size_t w) {
    return w < shell::kQuotedWords && ((quoted >> w) & 1U) != 0;
  };
  std::size_t i = 0;
  // The first word of the command when it is cut out of word i ("Remove-Item" of
  // "$x=Remove-Item", "[Diagnostics.Process]::Start" of "[void][Diagnostics.Process]::Start").
  std::optional<std::string_view> cut;
  // Whether a PowerShell statement form was read past, after which a string runs nothing.
  bool powershell = false;
  const auto word_at = [&](std::size_t w) -> std::string_view {
    return cut && w == i ? *cut : std::string_view(words[w]);
  };
  // Reads the targets and the operator of an assignment whose first target begins word i as
  // `text`; on success moves i to the value's first word, cut or not.
  const auto read_assignment = [&](std::string_view text) {
    std::size_t w = i;
    while (is_target(text)) {
      // What follows the target in its word.
      std::string_view after;
      if (text.starts_with("${")) {
        // A braced name may hold blanks, and so end in a later word: "${my var} = ...".
        while (text.find('}') == std::string_view::npos) {
          if (++w >= words.size()) {
            return false;
          }
          text = words[w];
        }
        after = text.substr(text.find('}') + 1);
      } else {
        // Looked for only up to the first "=", so that a word of many glued assignments
        // ("$a=$b=...") is read once.
        const auto op = operator_in(text);
        const std::size_t before = op ? op->first : text.size();
        after = text.substr(std::min(text.substr(0, before).find(','), before));
      }
      if (after.empty() && w + 1 < words.size() &&
          (words[w + 1].starts_with(',') || leading_operator(words[w + 1]) != 0)) {
        after = words[++w];
      }
      if (after.starts_with(',')) {
        // Another target: "$a, $b", "$a ,$b", "$a,$b".
        after.remove_prefix(1);
        if (after.empty()) {
          if (++w >= words.size()) {
            return false;
          }
          after = words[w];
        }
        text = shell::without_casts(after);
        continue;
      }
      const std::size_t length = leading_operator(after);
      if (length == 0) {
        return false;
      }
      i = w;
      if (length < after.size()) {
        cut = after.substr(length);
      } else {
        ++i;
        cut.reset();
      }
      return true;
    }
    return false;
  };
  while (i < words.size()) {
    const std::string_view word = word_at(i);
    if (!word.starts_with('$') && !word.starts_with('[')) {
      if (is_posix_wrapper(word) && !(powershell && is_string(i))) {
        ++i;
        cut.reset();
        continue;
      }
      if (!is_string(i) && i + 1 < words.size() &&
          std::any_of(kRunsAfter.begin(), kRunsAfter.end(),
                      [&](std::string_view k) { return equals_ignoring_ascii_case(word, k); })) {
        ++i;
        cut.reset();
        powershell = true;
        continue;
      }
      break;
    }
    const std::string_view bare = shell::without_casts(word);
    if (bare.empty()) {
      // Casts alone: "[void] (...)", "[int] $x = ...".
      if (is_string(i)) {
        break;
      }
      ++i;
      cut.reset();
      powershell = true;
      continue;
    }
    if (bare.starts_with('$')) {
      const std::optional<std::string_view> before = cut;
      const std::size_t from = i;
      if (read_assignment(bare)) {
        powershell = true;
        continue;
      }
      i = from;
      cut = before;
    }
    if (bare.size() != word.size()) {
      cut = bare;  // a cast glued before a type or a variable
      powershell = true;
    }
    break;
  }
  if (i >= words.size() || (powershell && is_string(i))) {
    rest_ = {};
    return;
  }
  if (!cut) {
    rest_ = words.subspan(i);
    return;
  }
  cut_.reserve(words.size() - i);
  cut_.emplace_back(*cut);
  cut_.insert(cut_.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
}

void Aliases::learn(std::span<const std::string> words) {
  static constexpr std::array<std::string_view, 4> kSetters{"set-alias", "sal", "new-alias", "nal"};
  static constexpr std::array<std::string_view, 4> kItemSetters{"set-item", "si", "new-item", "ni"};
  if (words.empty()) {
    return;
  }
  // A POSIX shell's: "alias name=text ...", its options ("-p") and the names it shows passed over.
  if (words.front() == "alias") {
    for (const std::string& word : words.subspan(1)) {
      const std::size_t equals = word.find('=');
      if (!word.starts_with('-') && equals != std::string::npos && equals > 0) {
        posix_.insert_or_assign(word.substr(0, equals), word.substr(equals + 1));
      }
    }
    return;
  }
  const auto named = [&](const auto& names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view setter) {
      return equals_ignoring_ascii_case(words.front(), setter);
    });
  };
  const bool item = named(kItemSetters);
  if (!item && !named(kSetters)) {
    return;
  }
  const Invocation command(words);
  std::optional<std::string_view> name;
  std::optional<std::string_view> value;
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    const std::optional<Parameter> parameter = parameter_at(command, i, Values::Written);
    if (!parameter) {
      if (!name) {
        name = command.args[i];
      } else if (!value) {
        value = command.args[i];
      }
      continue;
    }
    std::optional<std::string_view>* slot = nullptr;
    if (item ? parameter->is("path") || parameter->is("literalpath") || parameter->name == "lp"
             : parameter->is("name")) {
      slot = &name;
    } else if (parameter->is("value")) {
      slot = &value;
    } else if (!one_of(parameter->name,
                       {"description", "option", "scope", "itemtype", "type", "name"})) {
      continue;  // a switch
    }
    const std::string_view given = parameter->take_value(i, command.args.size());
    if (slot != nullptr) {
      *slot = given;
    }
  }
  if (item) {
    // An item of the alias drive: "alias:zap", "Alias:\zap".
    if (!name || name->size() < 6 || !equals_ignoring_ascii_case(name->substr(0, 6), "alias:")) {
      return;
    }
    name->remove_prefix(6);
    if (name->starts_with('\\') || name->starts_with('/')) {
      name->remove_prefix(1);
    }
  }
  if (!name || !value || name->empty() || value->empty()) {
    return;
  }
  // An alias of an alias stands for what that one does.
  const auto known = names_.find(ascii_lower(*value));
  names_.insert_or_assign(ascii_lower(*name),
                          known != names_.end() ? known->second : std::string(*value));
}

std::optional<std::vector<std::string>> Aliases::resolve(std::span<const std::string> words) const {
  if (names_.empty() || words.empty()) {
    return std::nullopt;
  }
  // Dot-sourcing runs the command after it, and resolves its name, as "&" does: ". zap x".
  std::size_t at = 0;
  while (at + 1 < words.size() && words[at] == ".") {
    ++at;
  }
  const auto known = names_.find(ascii_lower(words[at]));
  if (known == names_.end()) {
    return std::nullopt;
  }
  std::vector<std::string> resolved(words.begin(), words.end());
  resolved[at] = known->second;
  return resolved;
}

std::optional<std::string> Aliases::expand(std::span<const std::string> words) const {
  if (posix_.empty() || words.empty()) {
    return std::nullopt;
  }
  const auto known = posix_.find(words.front());
  if (known == posix_.end()) {
    return std::nullopt;
  }
  std::string line = known->second;
  for (const std::string& word : words.subspan(1)) {
    append_word(line, word, Quoting::Blanks);
  }
  return line;
}

}  // namespace agent_policy::classify
