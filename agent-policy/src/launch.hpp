// What a simple command starts as command lines of its own: the bodies of cmd and PowerShell,
// the text Invoke-Expression runs, what start, Start-Process and forfiles start. Internal to the
// policy engine. Pure functions that never fail; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "words.hpp"

namespace agent_policy::classify {

inline constexpr std::string_view kEncoded = "runs a command encoded so that it cannot be read";
inline constexpr std::string_view kUnreadable = "runs a command that cannot be read from the line";

// What a command starts as command lines of their own: the body of cmd's /c, /k or /r; the
// command of PowerShell's -Command, or, for Windows PowerShell, the words after its own
// parameters; the text Invoke-Expression runs; the program and arguments that start,
// Start-Process and saps start; the body of forfiles /c; the line of a POSIX shell's -c, of eval
// and of cmd's call; the command wsl runs in Linux. A shell's line is given as that shell reads
// its carets or backticks.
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

// Where `line` runs a script block made from text that is not written out, with "&", ".",
// Invoke-Command or Start-Job ("& ([scriptblock]::Create($x))"): from what runs it to the
// block's closing parenthesis, as the owner is shown it. A line that makes such a block and runs a
// block held in a variable after it ("$sb = [scriptblock]::Create($x); & $sb") runs it too: from
// the statement that makes it to the run. Text inside quotes is passed over.
[[nodiscard]] std::optional<std::string_view> created_block_run(std::string_view line);

// The hashtables that a line writes out and assigns to a variable ("$p = @{ FilePath = 'cmd.exe';
// ArgumentList = '/c del x' }"), which a command on the same line may splat into its parameters
// ("Start-Process @p"). Read once per line, in time linear in it. Not safe to share between
// threads.
class SplatTables {
 public:
  explicit SplatTables(std::string_view line);

  // The text of `words` (a command as typed) with its splat of such a hashtable given as the
  // parameters it stands for ("Start-Process -FilePath 'cmd.exe' -ArgumentList '/c del x'"), for a
  // command that starts a program; none otherwise.
  // Only the first few splats of a line are given so, each at most as long as the line.
  [[nodiscard]] std::optional<std::string> expanded(std::span<const std::string> words);

 private:
  // The parameters, by the lower-cased name: of the last assignment on the line.
  std::unordered_map<std::string, std::string> tables_;
  std::size_t expansions_ = 0;
};

// The .NET start infos (System.Diagnostics.ProcessStartInfo) that a line describes and keeps in
// variables, which [Diagnostics.Process]::Start($psi) starts: made with New-Object (its
// -ArgumentList, its positional arguments or the hashtable of its -Property), with "::new(...)" or
// as a cast of a hashtable, their FileName and Arguments set one by one ("$psi.FileName = ...",
// also through a process's "$p.StartInfo.FileName"). Read once per line, in time linear in it.
class StartInfos {
 public:
  explicit StartInfos(std::string_view line);

  // What a start info is given: its program and arguments, each as the line writes it out, or
  // else as the text that gives it (a variable, text built while the line runs).
  struct Described {
    std::optional<std::string> program;
    std::optional<std::string> arguments;
    bool program_written = true;
    bool arguments_written = true;
  };

  // The start info that `variable` ("$psi", in any case) holds as the line describes it; none
  // when the line describes none there.
  [[nodiscard]] const Described* find(std::string_view variable) const;

 private:
  std::unordered_map<std::string, Described> infos_;  // by the lower-cased variable, "$" and all
};

}  // namespace agent_policy::classify
