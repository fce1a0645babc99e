// A line's statements as the shells that may run it read them: what a simple command runs past
// the words before it that run nothing of their own (POSIX wrappers and assignment words,
// PowerShell's assignments, casts, return, throw and exit), and the names that earlier
// statements of the line re-point (aliases). Internal to the policy engine. Pure functions that
// never fail; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace agent_policy::classify {

// A word that a POSIX shell runs the command after: an environment assignment ("LANG=C") or a
// wrapper program ("env", "nice", "time", "exec", "nohup", "xargs", "command", and bash's
// "coproc").
[[nodiscard]] bool is_posix_wrapper(std::string_view word);

// One simple command as a statement: the words before its command that run nothing of their own
// are read past, and the command after them is read as if it stood alone. So are POSIX wrappers
// and assignment words; PowerShell's assignments ("$x = ", "$x += ", "${x} = ", "$env:X = ",
// "[int]$x = ", "$a, $b = ", the glued "$x=Remove-Item"), whose value is the command when it is
// no string; casts ("[void]", and a cast glued before a type, "[void][Diagnostics.Process]::
// Start"); and return, throw and exit. A PowerShell string after them runs nothing. Reads each
// word once; holds a copy of the words only when the command's first word is cut out of one.
class Statement {
 public:
  // `quoted`: which words hold a quote (shell::TypedCommands::quoted); none when not known.
  explicit Statement(std::span<const std::string> words, std::uint16_t quoted = 0);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The command the statement runs, from its program word; empty when it runs none.
  [[nodiscard]] std::span<const std::string> command() const {
    return cut_.empty() ? rest_ : std::span<const std::string>(cut_);
  }

 private:
  std::span<const std::string> rest_;
  std::vector<std::string> cut_;
};

// The aliases that the commands of a line set with Set-Alias or New-Alias (sal, nal), or as items
// of the alias drive (Set-Item alias:zap, New-Item -Path alias:zap), for the commands after them:
// "Set-Alias zap Remove-Item; zap C:\x" runs Remove-Item; and a POSIX shell's, set with alias
// ("alias ll='rm -rf'", then "ll ./dist"). Another shell runs the same line as typed, so a command
// is judged both ways.
class Aliases {
 public:
  // Learns the alias that `words`, one simple command, sets, if it sets one: its name and value
  // by position or as -Name and -Value (-Path and -Value for an item), by any prefix of theirs.
  void learn(std::span<const std::string> words);

  // `words` with the alias in the program word's place replaced by what it stands for; none
  // when the program word is no alias set before.
  [[nodiscard]] std::optional<std::vector<std::string>> resolve(
      std::span<const std::string> words) const;

  // The line that `words` run when the program word is a POSIX shell's alias set before: the
  // alias's text, then the words after it ("rm -rf ./dist"); none when it is none. The text is
  // taken as set, not expanded again.
  [[nodiscard]] std::optional<std::string> expand(std::span<const std::string> words) const;

 private:
  std::unordered_map<std::string, std::string> names_;  // by lower-cased name
  std::unordered_map<std::string, std::string> posix_;  // by name as written
};

}  // namespace agent_policy::classify
