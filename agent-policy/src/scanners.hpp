// The scanners that read a whole PowerShell line as text, where the splitting into commands does
// not show what they look for: a script block made from text and run, the hashtables a line
// writes out for a splat, the start infos it describes, the .NET calls that delete or kill.
// Internal to the policy engine. Each reads its line once, in time linear in it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "values.hpp"

namespace agent_policy::classify {

// Where `line` runs a script block made from text that is not written out, with "&", ".",
// Invoke-Command, a job or an event's -Action ("& ([scriptblock]::Create($x))"): from what runs
// it to the block's closing parenthesis, as the owner is shown it. A line that makes such a block
// and runs a block held in a variable after it ("$sb = [scriptblock]::Create($x); & $sb",
// "$sb.Invoke()", "$sb.InvokeWithContext(...)") runs it too: from the statement that makes it to
// the run. $ExecutionContext.InvokeCommand.NewScriptBlock makes blocks as [scriptblock]::Create
// does. Where what runs it is farther from the block than is looked, the block is taken as run,
// and shown alone. Text inside quotes is passed over.
[[nodiscard]] std::optional<std::string_view> created_block_run(std::string_view line);

// The hashtables and arrays that a line gives its variables, which a command on the same line may
// splat into its parameters ("$p = @{ FilePath = 'cmd.exe'; ArgumentList = '/c del x' };
// Start-Process @p"), with every change the line makes to them ("$p.ArgumentList = ...",
// "$p['FilePath'] = ...", "$p += @{...}", "$p.Add('ArgumentList', ...)") and every variable that
// refers to the same table ("$q = $p"); and the arguments a function of the line is called with,
// which its @args and @PSBoundParameters splat. Read once per line, in time linear in it; the
// values read must outlive it. Not safe to share between threads.
class SplatTables {
 public:
  explicit SplatTables(const LineValues& values);

  // The texts of `words` (a command as typed, standing at offset `at` of the line) with its splat
  // given as the parameters it stands for ("Start-Process -FilePath 'cmd.exe' -ArgumentList '/c
  // del x'"), for a command that starts a program or runs text as code (Invoke-Expression): one
  // for the value the table holds where the command stands, or, in a block that runs later or
  // again (`later`), one for every value the line gives it. Unreadable when they are more than are
  // read (each copies its table, which may be most of the line); none when the command splats no
  // table of the line.
  struct Expansion {
    bool unreadable = false;
    std::vector<std::string> texts;
  };
  [[nodiscard]] std::optional<Expansion> expanded(std::span<const std::string> words,
                                                  std::size_t at, bool later);

  [[nodiscard]] bool empty() const { return tables_.empty(); }

 private:
  // A table's values are kept as a chain of what each change sets, so that a change costs what it
  // writes, not the table's size: a key and its value, or a positional value of an array (no key).
  struct Node {
    std::uint32_t parent;
    std::string_view key;
    std::string_view value;
  };
  static constexpr std::uint32_t kEmpty = 0xFFFF'FFFF;
  // What a table holds from where on: the last node of its chain.
  using Table = std::vector<std::pair<std::size_t, std::uint32_t>>;

  [[nodiscard]] std::uint32_t state_at(const Table& table, std::size_t at) const;
  [[nodiscard]] std::string parameters(std::uint32_t node) const;

  // The keys that blocks that run later or again set in a table, which may come on top of any of
  // its values, as far as are read.
  static constexpr std::size_t kMaxLaterChanges = 16;
  struct Changes {
    std::vector<std::pair<std::string_view, std::string_view>> keys;
    bool unread = false;
  };

  const LineValues& values_;
  std::vector<Node> nodes_;
  std::vector<Table> tables_;
  std::unordered_map<Holdings::Id, Changes> later_changes_;
  Holdings holdings_;
  std::size_t expansions_ = 0;
};

// The .NET start infos (System.Diagnostics.ProcessStartInfo) that a line describes and keeps in
// variables, which [Diagnostics.Process]::Start($psi) starts: made with New-Object (its
// -ArgumentList, its positional arguments or the hashtable of its -Property), with "::new(...)",
// as a cast of a hashtable or as a typed variable ("[Diagnostics.ProcessStartInfo]$psi = @{...}"),
// their FileName, Arguments and Verb set one by one ("$psi.FileName = ..."). And the process
// objects (System.Diagnostics.Process) that a line makes or gives a start info, which "$p.Start()"
// starts: made with New-Object or "::new()", their StartInfo set whole ("$p.StartInfo = $psi", in
// the hashtable of -Property) or field by field ("$p.StartInfo.FileName = ..."). A variable given
// another's ("$a = $psi") refers to the same object, which a later change of either changes; an
// array, a loop's variable or a pipeline's $_ refers to each of its elements. Read once per line,
// in time linear in it; the values read must outlive it.
class StartInfos {
 public:
  explicit StartInfos(const LineValues& values);

  // What a start info is given: its program, arguments and verb, each as the line writes it.
  struct Described {
    std::optional<std::string_view> program;
    std::optional<std::string_view> arguments;
    std::optional<std::string_view> verb;
    bool process = false;  // a process object, which .Start() starts
  };
  // What a variable holds: every start info among it; `unread` when that is more than is read.
  struct Found {
    std::vector<Described> values;
    bool unread = false;
  };

  // The start infos that `variable` ("$psi", in any case; "$_" in a pipeline) holds at offset `at`
  // of the line, or, in a block that runs later or again (`later`), every one the line gives it.
  [[nodiscard]] Found find(std::string_view variable, std::size_t at, bool later) const;

  // A program, arguments or verb as started: a string written out whole is its text; a
  // double-quoted string that names variables is its text as written, variables and all, as a
  // shell's line is read ("/c dir $folder"); anything else is the text that gives it, `built`
  // while the line runs.
  struct Text {
    std::string text;
    bool built = false;
  };
  [[nodiscard]] static Text readable(std::string_view value);

  [[nodiscard]] bool empty() const { return objects_.empty(); }

 private:
  struct Object {
    bool process = false;
    // A start info's fields, or a process's start info, from where on.
    std::vector<std::pair<std::size_t, Described>> states;
    std::vector<std::pair<std::size_t, Holdings::Held>> infos;
    // Every value it is given, each once, as far as is read: what a block that runs later or again
    // may find it holding.
    std::vector<Described> distinct;
    bool too_many = false;
    Holdings::Held every_info;
    // The fields that blocks that run later or again set in a start info, which may come on top
    // of any of its values, as far as are read.
    std::vector<std::pair<std::string_view, std::string_view>> later_changes;
    bool later_unread = false;

    void add_state(std::size_t stop, const Described& state);
    void add_info(std::size_t stop, Holdings::Held info) {
      Holdings::add(every_info, info);
      infos.emplace_back(stop, std::move(info));
    }
  };

  static constexpr std::size_t kMaxLaterChanges = 16;
  // Sets `field` ("FileName", "Arguments" or "Verb", in any case) of `info` to `value`.
  static void set(Described& info, std::string_view field, std::string_view value);

  std::vector<Object> objects_;
  Holdings holdings_;
};

// Calls `each(reason, shown)` for each call in `line`, outside quotes, of a .NET method that
// deletes or kills ("(Get-Item x).Delete($true)", "[IO.File]::Delete($f)", "$_.Kill()"), shown
// from the start of its statement to the call's closing parenthesis, until `each` answers false.
void for_each_dotnet_twin(std::string_view line,
                          const std::function<bool(std::string_view, std::string_view)>& each);

}  // namespace agent_policy::classify
