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
#include <utility>
#include <vector>

namespace agent_policy::classify {

// Where `line` runs a script block made from text that is not written out, with "&", ".",
// Invoke-Command or Start-Job ("& ([scriptblock]::Create($x))"): from what runs it to the
// block's closing parenthesis, as the owner is shown it. A line that makes such a block and runs a
// block held in a variable after it ("$sb = [scriptblock]::Create($x); & $sb") runs it too: from
// the statement that makes it to the run. $ExecutionContext.InvokeCommand.NewScriptBlock makes
// blocks as [scriptblock]::Create does. Where what runs it is farther from the block than is
// looked, the block is taken as run, and shown alone. Text inside quotes is passed over.
[[nodiscard]] std::optional<std::string_view> created_block_run(std::string_view line);

// The hashtables that a line writes out and assigns to a variable ("$p = @{ FilePath = 'cmd.exe';
// ArgumentList = '/c del x' }", "[hashtable]$p = @{...}"), which a command on the same line may
// splat into its parameters ("Start-Process @p"): each as the variable holds it where the command
// stands, since a later assignment does not change what an earlier command ran. Read once per
// line, in time linear in it. Not safe to share between threads.
class SplatTables {
 public:
  explicit SplatTables(std::string_view line);

  // The text of `words` (a command as typed, standing at offset `at` of the line) with its splat
  // of such a hashtable given as the parameters it stands for ("Start-Process -FilePath 'cmd.exe'
  // -ArgumentList '/c del x'"), for a command that starts a program; none inside when what it
  // splats cannot be read here (more splats than are given so, each at most as long as the line,
  // or a variable's name longer than is read); none when it splats no such table.
  [[nodiscard]] std::optional<std::optional<std::string>> expanded(
      std::span<const std::string> words, std::size_t at);

 private:
  // The parameters by the lower-cased name, each assignment's with where it stands, in order.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::string>>> tables_;
  // A table is assigned to a variable whose name is longer than is read.
  bool overlong_ = false;
  std::size_t expansions_ = 0;
};

// The .NET start infos (System.Diagnostics.ProcessStartInfo) that a line describes and keeps in
// variables, which [Diagnostics.Process]::Start($psi) starts: made with New-Object (its
// -ArgumentList, its positional arguments or the hashtable of its -Property), with "::new(...)",
// as a cast of a hashtable or as a typed variable ("[Diagnostics.ProcessStartInfo]$psi = @{...}"),
// their FileName and Arguments set one by one ("$psi.FileName = ..."). And the process objects
// (System.Diagnostics.Process) that a line makes or gives a start info, which "$p.Start()" starts:
// made with New-Object or "::new()", their StartInfo set whole ("$p.StartInfo = $psi", in the
// hashtable of -Property) or field by field ("$p.StartInfo.FileName = ..."). Each as the variable
// holds it where a command stands. Read once per line, in time linear in it; the line must
// outlive it.
class StartInfos {
 public:
  explicit StartInfos(std::string_view line);

  // What a start info is given: its program and arguments, each as the line writes it, a
  // PowerShell string written out whole or else the text that gives it (a variable, text built
  // while the line runs).
  struct Described {
    std::optional<std::string_view> program;
    std::optional<std::string_view> arguments;
    bool process = false;  // a process object, which .Start() starts
    bool gone = false;     // the variable holds something else from here on
  };

  // The start info that `variable` ("$psi", in any case) holds at offset `at` of the line as the
  // line describes it; none when the line describes none there.
  [[nodiscard]] const Described* find(std::string_view variable, std::size_t at) const;

  // A program or arguments as started: the text of a string written out whole, else none.
  [[nodiscard]] static std::optional<std::string> written(std::string_view value);

  [[nodiscard]] bool empty() const { return infos_.empty(); }

 private:
  // By the lower-cased variable, "$" and all: what each statement that describes it leaves it
  // holding, and where that statement stands, in order.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, Described>>> infos_;
};

// Calls `each(reason, shown)` for each call in `line`, outside quotes, of a .NET method that
// deletes or kills ("(Get-Item x).Delete($true)", "[IO.File]::Delete($f)", "$_.Kill()"), shown
// from the start of its statement to the call's closing parenthesis, until `each` answers false.
void for_each_dotnet_twin(std::string_view line,
                          const std::function<bool(std::string_view, std::string_view)>& each);

}  // namespace agent_policy::classify
