/*
 * Turns one command of a split line into the commands it stands for, as word lists. Splatted
 * variables are tried first; only when there is no expansion does control pass to the search for a
 * .NET process start, which rebuilds a command from the program, arguments and verb recorded in a
 * start info. What cannot be resolved becomes an unreadable entry instead of being dropped. The
 * count of starts read is a member, so the limit is not per call.
 */
#include "line_reading.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace agent_policy::classify {
namespace {

// How many commands of a line are read as the start info they start: each copies its program and
// arguments, which may be most of the line.
constexpr std::size_t kMaxStartsRead = 16;

constexpr std::string_view kProcessStart = "[Diagnostics.Process]::Start";

}  // namespace

std::vector<LineReading::Given> LineReading::given(const shell::TypedCommands& split, std::size_t i,
                                                   std::span<const std::string> typed) {
  const std::size_t at = split.spans[i].first;
  const bool later = values_.later(at);
  std::vector<Given> given;
  // An expansion settles the answer even if it yields no texts: the words are then not looked at
  // as a process start.
  if (const auto expansion = splats_.expanded(typed, at, later)) {
    if (expansion->unreadable) {
      given.push_back(unreadable());
    }
    for (const std::string& text : expansion->texts) {
      if (shell::TypedCommands splatted = shell::typed_words(text); splatted.typed.size() == 1) {
        given.push_back({std::move(splatted.typed[0]), split.built[i], false, {}});
      }
    }
    return given;
  }
  return started(typed, at, later);
}

std::vector<LineReading::Given> LineReading::started(std::span<const std::string> command,
                                                     std::size_t at, bool later) {
  if (command.empty()) {
    return {};
  }
  // True also when no words are left from that index, so a bare start passes as well as one
  // followed by member calls on its result.
  const auto calls_on_result = [&](std::size_t from) {
    return std::all_of(command.begin() + static_cast<std::ptrdiff_t>(from), command.end(),
                       [](const std::string& word) { return word.starts_with('.'); });
  };
  StartInfos::Found found;
  if (command.size() >= 2 && shell::is_process_start(command.front()) &&
      command[1].starts_with('$') && calls_on_result(2)) {
    found = starts_.find(command[1], at, later);
  } else if (command.size() == 1 && shell::is_process_start(command.front())) {
    // A start info made in the call, which is in force where it stands, whatever block holds it.
    found = starts_.find(kStartedInline, at, false);
    if (found.values.empty() && !found.unread) {
      return {};
    }
  } else if (const std::string_view front = command.front();
             front.size() > 7 && front.starts_with('$') && calls_on_result(1) &&
             support::equals_ignoring_ascii_case(front.substr(front.size() - 6), ".start") &&
             front.substr(1, front.size() - 7).find_first_of(".[({") == std::string_view::npos) {
    // For "$p.Start", 8 characters, this looks up "$p". "$a.b.Start" never gets here, because the
    // name between "$" and ".Start" may not hold a dot or an opening bracket.
    found = starts_.find(front.substr(0, front.size() - 6), at, later);
    std::erase_if(found.values, [](const StartInfos::Described& d) { return !d.process; });
  }
  std::vector<Given> given;
  bool asked = false;
  const auto ask = [&] {
    if (!asked) {
      given.push_back(unreadable());
      asked = true;
    }
  };
  if (found.unread) {
    ask();
  }
  for (const StartInfos::Described& info : found.values) {
    // An info without a program does not use up the limit. Once 16 are read, the rest add nothing
    // beyond the single unreadable entry.
    if (!info.program || starts_read_ == kMaxStartsRead) {
      ask();
      continue;
    }
    ++starts_read_;
    // A program chosen by a variable is read as "& $exe" is: as written.
    std::string program = StartInfos::readable(*info.program).text;
    std::optional<StartInfos::Text> arguments;
    if (info.arguments) {
      arguments = StartInfos::readable(*info.arguments);
    }
    Given value{{std::string(kProcessStart), program}, arguments && arguments->built, false, {}};
    if (arguments) {
      value.words.push_back(arguments->text);
    }
    // Copied before the verb can replace the words, so that what is shown keeps the typed first
    // word: "$p.Start a.exe /x -Verb RunAs", while the words become "Start-Process -FilePath a.exe
    // -ArgumentList /x -Verb RunAs".
    value.shown = value.words;
    value.shown.front() = command.front();
    if (info.verb &&
        support::equals_ignoring_ascii_case(StartInfos::readable(*info.verb).text, "runas")) {
      value.words = {"Start-Process", "-FilePath", std::move(program)};
      if (arguments) {
        value.words.insert(value.words.end(), {"-ArgumentList", arguments->text});
      }
      value.words.insert(value.words.end(), {"-Verb", "RunAs"});
      value.shown.insert(value.shown.end(), {"-Verb", "RunAs"});
    }
    given.push_back(std::move(value));
  }
  return given;
}

}  // namespace agent_policy::classify
