#include "agent_policy/classify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <type_traits>
#include <variant>

#include "agent_policy/shell.hpp"
#include "agent_policy/stop.hpp"
#include "support/utf8.hpp"

namespace agent_policy::classify {
namespace {

namespace action = agent_core::types::action;
using agent_core::types::Action;

constexpr std::array<std::string_view, 8> kCredentialApps{
    "com.apple.securityagent", "com.apple.loginwindow",          "com.apple.keychainaccess",
    "com.apple.passwords",     "com.1password.1password",        "com.agilebits.onepassword7",
    "com.bitwarden.desktop",   "com.lastpass.lastpassmacdesktop"};
constexpr std::array<std::string_view, 14> kTerminals{
    "com.apple.terminal", "com.googlecode.iterm2", "dev.warp.warp-stable", "dev.warp.warp",
    "org.alacritty", "io.alacritty", "net.kovidgoyal.kitty", "co.zeit.hyper",
    "com.github.wez.wezterm", "com.mitchellh.ghostty", "org.tabby",
    // Command Prompt and PowerShell (Windows PowerShell and PowerShell 7).
    "cmd.exe", "powershell.exe", "pwsh.exe"};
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
constexpr std::array<std::string_view, 11> kSensitiveApps{
    "com.apple.systempreferences", "com.apple.diskutility", "com.apple.activitymonitor",
    "com.apple.scripteditor2", "com.apple.automator", "com.apple.installer",
    "com.apple.coreservices.uiagent", "com.apple.migrationassistant", "com.apple.directoryutility",
    // Registry Editor and Task Manager.
    "regedit.exe", "taskmgr.exe"};
constexpr std::array<std::string_view, 10> kBrowsers{
    "com.apple.safari",     "com.google.chrome",       "com.google.chrome.canary",
    "org.mozilla.firefox",  "com.microsoft.edgemac",   "company.thebrowser.browser",
    "com.brave.browser",    "com.operasoftware.opera", "com.vivaldi.vivaldi",
    "org.chromium.chromium"};
constexpr std::array<std::string_view, 6> kSystemUi{
    "com.apple.dock",      "com.apple.systemuiserver",       "com.apple.controlcenter",
    "com.apple.spotlight", "com.apple.notificationcenterui", "com.apple.windowmanager"};

constexpr std::string_view kFileManager = "com.apple.finder";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

std::string joined(std::span<const std::string> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out.append(words[i]);
  }
  return out;
}

// A combination with exactly these modifiers and this key.
struct KeyRule {
  bool meta, ctrl, alt, shift;
  std::string_view key;
};

constexpr std::array<KeyRule, 9> kDestructiveKeys{{
    {true, false, false, false, "delete"},  // move to the trash
    {true, false, false, true, "delete"},   // empty the trash
    {true, false, true, true, "delete"},    // empty the trash without asking
    {true, false, false, false, "q"},       // quit the app
    {true, false, true, false, "escape"},   // force quit
    // The Windows twins: close the window, close the tab or the app, quit, delete for good.
    {false, false, true, false, "f4"},
    {false, true, false, false, "w"},
    {false, true, false, false, "q"},
    {false, false, false, true, "delete"},
}};

constexpr std::string_view kDeletesFiles = "deletes files permanently, not to the Trash";
constexpr std::string_view kRewritesDisk = "rewrites a disk";
constexpr std::string_view kShutsDown = "shuts the computer down";
constexpr std::string_view kKills = "kills running programs";
constexpr std::string_view kDeletesSettings = "deletes an app's settings";

bool git_discards_work(std::span<const std::string> words) {
  const auto any_word = [](const shell::Words& invocation, auto predicate) {
    return std::any_of(invocation.begin(), invocation.end(), predicate);
  };
  for (const shell::Words& invocation : shell::git_subcommand_args(words, "reset")) {
    if (any_word(invocation, [](const std::string& w) { return w == "--hard"; })) {
      return true;
    }
  }
  for (const shell::Words& invocation : shell::git_subcommand_args(words, "clean")) {
    if (has_flag(invocation, 'f', "--force")) {
      return true;
    }
  }
  for (const shell::Words& invocation : shell::git_subcommand_args(words, "branch")) {
    if (any_word(invocation, [](const std::string& w) {
          return w.starts_with('-') && !w.starts_with("--") && w.find('D') != std::string::npos;
        })) {
      return true;
    }
  }
  for (const shell::Words& invocation : shell::git_subcommand_args(words, "stash")) {
    if (!invocation.empty() && (invocation.front() == "clear" || invocation.front() == "drop")) {
      return true;
    }
  }
  for (const shell::Words& invocation : shell::git_subcommand_args(words, "checkout")) {
    if (any_word(invocation, [](const std::string& w) { return w == "--"; })) {
      return true;
    }
  }
  for (const shell::Words& invocation : shell::git_subcommand_args(words, "restore")) {
    if (!any_word(invocation, [](const std::string& w) { return w == "--staged"; })) {
      return true;
    }
  }
  return false;
}

// The Windows commands, whose names Windows matches ignoring case and with or without their
// ".exe" or ".com" extension.
std::optional<std::string_view> windows_destructive(std::string_view program,
                                                    std::span<const std::string> lower_args) {
  std::string name = ascii_lower(program);
  for (const std::string_view extension : {".exe", ".com"}) {
    if (name.ends_with(extension)) {
      name.resize(name.size() - extension.size());
      break;
    }
  }
  const auto any_arg = [&](std::string_view wanted) {
    return std::find(lower_args.begin(), lower_args.end(), wanted) != lower_args.end();
  };
  if (one_of(name, {"del", "rd", "rmdir"}) && any_arg("/s")) {
    return kDeletesFiles;
  }
  if (name == "remove-item" && any_arg("-recurse")) {
    return kDeletesFiles;
  }
  if (one_of(name, {"format", "diskpart"})) {
    return kRewritesDisk;
  }
  if (name == "reg" && any_arg("delete")) {
    return kDeletesSettings;
  }
  if (one_of(name, {"stop-computer", "restart-computer", "shutdown"})) {
    return kShutsDown;
  }
  if (name == "taskkill" && any_arg("/f")) {
    return kKills;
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
  for (; i < words.size(); ++i) {
    const std::string_view name = shell::basename(words[i]);
    const bool assignment = name.find('=') != std::string_view::npos && !name.starts_with('-') &&
                            !name.starts_with('=');
    if (!assignment &&
        !one_of(name, {"env", "nice", "time", "exec", "nohup", "xargs", "command"})) {
      break;
    }
  }
  return words.subspan(i);
}

bool has_flag(std::span<const std::string> words, char short_name, std::string_view long_name) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
    if (word == long_name) {
      return true;
    }
    return word.starts_with('-') && !word.starts_with("--") &&
           std::all_of(word.begin() + 1, word.end(), is_ascii_alnum) &&
           word.find(short_name, 1) != std::string::npos;
  });
}

std::optional<std::string_view> destructive_argv(std::span<const std::string> words) {
  if (words.empty()) {
    return std::nullopt;
  }
  const std::string_view program = shell::basename(words.front());
  const std::span<const std::string> args = words.subspan(1);
  std::vector<std::string> lower;
  lower.reserve(args.size());
  for (const std::string& arg : args) {
    lower.push_back(ascii_lower(arg));
  }
  const auto any_lower = [&](auto predicate) {
    return std::any_of(lower.begin(), lower.end(), predicate);
  };
  const auto lower_is = [&](std::initializer_list<std::string_view> wanted) {
    return any_lower([&](const std::string& arg) { return one_of(arg, wanted); });
  };

  if (one_of(program, {"rm", "srm", "rmdir", "shred", "unlink"})) {
    return kDeletesFiles;
  }
  if (program == "find") {
    bool exec_rm = false;
    for (std::size_t i = 0; args.size() >= 2 && i + 1 < lower.size(); ++i) {
      exec_rm = exec_rm || (lower[i] == "-exec" && shell::basename(lower[i + 1]) == "rm");
    }
    if (lower_is({"-delete"}) || exec_rm) {
      return "deletes every file it finds";
    }
  }
  if (program == "dd" && any_lower([](const std::string& a) { return a.starts_with("of="); })) {
    return "overwrites a file or disk";
  }
  if (program == "truncate") {
    return "overwrites a file";
  }
  if (one_of(program, {"mkfs", "newfs", "fdisk", "gpt"}) || program.starts_with("mkfs.") ||
      program.starts_with("newfs_")) {
    return kRewritesDisk;
  }
  if (program == "diskutil" && any_lower([](const std::string& a) {
        return a.starts_with("erase") || a.starts_with("zero") || a.starts_with("secureerase") ||
               one_of(a, {"reformat", "partitiondisk", "deletevolume", "deletecontainer"});
      })) {
    return "erases a disk";
  }
  if (one_of(program, {"shutdown", "poweroff", "halt", "reboot"})) {
    return kShutsDown;
  }
  if (one_of(program, {"pkill", "killall"})) {
    return kKills;
  }
  if (program == "kill" && lower_is({"-kill", "-9", "-s"})) {
    return kKills;
  }
  if (program == "launchctl" && lower_is({"unload", "remove", "bootout", "disable"})) {
    return "removes a system service";
  }
  if (program == "crontab" && has_flag(args, 'r', "--remove")) {
    return "removes every scheduled job";
  }
  if (program == "defaults" && lower_is({"delete"})) {
    return kDeletesSettings;
  }
  if (program == "spctl" && lower_is({"--disable", "--master-disable", "--global-disable"})) {
    return "turns off app security checks";
  }
  if (one_of(program, {"csrutil", "tccutil", "nvram", "fdesetup", "systemsetup"})) {
    return "changes a security setting";
  }
  if (one_of(program, {"chmod", "chown", "chgrp"}) && has_flag(args, 'R', "--recursive")) {
    return "changes permissions on a whole tree";
  }
  if (one_of(program, {"sudo", "su", "doas"})) {
    return "takes administrator rights";
  }
  if (program == "git" && git_discards_work(words)) {
    return "discards work that is not committed";
  }
  return windows_destructive(program, lower);
}

std::vector<Finding> classify_command(std::string_view command) {
  std::vector<Finding> findings;
  for (stop::StopMatch& match : stop::detect_in_command(command)) {
    findings.push_back({match.class_, std::move(match.evidence)});
  }
  // Judges a simple command by `words`, shown to the owner as `shown`.
  const auto judge = [&](std::span<const std::string> words, std::span<const std::string> shown) {
    const std::span<const std::string> rest = skip_wrappers(words);
    if (rest.empty()) {
      return;
    }
    const auto has_word = [&](auto predicate) {
      return std::any_of(rest.begin(), rest.end(), predicate);
    };
    if (shell::basename(rest.front()) == "security" &&
        has_word([](const std::string& w) { return w.find("password") != std::string::npos; }) &&
        has_word([](const std::string& w) { return w == "-w" || w == "-g"; })) {
      findings.push_back({ApprovalClass::CredentialEntry, joined(shown)});
    }
    if (const auto reason = destructive_argv(rest)) {
      findings.push_back(
          {ApprovalClass::DestructiveCommand, fmt::format("{} ({})", joined(shown), *reason)});
    }
  };
  // With quotes honoured a backslash takes the next character literally, which would show the
  // owner "C:\Users\anna" as "C:Usersanna": such a command is shown with its words as typed,
  // which is also how the second splitting reads them, so the two findings collapse into one.
  if (command.find('\\') == std::string_view::npos) {
    for (const shell::Words& words : shell::shell_commands(command, true)) {
      judge(words, words);
    }
  } else {
    const shell::TypedCommands split = shell::typed_commands(command);
    for (std::size_t i = 0; i < split.commands.size(); ++i) {
      judge(split.commands[i], split.typed[i]);
    }
  }
  for (const shell::Words& words : shell::shell_commands(command, false)) {
    judge(words, words);
  }
  findings.erase(std::unique(findings.begin(), findings.end()), findings.end());
  return findings;
}

}  // namespace agent_policy::classify
