// A line's statements read in the order the shell runs them, as the commands of a typed line and
// of every line a launcher runs are judged (LineReading). Internal to the policy engine; each
// reading reads its line once, in time linear in it, and is not safe to share between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_policy/shell.hpp"
#include "launch.hpp"
#include "scanners.hpp"
#include "statements.hpp"
#include "values.hpp"

namespace agent_policy::classify {

// One reading of a line's statements, in the order the shell runs them, for the line and for every
// line a launcher runs: each command is read with the splats, start infos, process objects and
// aliases that the statements before it leave, where it stands, or, in a block that runs later or
// again, with every value the line gives them. The line and its splitting must outlive it.
class LineReading {
 public:
  LineReading(std::string_view line, const shell::TypedCommands& split)
      : values_(line, split), splats_(values_), starts_(values_) {
    values_.release();
  }
  LineReading(const LineReading&) = delete;
  LineReading& operator=(const LineReading&) = delete;

  // What a command stands for, when it is not its own words: the command a splat of a hashtable
  // the line writes out gives, or the program and arguments of a start info that it starts.
  struct Given {
    std::vector<std::string> words;
    bool built = false;
    bool unreadable = false;  // what it runs cannot be read from the line
    // The words as the owner is shown them: a process object's start is read as .NET's start of
    // its program, and shown as the line calls it ("$p.Start cmd.exe /c del x").
    std::vector<std::string> shown;
  };

  // What command `i` of `split`, whose words as typed the statement reader gives as `typed`,
  // stands for: one for each value it may be given; none when it is its own words.
  std::vector<Given> given(const shell::TypedCommands& split, std::size_t i,
                           std::span<const std::string> typed);

  // One statement of the line as it runs: the command `words` (its own or those it stands for),
  // what it reads, `built` when an argument built while the line runs follows them, and `shown`
  // the words the owner is shown when the line does not write the command out as such (none: as
  // written).
  struct Run {
    std::span<const std::string> words;
    Input input;
    bool built = false;
    bool unreadable = false;  // what it runs cannot be read from the line
    std::optional<std::span<const std::string>> shown;
  };

  // Reads the commands of `split`, the splitting of the line, in order, each as its statement runs
  // it, once for each value it may be given: calls `each(i, run)` for command i until `each`
  // answers false. The words the rules are
  // given are those of `split.commands` (the words as the top level splits them, backslashes
  // read) when it holds them, else the words as typed; splats and start infos are read from the
  // words as typed.
  template <typename Each>
  void read(const shell::TypedCommands& split, Each each) {
    const bool typed_only = split.commands.empty();
    const std::size_t count = typed_only ? split.typed.size() : split.commands.size();
    std::size_t next_input = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // Of several redirections of the input, the last gives it.
      std::optional<std::string_view> written;
      for (; next_input < split.inputs.size() && split.inputs[next_input].command <= i;
           ++next_input) {
        if (split.inputs[next_input].command == i) {
          written = split.inputs[next_input].text;
        }
      }
      const std::vector<std::string>& words = typed_only ? split.typed[i] : split.commands[i];
      const Statement statement(words, split.quoted[i]);
      const Statement typed(split.typed.empty() ? words : split.typed[i], split.quoted[i]);
      const std::vector<Given> stands_for = given(split, i, typed.command());
      Run run{statement.command(), Input{split.fed[i], written}, split.built[i], false,
              std::nullopt};
      if (stands_for.empty() && !each(i, run)) {
        return;
      }
      for (const Given& value : stands_for) {
        run.words = value.words;
        run.built = value.built;
        run.unreadable = value.unreadable;
        run.shown = value.shown.empty() ? value.words : value.shown;
        if (!each(i, run)) {
          return;
        }
      }
    }
  }

  Aliases& aliases() { return aliases_; }
  [[nodiscard]] bool points_into_line() const { return !splats_.empty() || !starts_.empty(); }

 private:
  static Given unreadable() {
    Given given;
    given.unreadable = true;
    return given;
  }

  // What `command` starts when it starts a start info that the line describes: .NET's
  // "[Diagnostics.Process]::Start($psi)", or "$p.Start()" of a process object, each perhaps with
  // a member of its result called after it ("...::Start($psi).WaitForExit()"): one for each value
  // it may be given, where it stands (`at`) or, in a block that runs later or again (`later`),
  // anywhere. A start info whose verb is RunAs takes administrator rights as Start-Process -Verb
  // RunAs does.
  std::vector<Given> started(std::span<const std::string> command, std::size_t at, bool later);

  LineValues values_;
  SplatTables splats_;
  StartInfos starts_;
  Aliases aliases_;
  std::size_t starts_read_ = 0;
};

}  // namespace agent_policy::classify
