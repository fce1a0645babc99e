// What a simple command starts as command lines of its own (the bodies of cmd and PowerShell,
// the text Invoke-Expression runs, what start, Start-Process and forfiles start), and the words
// of a simple command as both these readers and the command classifier's rules take them.
// Internal to the policy engine. Pure functions that never fail; safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_policy/shell.hpp"

namespace agent_policy::classify {

[[nodiscard]] std::string ascii_lower(std::string_view text);

template <std::size_t N>
[[nodiscard]] bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

[[nodiscard]] inline bool one_of(std::string_view text,
                                 std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// The words joined with single blanks.
[[nodiscard]] std::string joined(std::span<const std::string> words);

// One simple command as the rules read it, wrappers skipped.
struct Invocation {
  std::span<const std::string> words;
  std::string_view program;           // the program word's basename, as written
  std::string windows_name;           // the same lower-cased, without ".exe" or ".com"
  std::span<const std::string> args;  // the words after it, as written
  // The same, lower-cased (ASCII): views of the words that are so already, else of copies.
  std::vector<std::string_view> lower;

  explicit Invocation(std::span<const std::string> command)
      : words(command),
        program(shell::basename(command.front())),
        windows_name(ascii_lower(program)),
        args(words.subspan(1)) {
    for (const std::string_view extension : {".exe", ".com"}) {
      if (windows_name.ends_with(extension)) {
        windows_name.resize(windows_name.size() - extension.size());
        break;
      }
    }
    make_lower();
  }

  // The lower-cased words are given back while the lines a command starts are read, whose own are
  // held beside them as deep as started lines are read, and made again for the rules.
  void drop_lower() {
    std::vector<std::string_view>().swap(lower);
    std::vector<std::string>().swap(lowered_);
  }
  void make_lower() {
    const auto has_upper = [](const std::string& arg) {
      return std::any_of(arg.begin(), arg.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    };
    lowered_.clear();
    // Reserved whole, so that the views of short copies stay where they are.
    lowered_.reserve(static_cast<std::size_t>(std::count_if(args.begin(), args.end(), has_upper)));
    lower.clear();
    lower.reserve(args.size());
    for (const std::string& arg : args) {
      if (has_upper(arg)) {
        lower.push_back(lowered_.emplace_back(ascii_lower(arg)));
      } else {
        lower.push_back(arg);
      }
    }
  }
  // The views of `lower` point into the words and into `lowered_`.
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  bool any_lower(auto predicate) const {
    return std::any_of(lower.begin(), lower.end(), predicate);
  }
  bool lower_is(std::initializer_list<std::string_view> wanted) const {
    return any_lower([&](std::string_view arg) { return one_of(arg, wanted); });
  }

 private:
  std::vector<std::string> lowered_;
};

// A word that PowerShell reads as a parameter, after a dash of any width: its name, lower-cased,
// without the dash and without a value joined to it with ":" ("-Verb:RunAs"), and where in the word
// that value begins. The offset is the same in the word as written and lower-cased.
struct ParameterWord {
  std::string_view name;
  std::optional<std::size_t> value_at;
};
// None when `lower` (a lower-cased word) is no parameter: no dash, or nothing after it.
[[nodiscard]] std::optional<ParameterWord> parameter_word(std::string_view lower);

inline constexpr std::string_view kEncoded = "runs a command encoded so that it cannot be read";
inline constexpr std::string_view kUnreadable = "runs a command that cannot be read from the line";

// What a command starts as command lines of their own: the body of cmd's /c, /k or /r; the
// command of PowerShell's -Command, or, for Windows PowerShell, the words after its own
// parameters; the text Invoke-Expression runs; the program and arguments that start,
// Start-Process and saps start; the body of forfiles /c. A shell's line is given as that shell
// reads its carets or backticks.
struct Launch {
  bool interpreter = false;  // cmd, PowerShell or Invoke-Expression: nothing else matters
  // Why what runs cannot be read from the line, when it cannot: a Base64 command, commands read
  // from the input, text built while the command runs. Asked about unless a line read says more.
  std::optional<std::string_view> unreadable;
  std::vector<std::string> lines;
};

// cmd, PowerShell, Invoke-Expression, start, Start-Process, saps or forfiles, by the program's
// Windows name.
[[nodiscard]] bool is_launcher(std::string_view windows_name);

// What `command` starts; `fed`: the command reads its input from a pipe or a file.
[[nodiscard]] Launch launch_of(const Invocation& command, bool fed);

// Where `line` runs a script block made from text that is not written out, with "&", ".",
// Invoke-Command or Start-Job ("& ([scriptblock]::Create($x))"): from what runs it to the
// block's closing parenthesis, as the owner is shown it. Text inside quotes is passed over.
[[nodiscard]] std::optional<std::string_view> created_block_run(std::string_view line);

// Some rule of the command table may name the program of `command`. Defined beside the table.
[[nodiscard]] bool rules_may_name(const Invocation& command);

// A braced word that is a program some rule names, or one that runs commands: PowerShell's
// script block of one word ("Invoke-Command {Restart-Computer}"), run as a command of its own.
[[nodiscard]] std::optional<std::string> one_word_block(std::string_view word);

}  // namespace agent_policy::classify
