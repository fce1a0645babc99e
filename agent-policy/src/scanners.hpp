// The scanners that read a whole PowerShell line as text, where the splitting into commands does
// not show what they look for: a script block made from text and run, the hashtables a line
// writes out for a splat, the start infos it describes, the .NET calls that delete or kill.
// Internal to the policy engine. Each reads its line once, in time linear in it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace agent_policy::classify {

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

// Calls `each(reason, shown)` for each call in `line`, outside quotes, of a .NET method that
// deletes or kills ("(Get-Item x).Delete($true)", "[IO.File]::Delete($f)", "$_.Kill()"), shown
// from the start of its statement to the call's closing parenthesis, until `each` answers false.
void for_each_dotnet_twin(std::string_view line,
                          const std::function<bool(std::string_view, std::string_view)>& each);

}  // namespace agent_policy::classify
