#include "agent_policy/classify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <ostream>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "agent_policy/shell.hpp"
#include "agent_policy/stop.hpp"
#include "evidence.hpp"
#include "launch.hpp"
#include "line_reading.hpp"
#include "scanners.hpp"
#include "statements.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "words.hpp"

namespace agent_policy::classify {
namespace {

namespace action = agent_core::types::action;
using agent_core::types::Action;

constexpr std::array<std::string_view, 8> kCredentialApps{
    "com.apple.securityagent", "com.apple.loginwindow",          "com.apple.keychainaccess",
    "com.apple.passwords",     "com.1password.1password",        "com.agilebits.onepassword7",
    "com.bitwarden.desktop",   "com.lastpass.lastpassmacdesktop"};
// Terminal is followed by its Windows twins, Command Prompt, Windows PowerShell and PowerShell 7.
constexpr std::array<std::string_view, 14> kTerminals{
    "com.apple.terminal",    "cmd.exe",
    "powershell.exe",        "pwsh.exe",
    "com.googlecode.iterm2", "dev.warp.warp-stable",
    "dev.warp.warp",         "org.alacritty",
    "io.alacritty",          "net.kovidgoyal.kitty",
    "co.zeit.hyper",         "com.github.wez.wezterm",
    "com.mitchellh.ghostty", "org.tabby"};
constexpr std::array<std::string_view, 15> kMessagingApps{"com.apple.mobilesms",
                                                          "com.tinyspeck.slackmacgap",
                                                          "net.whatsapp.whatsapp",
                                                          "desktop.whatsapp",
                                                          "ru.keepcoder.telegram",
                                                          "org.telegram.desktop",
                                                          "com.hnc.discord",
                                                          "org.whispersystems.signal-desktop",
                                                          "com.microsoft.teams2",
                                                          "com.microsoft.teams",
                                                          "com.skype.skype",
                                                          "com.tencent.xinwechat",
                                                          "jp.naver.line.mac",
                                                          "im.riot.app",
                                                          "us.zoom.xos"};
constexpr std::array<std::string_view, 7> kMailApps{
    "com.apple.mail",         "com.microsoft.outlook",     "com.readdle.smartemail-mac",
    "it.bloop.airmail2",      "com.mimestream.mimestream", "com.superhuman.electron",
    "org.mozilla.thunderbird"};
// System Settings is followed by Registry Editor, Activity Monitor by Task Manager.
constexpr std::array<std::string_view, 11> kSensitiveApps{"com.apple.systempreferences",
                                                          "regedit.exe",
                                                          "com.apple.diskutility",
                                                          "com.apple.activitymonitor",
                                                          "taskmgr.exe",
                                                          "com.apple.scripteditor2",
                                                          "com.apple.automator",
                                                          "com.apple.installer",
                                                          "com.apple.coreservices.uiagent",
                                                          "com.apple.migrationassistant",
                                                          "com.apple.directoryutility"};
constexpr std::array<std::string_view, 10> kBrowsers{
    "com.apple.safari",     "com.google.chrome",       "com.google.chrome.canary",
    "org.mozilla.firefox",  "com.microsoft.edgemac",   "company.thebrowser.browser",
    "com.brave.browser",    "com.operasoftware.opera", "com.vivaldi.vivaldi",
    "org.chromium.chromium"};
// The Dock is followed by Explorer, which also draws the taskbar; Notification Centre by the
// hosts of Start and of the taskbar's panels.
constexpr std::array<std::string_view, 9> kSystemUi{"com.apple.dock",
                                                    "explorer.exe",
                                                    "com.apple.systemuiserver",
                                                    "com.apple.controlcenter",
                                                    "com.apple.notificationcenterui",
                                                    "startmenuexperiencehost.exe",
                                                    "shellexperiencehost.exe",
                                                    "com.apple.spotlight",
                                                    "com.apple.windowmanager"};

constexpr std::string_view kFileManager = "com.apple.finder";

// A combination with exactly these modifiers and this key.
struct KeyRule {
  bool meta, ctrl, alt, shift;
  std::string_view key;
};

// Each macOS combination beside its Windows twin.
constexpr std::array<KeyRule, 9> kDestructiveKeys{{
    {true, false, false, false, "delete"},  // move to the trash
    {false, false, false, true, "delete"},  // delete for good
    {true, false, false, true, "delete"},   // empty the trash
    {true, false, true, true, "delete"},    // empty the trash without asking
    {true, false, false, false, "q"},       // quit the app
    {false, true, false, false, "q"},       // quit the app
    {false, false, true, false, "f4"},      // close the window or the app
    {false, true, false, false, "w"},       // close the tab or the window
    {true, false, true, false, "escape"},   // force quit
}};

// Each invocation holds every word after its subcommand, so an earlier one holds all of a later
// one's words: a word that some invocation has, the first has, and a word that some invocation
// lacks, the last lacks. Reading only those keeps a command of many git words linear.
bool git_discards_work(std::span<const std::string> words) {
  const auto first = [&](std::string_view subcommand) -> std::optional<shell::GitInvocation> {
    const auto invocations = shell::git_subcommand_args(words, subcommand);
    return invocations.empty() ? std::nullopt : std::optional(invocations.front());
  };
  const auto has_word = [](shell::GitInvocation invocation, auto predicate) {
    return std::any_of(invocation.begin(), invocation.end(), predicate);
  };
  if (const auto reset = first("reset");
      reset && has_word(*reset, [](const std::string& w) { return w == "--hard"; })) {
    return true;
  }
  if (const auto clean = first("clean"); clean && has_flag(*clean, 'f', "--force")) {
    return true;
  }
  if (const auto branch = first("branch"); branch && has_word(*branch, [](const std::string& w) {
                                             return w.starts_with('-') && !w.starts_with("--") &&
                                                    w.find('D') != std::string::npos;
                                           })) {
    return true;
  }
  if (const auto checkout = first("checkout");
      checkout && has_word(*checkout, [](const std::string& w) { return w == "--"; })) {
    return true;
  }
  for (const shell::GitInvocation invocation : shell::git_subcommand_args(words, "stash")) {
    if (!invocation.empty() && (invocation.front() == "clear" || invocation.front() == "drop")) {
      return true;
    }
  }
  const auto restores = shell::git_subcommand_args(words, "restore");
  return !restores.empty() &&
         !has_word(restores.back(), [](const std::string& w) { return w == "--staged"; });
}

// `arg` (lower case) holds the cmd switch `name`: after "/" or "-", alone or joined with others
// ("/s", "-s", "/q/s"), compared without the value after its ":" ("/grant:r" is "grant").
bool is_cmd_switch(std::string_view arg, std::string_view name) {
  if (arg.size() < 2 || (arg.front() != '/' && arg.front() != '-')) {
    return false;
  }
  for (std::size_t start = 1; start <= arg.size();) {
    const std::size_t end = std::min(arg.find('/', start), arg.size());
    const std::string_view piece = arg.substr(start, end - start);
    if (piece.substr(0, piece.find(':')) == name) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool cmd_switch(const Invocation& command, std::string_view name) {
  return command.any_lower([&](std::string_view arg) { return is_cmd_switch(arg, name); });
}

// Whether a parameter of `command`, its values lower-cased, satisfies `predicate`.
bool any_parameter(const Invocation& command, auto predicate) {
  for (std::size_t i = 0; i < command.lower.size(); ++i) {
    if (const std::optional<Parameter> parameter = parameter_at(command, i);
        parameter && predicate(*parameter)) {
      return true;
    }
  }
  return false;
}

// ForEach-Object given the name of a member to call on each item, alone or after -MemberName:
// "% Delete", "ForEach-Object -MemberName Kill".
bool calls_member(const Invocation& command, std::string_view member) {
  if (command.lower.empty()) {
    return false;
  }
  if (command.lower[0] == member) {
    return true;
  }
  const std::optional<Parameter> parameter = parameter_at(command, 0);
  return parameter && parameter->is("membername") && parameter->value() == member;
}

bool is_false(std::string_view value) {
  return one_of(value, {"false", "$false", "0"});
}

// The signals of the POSIX kill by name ("-TERM", "-SIGHUP") and its list option; a signal by
// number ("-15") counts too. "--" does not: in PowerShell it ends the parameters of Stop-Process.
constexpr std::array<std::string_view, 11> kPosixSignalWords{
    "hup", "int", "quit", "term", "usr1", "usr2", "stop", "cont", "alrm", "chld", "l"};

bool names_posix_signal(const Invocation& command) {
  return command.any_lower([](std::string_view arg) {
    if (!arg.starts_with('-') || arg.size() < 2) {
      return false;
    }
    std::string_view name = arg.substr(1);
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
    if (name.starts_with("sig")) {
      name.remove_prefix(3);
    }
    return one_of(name, kPosixSignalWords);
  });
}

// The icacls operations that change permissions or owners.
constexpr std::array<std::string_view, 7> kIcaclsChanges{
    "grant", "deny", "remove", "reset", "setowner", "setintegritylevel", "inheritance"};

constexpr std::string_view kOverwritesFile = "overwrites a file";
constexpr std::string_view kRewritesDisk = "rewrites a disk";
constexpr std::string_view kErasesDisk = "erases a disk";
constexpr std::string_view kShutsDown = "shuts the computer down";
constexpr std::string_view kRemovesService = "removes a system service";
constexpr std::string_view kRemovesJob = "removes a scheduled job";
constexpr std::string_view kDeletesSettings = "deletes an app's settings";
constexpr std::string_view kSecurityChecksOff = "turns off app security checks";
constexpr std::string_view kSecuritySetting = "changes a security setting";
constexpr std::string_view kPermissionsOnTree = "changes permissions on a whole tree";
constexpr std::string_view kAdministrator = "takes administrator rights";
constexpr std::string_view kNestedTooDeep =
    "starts command interpreters within each other more deeply than is read";

// How a rule's names are compared with the program word: POSIX names exactly as written;
// Windows names in any case and with or without ".exe" or ".com".
enum class Naming { Posix, Windows };

struct Rule {
  Naming naming;
  // Separated by blanks; a name ending in "*" matches by prefix, one beginning with "*" by suffix
  // (a method of any object: "*.shellexecute").
  std::string_view names;
  bool (*holds)(const Invocation&);  // none: always
  std::string_view reason;

  // Calls `each` with every name of the rule until it answers true.
  bool any_name(auto each) const {
    for (std::size_t start = 0; start < names.size();) {
      const std::size_t end = std::min(names.find(' ', start), names.size());
      if (each(names.substr(start, end - start))) {
        return true;
      }
      start = end + 1;
    }
    return false;
  }

  [[nodiscard]] bool names_program(const Invocation& command) const {
    const std::string_view program =
        naming == Naming::Posix ? command.program : std::string_view(command.windows_name);
    return any_name([&](std::string_view name) {
      if (name.starts_with('*')) {
        return program.ends_with(name.substr(1));
      }
      return name.ends_with('*') ? program.starts_with(name.substr(0, name.size() - 1))
                                 : program == name;
    });
  }
};

// The destructive commands, each Windows rule beside the POSIX rule it mirrors. The first row
// whose names and condition hold gives the reason. Among the Windows names are PowerShell's
// cmdlets with their aliases ("ri" and "rm" for Remove-Item); their parameters count by any
// unambiguous prefix (see Parameter::is).
constexpr auto kRules = std::to_array<Rule>({
    {Naming::Posix, "rm srm rmdir shred unlink", nullptr, kDeletesFiles},
    // cmd's deletes and PowerShell's Remove-Item bypass the Recycle Bin, recursive or not.
    {Naming::Windows, "del erase rd rmdir remove-item ri rm", nullptr, kDeletesFiles},
    // The Delete method of each item, .NET's twin of Remove-Item ("gci | ForEach-Object Delete").
    {Naming::Windows, "foreach-object % foreach",
     [](const Invocation& c) { return calls_member(c, "delete"); }, kDeletesFiles},
    {Naming::Posix, "find",
     [](const Invocation& c) {
       bool exec_rm = false;
       for (std::size_t i = 0; c.args.size() >= 2 && i + 1 < c.lower.size(); ++i) {
         exec_rm = exec_rm || (c.lower[i] == "-exec" && shell::basename(c.lower[i + 1]) == "rm");
       }
       return exec_rm || c.lower_is({"-delete"});
     },
     "deletes every file it finds"},
    {Naming::Posix, "dd",
     [](const Invocation& c) {
       return c.any_lower([](std::string_view a) { return a.starts_with("of="); });
     },
     "overwrites a file or disk"},
    {Naming::Posix, "truncate", nullptr, kOverwritesFile},
    {Naming::Windows, "clear-content clc", nullptr, kOverwritesFile},
    {Naming::Posix, "mkfs newfs fdisk gpt mkfs.* newfs_*", nullptr, kRewritesDisk},
    {Naming::Windows, "format diskpart format-volume initialize-disk", nullptr, kRewritesDisk},
    {Naming::Posix, "diskutil",
     [](const Invocation& c) {
       return c.any_lower([](std::string_view a) {
         return a.starts_with("erase") || a.starts_with("zero") || a.starts_with("secureerase") ||
                one_of(a, {"reformat", "partitiondisk", "deletevolume", "deletecontainer"});
       });
     },
     kErasesDisk},
    {Naming::Windows, "clear-disk remove-partition", nullptr, kErasesDisk},
    {Naming::Posix, "shutdown poweroff halt reboot", nullptr, kShutsDown},
    {Naming::Windows, "shutdown stop-computer restart-computer", nullptr, kShutsDown},
    {Naming::Posix, "pkill killall", nullptr, kKills},
    {Naming::Posix, "kill", [](const Invocation& c) { return c.lower_is({"-kill", "-9", "-s"}); },
     kKills},
    // Without /f taskkill asks the program to close, and it can still offer to save.
    {Naming::Windows, "taskkill", [](const Invocation& c) { return cmd_switch(c, "f"); }, kKills},
    // Stop-Process ends programs at once, unsaved work and all, whatever -Force says. "kill" is
    // its alias in PowerShell, unless a signal named the POSIX way shows the POSIX kill.
    {Naming::Windows, "stop-process spps kill",
     [](const Invocation& c) { return c.windows_name != "kill" || !names_posix_signal(c); },
     kKills},
    {Naming::Windows, "foreach-object % foreach",
     [](const Invocation& c) { return calls_member(c, "kill"); }, kKills},
    {Naming::Posix, "launchctl",
     [](const Invocation& c) { return c.lower_is({"unload", "remove", "bootout", "disable"}); },
     kRemovesService},
    {Naming::Windows, "sc", [](const Invocation& c) { return c.lower_is({"delete"}); },
     kRemovesService},
    {Naming::Windows, "remove-service", nullptr, kRemovesService},
    {Naming::Posix, "crontab", [](const Invocation& c) { return has_flag(c.args, 'r', "--remove"); },
     "removes every scheduled job"},
    {Naming::Windows, "schtasks", [](const Invocation& c) { return cmd_switch(c, "delete"); },
     kRemovesJob},
    {Naming::Windows, "unregister-scheduledtask", nullptr, kRemovesJob},
    {Naming::Posix, "defaults", [](const Invocation& c) { return c.lower_is({"delete"}); },
     kDeletesSettings},
    {Naming::Windows, "reg", [](const Invocation& c) { return c.lower_is({"delete"}); },
     kDeletesSettings},
    {Naming::Windows, "remove-itemproperty rp", nullptr, kDeletesSettings},
    {Naming::Posix, "spctl",
     [](const Invocation& c) {
       return c.lower_is({"--disable", "--master-disable", "--global-disable"});
     },
     kSecurityChecksOff},
    // Microsoft Defender's -Disable... settings, each set to anything but false.
    {Naming::Windows, "set-mppreference",
     [](const Invocation& c) {
       return any_parameter(c, [](const Parameter& p) {
         return p.name.starts_with("disable") && !is_false(p.value());
       });
     },
     kSecurityChecksOff},
    {Naming::Posix, "csrutil tccutil nvram fdesetup systemsetup", nullptr, kSecuritySetting},
    // The boot configuration: anything but reading it.
    {Naming::Windows, "bcdedit",
     [](const Invocation& c) {
       return c.any_lower([](std::string_view a) {
         return (a.starts_with('/') || a.starts_with('-')) &&
                !one_of(a.substr(1), {"enum", "v", "store", "export", "?", "help"});
       });
     },
     kSecuritySetting},
    {Naming::Windows, "netsh",
     [](const Invocation& c) {
       const auto state = std::find(c.lower.begin(), c.lower.end(), "state");
       return c.lower_is({"advfirewall"}) && state != c.lower.end() &&
              std::next(state) != c.lower.end() && *std::next(state) == "off";
     },
     kSecuritySetting},
    {Naming::Windows, "set-netfirewallprofile",
     [](const Invocation& c) {
       return any_parameter(
           c, [](const Parameter& p) { return p.is("enabled", 7) && is_false(p.value()); });
     },
     kSecuritySetting},
    {Naming::Posix, "chmod chown chgrp",
     [](const Invocation& c) { return has_flag(c.args, 'R', "--recursive"); }, kPermissionsOnTree},
    {Naming::Windows, "icacls",
     [](const Invocation& c) {
       return cmd_switch(c, "t") &&
              std::any_of(kIcaclsChanges.begin(), kIcaclsChanges.end(),
                          [&](std::string_view change) { return cmd_switch(c, change); });
     },
     kPermissionsOnTree},
    {Naming::Windows, "takeown", [](const Invocation& c) { return cmd_switch(c, "r"); },
     kPermissionsOnTree},
    {Naming::Posix, "sudo su doas", nullptr, kAdministrator},
    {Naming::Windows, "runas sudo", nullptr, kAdministrator},
    // -Verb needs all four letters: "-verb" is also the start of -Verbose.
    {Naming::Windows, "start-process saps start",
     [](const Invocation& c) {
       return any_parameter(
           c, [](const Parameter& p) { return p.is("verb", 4) && p.value() == "runas"; });
     },
     kAdministrator},
    // Shell.Application's ShellExecute(program, arguments, folder, verb, window), its twin.
    {Naming::Windows, "*.shellexecute",
     [](const Invocation& c) { return c.lower.size() >= 4 && c.lower[3] == "runas"; },
     kAdministrator},
    {Naming::Posix, "git",
     [](const Invocation& c) { return git_discards_work(c.words); },
     "discards work that is not committed"},
});

// Every name of the rules, so that a command that none of them names (most commands) is passed
// over without reading the table.
class RuleNames {
 public:
  RuleNames() {
    for (const Rule& rule : kRules) {
      rule.any_name([&](std::string_view name) {
        if (name.starts_with('*')) {
          suffixes_.push_back(name.substr(1));
        } else if (name.ends_with('*')) {
          prefixes_.push_back(name.substr(0, name.size() - 1));
        } else {
          exact_.insert(name);
        }
        return false;
      });
    }
  }

  [[nodiscard]] bool may_name(const Invocation& command) const {
    return exact_.contains(command.program) || exact_.contains(command.windows_name) ||
           std::any_of(
               prefixes_.begin(), prefixes_.end(),
               [&](std::string_view prefix) { return command.program.starts_with(prefix); }) ||
           std::any_of(suffixes_.begin(), suffixes_.end(), [&](std::string_view suffix) {
             return std::string_view(command.windows_name).ends_with(suffix);
           });
  }

 private:
  std::unordered_set<std::string_view> exact_;
  std::vector<std::string_view> prefixes_;
  std::vector<std::string_view> suffixes_;
};

const RuleNames& rule_names() {
  static const RuleNames names;
  return names;
}

// A braced word that is a program some rule names, or one that runs commands: PowerShell's
// script block of one word ("Invoke-Command {Restart-Computer}"), run as a command of its own.
std::optional<std::string> one_word_block(std::string_view word) {
  if (word.size() < 3 || word.front() != '{' || word.back() != '}') {
    return std::nullopt;
  }
  const std::string_view inner = word.substr(1, word.size() - 2);
  if (inner.find_first_of("{}") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::array<std::string, 1> block{std::string(inner)};
  const Invocation command(block);
  if (!rule_names().may_name(command) && !is_launcher(command.windows_name)) {
    return std::nullopt;
  }
  return block[0];
}

// How many command lines started by command lines are looked into. What a deeper one would run
// is not read, so the line is asked about rather than passed.
constexpr int kMaxLaunchDepth = 4;

std::optional<std::string_view> destructive_reason(std::span<const std::string> words,
                                                   const Input& input, bool built, int depth);
std::optional<std::string_view> line_reason(std::string& line, bool escapes, int depth);

// Calls `each(reason)` with the reason for `words`, one simple command of a line whose earlier
// commands set `aliases`, as typed, and then as the alias it names resolves (a POSIX shell's alias
// as the line its text begins), since another shell runs it as typed; until `each` answers false.
template <typename Each>
void reasons_with_aliases(Aliases& aliases, std::span<const std::string> words, const Input& input,
                          bool built, int depth, Each each) {
  if (words.empty()) {
    return;
  }
  aliases.learn(words);
  if (const auto reason = destructive_reason(words, input, built, depth);
      reason && !each(*reason)) {
    return;
  }
  if (const std::optional<std::vector<std::string>> resolved = aliases.resolve(words)) {
    if (const auto reason = destructive_reason(*resolved, input, built, depth);
        reason && !each(*reason)) {
      return;
    }
  }
  if (std::optional<std::string> expanded = aliases.expand(words)) {
    if (const auto reason = line_reason(*expanded, true, depth)) {
      each(*reason);
    }
  }
}

// The reason for the commands of `line`, a line that a command runs (a shell's body, an alias's
// text), read as the level below `depth`, a backslash in it escaping the character after it where
// `escapes` says so; the line is given back once no reading points into it.
std::optional<std::string_view> line_reason(std::string& line, bool escapes, int depth) {
  if (depth == kMaxLaunchDepth) {
    return kNestedTooDeep;
  }
  if (created_block_run(line)) {
    return kUnreadable;
  }
  std::optional<std::string_view> twin;
  for_each_dotnet_twin(line, [&](std::string_view reason, std::string_view) {
    twin = reason;
    return false;
  });
  if (twin) {
    return twin;
  }
  // In a Windows shell's line a backslash is part of a path, never an escape: its words are read
  // as typed. In a POSIX shell's they are read with their escapes, alone: PowerShell's splats and
  // start infos, which the words as typed are kept for, are no POSIX shell's.
  const shell::TypedCommands inner =
      escapes ? shell::typed_commands(line, false) : shell::typed_words(line);
  LineReading reading(line, inner);
  // The line is held while deeper lines are read only where its start infos point into it.
  if (!reading.points_into_line()) {
    std::string().swap(line);
  }
  std::optional<std::string_view> found;
  reading.read(inner, [&](std::size_t, const LineReading::Run& run) {
    if (run.unreadable) {
      found = kUnreadable;
      return false;
    }
    reasons_with_aliases(reading.aliases(), run.words, run.input, run.built, depth + 1,
                         [&](std::string_view reason) {
                           found = reason;
                           return false;
                         });
    return !found;
  });
  return found;
}

// The reason for `words`, a command that a command starts, read as the level below `depth`.
std::optional<std::string_view> started_reason(std::span<const std::string> words,
                                               const Input& input, bool built, int depth) {
  if (words.empty()) {
    return std::nullopt;
  }
  if (depth == kMaxLaunchDepth) {
    return kNestedTooDeep;
  }
  const Statement statement(words);
  return destructive_reason(statement.command(), input, built, depth + 1);
}

// The reason for one reading of a simple command: what it starts, then the rules.
std::optional<std::string_view> reason_of(Invocation& command, const Input& input, bool built,
                                          int depth) {
  Launch launch = launch_of(command, input, built);
  const bool by_rules = !launch.interpreter && rule_names().may_name(command);
  if (!by_rules || !launch.lines.empty() || !launch.programs.empty() || !launch.words.empty()) {
    command.drop_lower();
  }
  for (Launch::Line& line : launch.lines) {
    if (const auto reason = line_reason(line.text, line.escapes, depth)) {
      return reason;
    }
  }
  for (std::string& program : launch.programs) {
    const std::vector<std::string> words = shell::program_words(program);
    std::string().swap(program);
    if (const auto reason = started_reason(words, Input{}, false, depth)) {
      return reason;
    }
  }
  if (const auto reason = started_reason(launch.words, input, built, depth)) {
    return reason;
  }
  if (launch.unreadable) {
    return launch.unreadable;
  }
  if (!by_rules) {
    return std::nullopt;
  }
  if (command.lower.size() != command.args.size()) {
    command.make_lower();
  }
  for (const Rule& rule : kRules) {
    if (rule.names_program(command) && (rule.holds == nullptr || rule.holds(command))) {
      return rule.reason;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> destructive_reason(std::span<const std::string> words,
                                                   const Input& input, bool built, int depth) {
  // PowerShell's dot-sourcing before a command runs the command (". Remove-Item x"), as cmd's
  // echo-off before the program word does ("@del x", "@ del x"); they may come in any number and
  // order ("@ . @. del x"), and are passed over in one walk. The program word without its "@"s is
  // a copy, made once.
  std::size_t at = 0;
  std::string_view front;
  std::optional<std::string> without_echo_off;
  for (; at < words.size(); ++at) {
    front = words[at];
    // "@" alone or "@@": the program word follows.
    const std::size_t echo_off = front.find_first_not_of('@');
    if (echo_off == std::string_view::npos) {
      continue;
    }
    front.remove_prefix(echo_off);
    if (front != "." || at + 1 == words.size()) {
      if (echo_off > 0) {
        without_echo_off = std::string(front);
      }
      break;
    }
  }
  if (at == words.size()) {
    return std::nullopt;
  }
  std::vector<std::string> plain;
  if (without_echo_off) {
    plain.reserve(words.size() - at);
    plain.push_back(std::move(*without_echo_off));
    plain.insert(plain.end(), words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
    words = plain;
  } else {
    words = words.subspan(at);
  }
  Invocation command(words);
  if (const auto reason = reason_of(command, input, built, depth)) {
    return reason;
  }
  // cmd ends the program word at a "/", so the switches may be glued to it ("rd/s/q x"); read so
  // when the word read as a path names nothing that starts commands.
  const std::string_view program = words.front();
  const std::size_t slash = program.find('/');
  if (slash != 0 && slash != std::string_view::npos &&
      program.substr(0, slash).find('\\') == std::string_view::npos &&
      !is_launcher(command.windows_name)) {
    std::vector<std::string> glued{std::string(program.substr(0, slash)),
                                   std::string(program.substr(slash))};
    glued.insert(glued.end(), words.begin() + 1, words.end());
    Invocation glued_command(glued);
    if (const auto reason = reason_of(glued_command, input, built, depth)) {
      return reason;
    }
  }
  for (const std::string& word : command.args) {
    if (const auto block = one_word_block(word)) {
      if (const auto reason = destructive_reason(std::span(&*block, 1), Input{}, false, depth)) {
        return reason;
      }
    }
  }
  return std::nullopt;
}

template <typename Kind>
constexpr bool is_use_v =
    std::is_same_v<Kind, action::LeftClick> || std::is_same_v<Kind, action::RightClick> ||
    std::is_same_v<Kind, action::MiddleClick> || std::is_same_v<Kind, action::DoubleClick> ||
    std::is_same_v<Kind, action::TripleClick> || std::is_same_v<Kind, action::LeftClickDrag> ||
    std::is_same_v<Kind, action::Key> || std::is_same_v<Kind, action::HoldKey> ||
    std::is_same_v<Kind, action::Type>;

// Typing: into a credential app, a terminal, or a messaging app with a Return in the text.
void classify_typing(std::string_view text, const AppIdentity& app,
                     std::vector<Finding>& findings) {
  if (in_list(credential_apps(), app.bundle)) {
    findings.push_back({ApprovalClass::CredentialEntry, fmt::format("typing into {}", app.name)});
  } else if (in_list(terminals(), app.bundle)) {
    std::vector<Finding> found = classify_command(text);
    findings.insert(findings.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
  } else if (in_list(messaging_apps(), app.bundle) && text.find('\n') != std::string_view::npos) {
    findings.push_back({ApprovalClass::ExternalSend,
                        fmt::format("typing a line ending in Return into {}", app.name)});
  }
}

void classify_keys(std::string_view text, const AppIdentity& app, std::vector<Finding>& findings) {
  const Combo combo = Combo::parse(text);
  const std::string in_app = fmt::format("{} in {}", text, app.name);
  // Emptying the trash. Windows has no key for emptying the Recycle Bin; its twins are the
  // commands that do (Clear-RecycleBin, a delete of $Recycle.Bin), among the data-loss detectors.
  if (ascii_lower(app.bundle) == kFileManager && combo.key == "delete" && combo.meta &&
      combo.shift && !combo.ctrl) {
    findings.push_back({ApprovalClass::IrreversibleDataLoss, in_app});
  }
  const bool is_return = combo.key == "return";
  bool sends = false;
  if (in_list(messaging_apps(), app.bundle)) {
    sends = is_return && !combo.shift && !combo.alt;
  } else if (in_list(mail_apps(), app.bundle)) {
    sends = (is_return && (combo.meta || combo.ctrl) && !combo.alt) ||
            (combo.key == "d" && combo.meta && combo.shift && !combo.ctrl && !combo.alt);
  } else if (in_list(browsers(), app.bundle)) {
    sends = is_return && (combo.meta || combo.ctrl) && !combo.shift && !combo.alt;
  }
  if (sends) {
    findings.push_back({ApprovalClass::ExternalSend, in_app});
  }
  if (destructive_key(combo)) {
    findings.push_back({ApprovalClass::DestructiveKey, in_app});
  }
}

}  // namespace

void PrintTo(const Finding& finding, std::ostream* out) {
  *out << "Finding{" << agent_core::policy::json_name(finding.class_) << ", \"" << finding.evidence
       << "\"}";
}

AppList credential_apps() {
  return kCredentialApps;
}
AppList terminals() {
  return kTerminals;
}
AppList messaging_apps() {
  return kMessagingApps;
}
AppList mail_apps() {
  return kMailApps;
}
AppList sensitive_apps() {
  return kSensitiveApps;
}
AppList browsers() {
  return kBrowsers;
}
AppList system_ui() {
  return kSystemUi;
}

bool in_list(AppList list, std::string_view bundle_id) {
  const std::string lower = ascii_lower(bundle_id);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

bool is_system_ui(std::string_view bundle_id) {
  return in_list(system_ui(), bundle_id);
}

bool is_use(const Action& action) {
  return std::visit([](const auto& kind) { return is_use_v<std::decay_t<decltype(kind)>>; },
                    action.kind);
}

Combo Combo::parse(std::string_view text) {
  Combo combo;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      plus = text.size();
    }
    const std::string piece =
        ascii_lower(support::utf8::trim_white_space(text.substr(start, plus - start)));
    start = plus + 1;
    if (piece.empty()) {
      continue;
    }
    if (one_of(piece, {"cmd", "win", "meta", "super", "command"})) {
      combo.meta = true;
    } else if (one_of(piece, {"ctrl", "control"})) {
      combo.ctrl = true;
    } else if (one_of(piece, {"alt", "opt", "option"})) {
      combo.alt = true;
    } else if (piece == "shift") {
      combo.shift = true;
    } else if (one_of(piece, {"del", "delete", "backspace", "kp_delete"})) {
      combo.key = "delete";
    } else if (one_of(piece, {"esc", "escape"})) {
      combo.key = "escape";
    } else if (one_of(piece, {"enter", "return", "kp_enter"})) {
      combo.key = "return";
    } else {
      combo.key = piece;
    }
  }
  return combo;
}

bool destructive_key(const Combo& combo) {
  return std::any_of(kDestructiveKeys.begin(), kDestructiveKeys.end(), [&](const KeyRule& rule) {
    return combo.meta == rule.meta && combo.ctrl == rule.ctrl && combo.alt == rule.alt &&
           combo.shift == rule.shift && combo.key == rule.key;
  });
}

std::vector<Finding> classify_action(const Action& action, const std::optional<AppIdentity>& app) {
  std::vector<Finding> findings;
  if (const auto* typing = std::get_if<action::Type>(&action.kind)) {
    if (!app) {
      return classify_command(typing->text);
    }
    classify_typing(typing->text, *app, findings);
  }
  const std::string* keys = nullptr;
  if (const auto* key = std::get_if<action::Key>(&action.kind)) {
    keys = &key->text;
  } else if (const auto* held = std::get_if<action::HoldKey>(&action.kind)) {
    keys = &held->text;
  }
  if (keys != nullptr) {
    if (!app) {
      if (destructive_key(Combo::parse(*keys))) {
        findings.push_back({ApprovalClass::DestructiveKey, *keys});
      }
      return findings;
    }
    classify_keys(*keys, *app, findings);
  }
  if (app && is_use(action) &&
      (in_list(credential_apps(), app->bundle) || in_list(sensitive_apps(), app->bundle))) {
    findings.push_back({ApprovalClass::SensitiveApp, app->name});
  }
  return findings;
}

std::span<const std::string> skip_wrappers(std::span<const std::string> words) {
  std::size_t i = 0;
  while (i < words.size() && is_posix_wrapper(words[i])) {
    ++i;
  }
  return words.subspan(i);
}

bool has_flag(std::span<const std::string> words, char short_name, std::string_view long_name) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
    if (word == long_name) {
      return true;
    }
    return word.starts_with('-') && !word.starts_with("--") &&
           std::all_of(word.begin() + 1, word.end(), support::is_ascii_alnum) &&
           word.find(short_name, 1) != std::string::npos;
  });
}

std::optional<std::string_view> destructive_argv(std::span<const std::string> words) {
  return destructive_reason(words, Input{}, false, 0);
}

namespace {

constexpr std::size_t kNotKept = std::numeric_limits<std::size_t>::max();

// The next byte of `evidence` from `at` on that its key keeps, and where the key's byte after it
// is looked for: the carets and backticks that one reading of a line keeps and another reads ("git
// reset --hard HEAD^" is "HEAD" to cmd) are passed over, and a typographic quote is the plain
// quote that PowerShell reads it as ('rm ‘x’' is "rm 'x'").
struct KeyByte {
  char byte;
  std::size_t next;
};
std::optional<KeyByte> key_byte(std::string_view evidence, std::size_t at) {
  while (at < evidence.size() && (evidence[at] == '^' || evidence[at] == '`')) {
    ++at;
  }
  if (at == evidence.size()) {
    return std::nullopt;
  }
  if (const char plain = shell::typographic_quote(evidence, at); plain != 0) {
    return KeyByte{plain, at + 3};
  }
  return KeyByte{evidence[at], at + 1};
}

// A finding's evidence as its key keeps it, hashed with its class.
std::uint64_t key_hash(ApprovalClass class_, std::string_view evidence) {
  std::uint64_t hash = 14695981039346656037ULL ^ static_cast<std::uint64_t>(class_);
  for (auto byte = key_byte(evidence, 0); byte; byte = key_byte(evidence, byte->next)) {
    hash = (hash ^ static_cast<unsigned char>(byte->byte)) * 1099511628211ULL;
  }
  return hash;
}

bool same_key(std::string_view a, std::string_view b) {
  auto i = key_byte(a, 0);
  auto j = key_byte(b, 0);
  for (; i && j; i = key_byte(a, i->next), j = key_byte(b, j->next)) {
    if (i->byte != j->byte) {
      return false;
    }
  }
  return !i && !j;
}

// The findings of a line as they are made, each reading and splitting of it in turn: one finding
// per command, so a finding that one made already (but for carets, backticks and typographic
// quotes) is not repeated. A line may hold as many distinct commands as it has words: past
// kMaxRepeatedFindings distinct evidences of one class and reason the further ones are counted,
// not kept, and end the list as one finding that says how many they are; they are remembered by a
// hash of their evidence only.
class FindingList {
 public:
  void add(ApprovalClass class_, std::string evidence, std::string_view reason) {
    const auto [seen, is_new] = seen_.try_emplace(key_hash(class_, evidence));
    if (!is_new) {
      const std::size_t index = seen->second;
      if (index != kNotKept &&
          (findings_[index].class_ != class_ || !same_key(findings_[index].evidence, evidence))) {
        // Another evidence of the same hash, which cannot be remembered beside it.
        std::size_t unremembered = kNotKept;
        place(class_, std::move(evidence), reason, unremembered);
      }
      return;
    }
    place(class_, std::move(evidence), reason, seen->second);
  }

  std::vector<Finding> take() && {
    const auto noun = [](std::size_t n) { return n == 1 ? "command" : "commands"; };
    for (const Group& group : groups_) {
      if (group.folded > 0) {
        findings_.push_back(
            {group.class_,
             group.reason.empty()
                 ? fmt::format("{} more {} like these", group.folded, noun(group.folded))
                 : fmt::format("{} more {} like these ({})", group.folded, noun(group.folded),
                               group.reason)});
      }
    }
    return std::move(findings_);
  }

 private:
  struct Group {
    ApprovalClass class_;
    std::string_view reason;
    std::size_t kept = 0;
    std::size_t folded = 0;
  };
  // `seen`: where its first time is in findings_, kNotKept when it is folded.
  void place(ApprovalClass class_, std::string evidence, std::string_view reason,
             std::size_t& seen) {
    auto group = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) {
      return g.class_ == class_ && g.reason == reason;
    });
    if (group == groups_.end()) {
      group = groups_.insert(groups_.end(), Group{class_, reason});
    }
    if (group->kept < kMaxRepeatedFindings) {
      ++group->kept;
      seen = findings_.size();
      findings_.push_back({class_, std::move(evidence)});
    } else {
      ++group->folded;
      seen = kNotKept;
    }
  }

  std::vector<Finding> findings_;
  std::vector<Group> groups_;
  std::unordered_map<std::uint64_t, std::size_t> seen_;
};

// `text`, then " (reason)" when there is a reason, within what a card shows: the text is cut.
template <typename Append>
std::string evidence_of(std::string_view reason, Append append) {
  CutText text(stop::kMaxEvidenceChars - (reason.empty() ? 0 : reason.size() + 3));
  append(text);
  std::string evidence = std::move(text).take();
  if (!reason.empty()) {
    evidence += fmt::format(" ({})", reason);
  }
  return evidence;
}

// `words` joined with blanks: a command the line does not write out as such (a splat expanded, a
// command inside quotes).
std::string evidence_of(std::span<const std::string> words, std::string_view reason) {
  return evidence_of(reason, [&](CutText& text) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if ((i > 0 && !text.append(" ")) || !text.append(words[i])) {
        return;
      }
    }
  });
}

// The text in parentheses from the "(" at `open` of `line` to its ")", quotes honoured, as far as
// a card shows (in bytes, which a command of many would otherwise read again and again): what a
// subexpression or an argument in parentheses that ended a command holds.
std::string_view parenthesised(std::string_view line, std::size_t open) {
  const std::size_t reach = stop::kMaxEvidenceChars;
  int depth = 0;
  char quote = 0;
  std::size_t at = open;
  for (; at < line.size() && at - open < reach; ++at) {
    const char c = line[at];
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return line.substr(open, at + 1 - open);
    }
  }
  return line.substr(open, at - open);
}

// The findings for one reading of a command line.
void classify_reading(std::string_view command, FindingList& findings) {
  for (stop::StopMatch& match : stop::detect_in_command(command)) {
    findings.add(match.class_, std::move(match.evidence), match.reason);
  }
  // Judges the command `rest` that a statement runs after the commands that set `aliases`, shown
  // to the owner as `shown(reason)` gives it; `input`: what it reads;
  // `built`: an argument built while the line runs follows its words. Whether it found something.
  const auto judge = [&](Aliases& aliases, std::span<const std::string> rest, const Input& input,
                         bool built, const auto& shown) {
    if (rest.empty()) {
      return false;
    }
    bool found = false;
    const auto has_word = [&](auto predicate) {
      return std::any_of(rest.begin(), rest.end(), predicate);
    };
    if (shell::basename(rest.front()) == "security" &&
        has_word([](const std::string& w) { return w.find("password") != std::string::npos; }) &&
        has_word([](const std::string& w) { return w == "-w" || w == "-g"; })) {
      findings.add(ApprovalClass::CredentialEntry, shown(std::string_view()), {});
      found = true;
    }
    // As typed, and as the alias it names resolves: each reading's reason is kept.
    reasons_with_aliases(aliases, rest, input, built, 0, [&](std::string_view reason) {
      findings.add(ApprovalClass::DestructiveCommand, shown(reason), reason);
      found = true;
      return true;
    });
    return found;
  };
  // The text of `span`, as the line writes it, on one line: a line break within it, and the
  // blanks around it, are one blank.
  const auto as_written = [&](std::pair<std::size_t, std::size_t> span) {
    // No more than a card can show is read of it (CutText takes at most four bytes a character).
    const std::size_t reach = std::min(span.second - span.first, 4 * stop::kMaxEvidenceChars + 4);
    return [text = command.substr(span.first, reach)](std::string_view reason) {
      return evidence_of(reason, [&](CutText& cut) {
        bool first = true;
        for (std::size_t at = 0; at < text.size();) {
          const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
          const std::string_view line = support::utf8::trim_white_space(text.substr(at, end - at));
          if (!line.empty()) {
            if ((!first && !cut.append(" ")) || !cut.append(line)) {
              return;
            }
            first = false;
          }
          at = end + 1;
        }
      });
    };
  };
  // Where command `index` of `split` is written, through what the "(" that ended it holds, which
  // the owner is shown after its words ("eval $(ssh-agent -s)"); `next` walks the commands so
  // ended, in order.
  const auto span_of = [&](const shell::TypedCommands& split, std::size_t index,
                           std::size_t& next) {
    std::pair<std::size_t, std::size_t> span = split.spans[index];
    while (next < split.parens.size() && split.parens[next].first < index) {
      ++next;
    }
    if (next < split.parens.size() && split.parens[next].first == index) {
      const std::size_t open = split.parens[next].second;
      span.second = std::max(span.second, open + parenthesised(command, open).size());
    }
    return span;
  };
  // Each command of the first splitting, where it is written and whether it was found: a command
  // of the second splitting that begins where one of them does is that command, shown as it is,
  // and one inside a command found is part of what that finding shows.
  struct Read {
    std::pair<std::size_t, std::size_t> span;
    bool found;
    // Read for the values the line gives it (a splat's tables, a start info), which the reading
    // with quotes ignored does not know.
    bool valued = false;
  };
  std::vector<Read> read;
  {
    // With quotes honoured a backslash takes the next character literally: the launchers'
    // expansions are read with the words as typed, backslashes kept ("C:\Users\anna").
    const bool backslash = command.find('\\') != std::string_view::npos;
    const shell::TypedCommands split = shell::typed_commands(command, backslash);
    read.reserve(split.commands.size());
    // A command that splats a hashtable written out on the line, or starts a start info that the
    // line describes, is read, and shown, with the parameters or the program it stands for.
    LineReading reading(command, split);
    std::size_t next = 0;
    // The here-documents of the commands found, which their findings show: the lines of such a
    // body are no findings of their own.
    std::vector<std::pair<std::size_t, std::size_t>> bodies_shown;
    std::size_t next_body = 0;
    std::size_t next_input = 0;
    reading.read(split, [&](std::size_t i, const LineReading::Run& run) {
      const std::pair<std::size_t, std::size_t> span = span_of(split, i, next);
      while (next_body < bodies_shown.size() && bodies_shown[next_body].second <= span.first) {
        ++next_body;
      }
      if (next_body < bodies_shown.size() && bodies_shown[next_body].first <= span.first) {
        read.push_back({span, false, false});
        return true;
      }
      const auto shown = as_written(span);
      bool found = false;
      if (run.unreadable) {
        findings.add(ApprovalClass::DestructiveCommand, shown(kUnreadable), kUnreadable);
        found = true;
      } else if (run.shown) {
        found = judge(reading.aliases(), run.words, run.input, run.built,
                      [&](std::string_view reason) { return evidence_of(*run.shown, reason); });
      } else {
        found = judge(reading.aliases(), run.words, run.input, run.built, shown);
      }
      for (; next_input < split.inputs.size() && split.inputs[next_input].command <= i;
           ++next_input) {
        if (found && split.inputs[next_input].command == i) {
          bodies_shown.push_back(split.inputs[next_input].span);
        }
      }
      // A command read once for each value it may be given is found when any of them is.
      const bool valued = run.shown.has_value() || run.unreadable;
      if (!read.empty() && read.back().span == span) {
        read.back().found = read.back().found || found;
        read.back().valued = read.back().valued || valued;
      } else {
        read.push_back({span, found, valued});
      }
      return true;
    });
  }
  {
    // The reading with quotes ignored: a command hidden in a quoted argument is read too. What
    // the statements before a command hold is not known there: the quotes that hold it are gone.
    Aliases aliases;
    // What feeds a command is known only where quotes are honoured: "a | cmd" in quotes is text.
    // A here-document's body is written out either way, and is what the command reads: "pwsh -c -
    // <<'EOF'" reads it, not the keyboard.
    const shell::TypedCommands split = shell::commands_ignoring_quotes(command);
    std::size_t next_input = 0;
    const auto written_for = [&](std::size_t i) {
      Input input;
      for (; next_input < split.inputs.size() && split.inputs[next_input].command <= i;
           ++next_input) {
        if (split.inputs[next_input].command == i) {
          input = {true, split.inputs[next_input].text};
        }
      }
      return input;
    };
    std::size_t next = 0;
    std::size_t first = 0;        // the first command of `read` not yet passed
    std::size_t found_until = 0;  // the end of the commands found that begin so far
    for (std::size_t i = 0; i < split.commands.size(); ++i) {
      const std::pair<std::size_t, std::size_t> span = span_of(split, i, next);
      std::optional<std::pair<std::size_t, std::size_t>> same;
      bool same_found = false;
      bool same_valued = false;
      std::size_t covered = found_until;  // by the commands found that begin before this one
      for (; first < read.size() && read[first].span.first <= span.first; ++first) {
        if (read[first].span.first == span.first) {
          same = read[first].span;
          // Found with its quotes read, the command's finding shows it: read with its quotes
          // ignored, the text a call is given may read as a variable ("InvokeScript('$p = ...')").
          same_found = read[first].found;
          same_valued = read[first].valued;
        } else if (read[first].found) {
          covered = std::max(covered, read[first].span.second);
        }
        if (read[first].found) {
          found_until = std::max(found_until, read[first].span.second);
        }
      }
      const Statement statement(split.commands[i], split.quoted[i]);
      const Input input = written_for(i);
      if (span.first < covered || same_found) {
        continue;  // inside a command found, whose finding shows it
      }
      if (same_valued) {
        continue;  // read for each value it is given, which the words alone do not show
      }
      if (same) {
        judge(aliases, statement.command(), input, false, as_written(*same));
      } else {
        // A command inside quotes ("echo \"a; rm -rf y\""): shown by its words, its quotes left
        // out.
        judge(aliases, statement.command(), input, false,
              [&](std::string_view reason) { return evidence_of(split.commands[i], reason); });
      }
    }
  }
  // A script block made from a variable and run: the splitting reads no command in it.
  if (const auto run = created_block_run(command)) {
    findings.add(ApprovalClass::DestructiveCommand,
                 evidence_of(kUnreadable, [&](CutText& text) { text.append(*run); }), kUnreadable);
  }
  // A .NET call that deletes or kills: the splitting reads no command in it.
  for_each_dotnet_twin(command, [&](std::string_view reason, std::string_view call) {
    findings.add(ApprovalClass::DestructiveCommand,
                 evidence_of(reason, [&](CutText& text) { text.append(call); }), reason);
    return true;
  });
}

}  // namespace

std::vector<Finding> classify_command(std::string_view typed) {
  // A caret continues a line and escapes a character only in cmd, a backtick only in PowerShell,
  // and another shell runs the lines as typed: each reading is judged, one after the other.
  FindingList findings;
  const auto classify_readings = [&](std::string_view text) {
    if (const std::optional<std::string> by_cmd = cmd_reading(text)) {
      classify_reading(*by_cmd, findings);
    }
    if (const std::optional<std::string> by_powershell = powershell_reading(text)) {
      classify_reading(*by_powershell, findings);
    }
    classify_reading(text, findings);
  };
  classify_readings(typed);
  // A carriage return alone is a blank to a shell that reads the line whole, and ends the line
  // where it is typed into a terminal, as the Return key, or read by PowerShell: both are judged.
  if (const std::optional<std::string> by_terminal = terminal_reading(typed)) {
    classify_readings(*by_terminal);
  }
  return std::move(findings).take();
}

}  // namespace agent_policy::classify
