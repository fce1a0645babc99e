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

// What a command starts as command lines of their own. The lines a shell reads: the body of cmd's
// /c, /k or /r; the command of PowerShell's -Command, or, for Windows PowerShell, the words after
// its own parameters; the text Invoke-Expression, InvokeScript, AddScript and CreatePipeline run,
// and the subexpressions ExpandString runs; the line of a
// POSIX shell's -c, of eval and of cmd's call; what a shell reads from its input where the line
// writes it out. Each is given as that shell reads its carets or backticks. The command lines a
// program is started with, which no shell reads: the program and arguments that start,
// Start-Process, saps, .NET's and COM's starts and a start info start, Win32_Process's Create,
// a scheduled task's action and forfiles /c. And the command wsl runs in Linux.
struct Launch {
  bool interpreter = false;  // cmd, PowerShell or Invoke-Expression: nothing else matters
  // Why what runs cannot be read from the line, when it cannot: a Base64 command, commands read
  // from the input, text built while the command runs. Asked about unless a line read says more.
  std::optional<std::string_view> unreadable;
  // A line and whether a backslash in it escapes the character after it, as in a POSIX shell's;
  // in a Windows shell's it is part of a path.
  struct Line {
    std::string text;
    bool escapes = false;
  };
  std::vector<Line> lines;
  // A program's path and its arguments as Windows is given them, split into words as a program
  // splits its command line (shell::program_words): a shell's ; | & and backticks are text there,
  // which the program, a shell among them, reads as it reads its arguments.
  std::vector<std::string> programs;
  // A command of its own that it runs with these of its words as they stand (wsl's), reading the
  // same input.
  std::span<const std::string> words;
};

// What a command reads as its input.
struct Input {
  // From the command before it, a file or text that a redirection gives it ("a | b", "b < f",
  // "b <<< x").
  bool fed = false;
  // That text, where the line writes it out: a here-document's body, a here-string.
  std::optional<std::string_view> written;
};

// cmd, PowerShell, Invoke-Expression, start, Start-Process, saps or forfiles, by the program's
// Windows name.
[[nodiscard]] bool is_launcher(std::string_view windows_name);

// What `command`, reading `input`, starts; `built`: an argument in parentheses that is built while
// the line runs follows its words. A shell that reads its commands from its input reads the text
// a redirection writes out on the line as its line.
[[nodiscard]] Launch launch_of(const Invocation& command, const Input& input, bool built);

}  // namespace agent_policy::classify
