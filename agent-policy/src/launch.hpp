// What a simple command starts as command lines of its own: the bodies of cmd and PowerShell,
// the text Invoke-Expression runs, what start, Start-Process and forfiles start, and every other
// launcher. Internal to the
// policy engine. Pure functions that never fail; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "words.hpp"

namespace agent_policy::classify {

// The reasons that the launchers, the line scanners and the rule table share.
inline constexpr std::string_view kEncoded = "runs a command encoded so that it cannot be read";
inline constexpr std::string_view kUnreadable = "runs a command that cannot be read from the line";
inline constexpr std::string_view kDeletesFiles = "deletes files permanently, not to the Trash";
inline constexpr std::string_view kKills = "kills running programs";

// What a command starts as command lines of their own: the body of cmd's /c, /k or /r; the
// command of PowerShell's -Command, or, for Windows PowerShell, the words after its own
// parameters; the text Invoke-Expression, InvokeScript, AddScript and CreatePipeline run, and the
// subexpressions ExpandString runs; the program and arguments
// that start, Start-Process and saps start; the body of forfiles /c; the line of a POSIX shell's
// -c, of eval and of cmd's call; the command wsl runs in Linux. A shell's line is given as that
// shell reads its carets or backticks.
struct Launch {
  bool interpreter = false;  // cmd, PowerShell or Invoke-Expression: nothing else matters
  // Why what runs cannot be read from the line, when it cannot: a Base64 command, commands read
  // from the input, text built while the command runs. Asked about unless a line read says more.
  std::optional<std::string_view> unreadable;
  std::vector<std::string> lines;
  // A command of its own that it runs with these of its words as they stand (wsl's), reading the
  // same input.
  std::span<const std::string> words;
};

// cmd, PowerShell, Invoke-Expression, start, Start-Process, saps or forfiles, by the program's
// Windows name.
[[nodiscard]] bool is_launcher(std::string_view windows_name);

// What `command` starts; `fed`: the command reads its input from a pipe or a file; `built`: an
// argument in parentheses that is built while the line runs follows its words.
[[nodiscard]] Launch launch_of(const Invocation& command, bool fed, bool built);

}  // namespace agent_policy::classify
