// What is risky about one computer action or one typed command line: a list of findings, each
// an approval class with the evidence the owner is shown. Apps are named by identifier and
// compared ignoring ASCII case; a backend that identifies no app passes none, and then only the
// rules that need no app apply. Command lines are split into words, never run. Pure functions
// that never fail; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/policy.hpp"
#include "agent_core/types.hpp"
#include "agent_policy/stop.hpp"

namespace agent_policy::classify {

using agent_core::policy::AppIdentity;
using agent_core::policy::ApprovalClass;

struct Finding {
  ApprovalClass class_ = ApprovalClass::ExternalSend;
  std::string evidence;

  friend bool operator==(const Finding&, const Finding&) = default;
};

void PrintTo(const Finding& finding, std::ostream* out);

// The fixed app lists, in lower case. Each macOS entry stands beside its Windows counterpart
// where one exists (Command Prompt and PowerShell among the terminals, Registry Editor and Task
// Manager among the sensitive apps, Explorer and Start in the system UI).
using AppList = std::span<const std::string_view>;
[[nodiscard]] AppList credential_apps();
[[nodiscard]] AppList terminals();
[[nodiscard]] AppList messaging_apps();
[[nodiscard]] AppList mail_apps();
[[nodiscard]] AppList sensitive_apps();
[[nodiscard]] AppList browsers();
[[nodiscard]] AppList system_ui();

// `bundle_id`, lower-cased (ASCII), is one of the list's entries exactly.
[[nodiscard]] bool in_list(AppList list, std::string_view bundle_id);
// The dock, the menu bar, control centre and the like: never a first use of an app.
[[nodiscard]] bool is_system_ui(std::string_view bundle_id);

// One key combination such as "cmd+shift+Delete".
struct Combo {
  std::string key;  // the main key in lower case, aliases resolved; empty for modifiers alone
  bool meta = false;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;

  [[nodiscard]] static Combo parse(std::string_view text);

  friend bool operator==(const Combo&, const Combo&) = default;
};

// Quitting an app, force quit, moving to or emptying the trash, and their Windows twins (Alt+F4,
// Ctrl+W, Ctrl+Q, Shift+Delete).
[[nodiscard]] bool destructive_key(const Combo& combo);

// The actions that use the app under them: clicks, drags, keys and typing (not screenshots,
// waits, cursor queries, moves or scrolls).
[[nodiscard]] bool is_use(const agent_core::types::Action& action);

// The findings for an action in `app` (none: not identified), in rule order.
[[nodiscard]] std::vector<Finding> classify_action(const agent_core::types::Action& action,
                                                   const std::optional<AppIdentity>& app);

// The findings for a command line: stop conditions in the raw text, the keychain tool reading a
// password, and each simple command that destroys, shuts down, kills, weakens security, takes
// administrator rights or runs what cannot be read from the line (seen with quotes honoured, then
// ignored), including the commands inside blocks and compound statements, after cmd's if and after
// PowerShell's assignments, casts, return, throw and exit; an aliased command is judged both as
// typed and as the alias resolves. A
// line that holds cmd's carets or PowerShell's backticks is also read as that shell reads it
// (cmd_reading, powershell_reading), one with a carriage return alone as a terminal reads it
// (terminal_reading), and the findings of every reading are kept. A command's
// evidence shows it as the line (or the reading) writes it, on one line, cut to what a card shows
// as a push's is (stop::kMaxEvidenceChars) with its reason kept whole; a command that the line
// writes only inside quotes is shown by its words. One finding per command: repeats, and the
// commands inside a command found, are dropped. A line may hold as
// many distinct commands as it has words: past kMaxRepeatedFindings distinct evidences of one
// class and reason the further ones are folded into one finding at the end that says how many
// they are ("172 more commands like these (<reason>)"). The cost is linear in the line.
[[nodiscard]] std::vector<Finding> classify_command(std::string_view command);

// How many distinct findings of one class and reason classify_command keeps as they are: as many
// as the pushes the push analysis keeps.
inline constexpr std::size_t kMaxRepeatedFindings = stop::kMaxRepeatedPushes;

// `command` as cmd reads its carets: outside double quotes a caret takes the next character as
// it stands, and a caret before a line break joins the next line to this one. None when no caret
// is read so.
[[nodiscard]] std::optional<std::string> cmd_reading(std::string_view command);
// `command` as PowerShell reads its backticks and its typographic quotes: outside single quotes a
// backtick takes the next character as it stands, and a backtick before a line break joins the
// next line after a blank; ‘ ’ ‚ ‛ are single quotes and “ ” „ double quotes, as text pasted from
// a web page has them. In double quotes, "`n" and "`r" are line ends and "`t" a tab. None when
// nothing is read so.
[[nodiscard]] std::optional<std::string> powershell_reading(std::string_view command);
// `command` as a terminal reads it: a carriage return that no line feed follows ends the line, as
// the Return key that types it does (and as PowerShell ends a line at one). None when the text has
// no such carriage return.
[[nodiscard]] std::optional<std::string> terminal_reading(std::string_view command);

// The words from the first one that is not an environment assignment or a wrapper program
// ("env", "nice", "time", "exec", "nohup", "xargs", "command", "coproc").
[[nodiscard]] std::span<const std::string> skip_wrappers(std::span<const std::string> words);
// Some word equals `long_name`, or is a cluster of short options ("-rf") holding `short_name`.
[[nodiscard]] bool has_flag(std::span<const std::string> words, char short_name,
                            std::string_view long_name);
// Why the simple command `words` (wrappers skipped) destroys something, if it does. POSIX
// commands are named exactly; Windows commands in any case, with or without ".exe", after cmd's
// "@", with cmd's switches glued to them ("rd/s/q"), and PowerShell's by their aliases too; a
// braced word that names one is a script block of its own ("Start-Job {Stop-Computer}"). What a
// command starts is judged as a command line of its own, backslashes kept: the body of cmd /c
// (cmd also as %ComSpec% or $env:ComSpec), the command of powershell -Command or of Windows
// PowerShell without it, the text of Invoke-Expression, what start and Start-Process start, and
// the body of forfiles /c; arguments given as an array are an argument list. A command whose
// code cannot be read from the line (encoded, held in a variable or built while the line runs,
// read from the input) is a reason of its own.
[[nodiscard]] std::optional<std::string_view> destructive_argv(std::span<const std::string> words);

}  // namespace agent_policy::classify
