// The words of a simple command as the command classifier's rules and the readers of what a
// command starts both take them: the program word's names, the words lower-cased, PowerShell's
// parameters. Internal to the policy engine. Pure functions that never fail; safe from any thread.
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

// Which words of a rebuilt line are quoted to stay one word: any that holds a blank (the program
// that Start-Process is given, the words of a command splatted with a hashtable), or only the path
// of a program that holds one ("C:\Program Files\x.exe"), where a shell's body is rebuilt: words
// quoted together there ("cmd /c \"del /q x\" /f") are run as words of their own, as cmd and
// PowerShell both run them.
enum class Quoting { Blanks, ProgramPaths };

// Appends `word` to a line that will be split again, quoted as `quoting` says.
void append_word(std::string& line, std::string_view word, Quoting quoting);

// `text` without the blanks, tabs, carriage returns and line feeds at its start and end.
[[nodiscard]] std::string_view without_blanks_around(std::string_view text);

// PowerShell's strings, as a line is read one character after another: in single quotes
// everything is text up to the next one; in double quotes a backtick takes the character after it
// as text.
struct PowerShellQuotes {
  // The quote of the string being read, or 0 outside any.
  char open = 0;

  // Whether the character at `at` of `line` belongs to a string, its quotes included; `at` moves
  // on past a character that a backtick takes.
  bool in_string(std::string_view line, std::size_t& at) {
    const char c = line[at];
    if (open == 0) {
      if (c != '\'' && c != '"') {
        return false;
      }
      open = c;
    } else if (c == open) {
      open = 0;
    } else if (open == '"' && c == '`') {
      ++at;
    }
    return true;
  }
};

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

// A word of a command that PowerShell reads as a parameter: its name, lower-cased, without its
// dash and without a value joined to it with ":" ("-Verb:RunAs"); that value; and the word after
// it, which is its value when it takes one. The values come from the words as written or
// lower-cased, as the reader asks.
struct Parameter {
  std::string_view name;
  std::optional<std::string_view> joined;
  std::string_view next;  // empty at the end of the command

  // PowerShell accepts any prefix of a parameter's name that no other parameter of the command
  // shares; `shortest` is the length of the shortest such prefix.
  [[nodiscard]] bool is(std::string_view full, std::size_t shortest = 1) const {
    return name.size() >= shortest && full.starts_with(name);
  }
  [[nodiscard]] bool is_one_of(std::span<const std::string_view> names) const {
    return std::any_of(names.begin(), names.end(), [&](std::string_view full) { return is(full); });
  }
  // The value of a parameter that takes one.
  [[nodiscard]] std::string_view value() const { return joined.value_or(next); }
  // The value of a parameter that takes one, standing at word `i` of a command of `count`
  // words: `i` moves on to the word after the parameter when that word is the value.
  [[nodiscard]] std::string_view take_value(std::size_t& i, std::size_t count) const {
    if (!joined && i + 1 < count) {
      ++i;
    }
    return value();
  }
};

// Where a parameter's values are taken from: the words lower-cased, or as written.
enum class Values { Lower, Written };

// Which words begin a parameter: a dash of any width (hyphen, en dash, em dash or bar), as every
// cmdlet takes them, with a name after it; or, for the parameters of powershell.exe and pwsh.exe,
// which PowerShell 7 also takes after "--" or "/", also those, and a dash alone.
enum class Dashes { Cmdlet, PowerShellExe };

// The parameter that `command.args[i]` is; none when it is no parameter. Constant time but for the
// search of the word for ":".
[[nodiscard]] std::optional<Parameter> parameter_at(const Invocation& command, std::size_t i,
                                                    Values values = Values::Lower,
                                                    Dashes dashes = Dashes::Cmdlet);

}  // namespace agent_policy::classify
