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

// The word after its dash, which PowerShell takes at any width: hyphen, en dash, em dash or bar.
[[nodiscard]] std::optional<std::string_view> after_dash(std::string_view word);

}  // namespace agent_policy::classify
