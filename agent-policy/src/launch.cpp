#include "launch.hpp"

#include <limits>

#include "agent_policy/classify.hpp"
#include "support/text.hpp"
#include "words.hpp"

namespace agent_policy::classify {
namespace {

// The parameters of powershell.exe and pwsh.exe that take the next word as their value.
constexpr std::array<std::string_view, 11> kPowerShellValueParameters{
    "psconsolefile", "version",          "inputformat",       "outputformat",
    "windowstyle",   "executionpolicy",  "configurationname", "configurationfile",
    "settingsfile",  "workingdirectory", "custompipename"};

// The parameters of Start-Process that take a value, besides -FilePath and -ArgumentList, and its
// switches, each with its aliases.
constexpr std::array<std::string_view, 11> kStartProcessValueParameters{"credential",
                                                                        "workingdirectory",
                                                                        "redirectstandarderror",
                                                                        "redirectstandardinput",
                                                                        "redirectstandardoutput",
                                                                        "rse",
                                                                        "rsi",
                                                                        "rso",
                                                                        "windowstyle",
                                                                        "verb",
                                                                        "environment"};
constexpr std::array<std::string_view, 9> kStartProcessSwitches{
    "loaduserprofile",   "lup",    "nonewwindow", "nnw", "passthru", "wait",
    "usenewenvironment", "whatif", "confirm"};

// Which words of a rebuilt line are quoted to stay one word: any that holds a blank (the program
// that Start-Process is given, the words of a command splatted with a hashtable), or only the path
// of a program that holds one ("C:\Program Files\x.exe"), where a shell's body is rebuilt: words
// quoted together there ("cmd /c \"del /q x\" /f") are run as words of their own, as cmd and
// PowerShell both run them.
enum class Quoting { Blanks, ProgramPaths };

// Appends `word` to a line that will be split again, quoted as `quoting` says.
void append_word(std::string& line, std::string_view word, Quoting quoting) {
  if (!line.empty()) {
    line.push_back(' ');
  }
  const std::size_t blank = std::min(word.find_first_of(" \t\r"), word.find("\u00a0"));
  const auto is_program_path = [&] {
    const std::string lower =
        ascii_lower(word.substr(word.size() - std::min<std::size_t>(4, word.size())));
    return word.substr(0, blank).find_first_of("\\/") != std::string_view::npos &&
           one_of(lower, {".exe", ".com", ".bat", ".cmd"});
  };
  const bool quoted =
      blank != std::string_view::npos && (quoting == Quoting::Blanks || is_program_path());
  const char quote = word.find('"') == std::string_view::npos    ? '"'
                     : word.find('\'') == std::string_view::npos ? '\''
                                                                 : 0;
  if (!quoted || quote == 0) {
    line.append(word);
    return;
  }
  line.push_back(quote);
  line.append(word);
  line.push_back(quote);
}

// The line that `words`, as typed, were split from. One word is the whole line as written ("cmd
// /c \"del x\""); of several, a program path among them stays one word.
std::string rebuilt_line(std::span<const std::string> words) {
  if (words.size() == 1) {
    return words.front();
  }
  std::string line;
  for (const std::string& word : words) {
    append_word(line, word, Quoting::ProgramPaths);
  }
  return line;
}

// `value` (the part of a word after a parameter) followed by the words after it.
std::string line_after(std::string_view value, std::span<const std::string> rest) {
  if (value.empty()) {
    return rebuilt_line(rest);
  }
  std::string line(value);
  for (const std::string& word : rest) {
    append_word(line, word, Quoting::ProgramPaths);
  }
  return line;
}

// The offset just after the /c, /k or /r of `arg` (lower case), alone or joined with cmd's other
// switches ("/s/c"), or glued to the body it runs ("/cdel x", from cmd /c"del x"); none when the
// word holds none of them. No other switch of cmd begins with one of those letters.
std::optional<std::size_t> cmd_body_switch(std::string_view arg) {
  if (arg.size() < 2 || (arg.front() != '/' && arg.front() != '-')) {
    return std::nullopt;
  }
  for (std::size_t start = 1; start < arg.size();) {
    if (one_of(arg.substr(start, 1), {"c", "k", "r"})) {
      return start + 1;
    }
    const std::size_t next = arg.find('/', start);
    if (next == std::string_view::npos) {
      return std::nullopt;
    }
    start = next + 1;
  }
  return std::nullopt;
}

std::string_view without_blanks_around(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  return first == std::string_view::npos
             ? std::string_view()
             : text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// PowerShell's splatting of a variable's array or table as arguments: "@a", "@args".
bool is_splat(std::string_view word) {
  return word.size() >= 2 && word.front() == '@' &&
         std::all_of(word.begin() + 1, word.end(),
                     [](char c) { return support::is_ascii_alnum(c) || c == '_'; });
}

// A body that is a variable as a whole, or text built while the line runs: "$x", "${x}",
// "$env:X", "$(...)", the POSIX shell's "$@" and "$*", cmd's "%X%" and, expanded late, "!X!",
// PowerShell's splatted "@a", or the "$" left of a "$(" whose parenthesis ended the command.
// What it runs is not on the line. A written-out body that uses variables is no such body.
bool is_variable_body(std::string_view body) {
  body = without_blanks_around(body);
  if (one_of(body, {"$", "$@", "$*"}) || is_splat(body)) {
    return true;
  }
  for (const char mark : {'%', '!'}) {
    if (body.size() >= 3 && body.front() == mark && body.back() == mark) {
      const std::string_view name = body.substr(1, body.size() - 2);
      return name.find_first_of(std::string{mark, ' ', '\t'}) == std::string_view::npos;
    }
  }
  if (body.size() < 2 || body.front() != '$') {
    return false;
  }
  if (body.starts_with("$(")) {
    return body.ends_with(')');
  }
  if (body.starts_with("${")) {
    return body.find('}') == body.size() - 1;
  }
  return std::all_of(body.begin() + 1, body.end(), [](char c) {
    return support::is_ascii_alnum(c) || c == '_' || c == ':' || c == '.' || c == '?' || c == '[' ||
           c == ']';
  });
}

// cmd given no body (or /k with none) reads its commands from its input: from the keyboard when
// nothing feeds it, else from a pipe or a file, which cannot be read here. A body that is the
// argument in parentheses after the switch is built while the line runs.
void launch_of_cmd(const Invocation& command, bool fed, bool built, Launch& launch) {
  for (std::size_t i = 0; i < command.lower.size(); ++i) {
    if (const auto body = cmd_body_switch(command.lower[i])) {
      const std::string line =
          line_after(std::string_view(command.args[i]).substr(*body), command.args.subspan(i + 1));
      if (line.empty() && built) {
        launch.unreadable = kUnreadable;
        return;
      }
      if (line.empty() && command.lower[i][*body - 1] == 'k') {
        break;
      }
      if (is_variable_body(line)) {
        launch.unreadable = kUnreadable;
      }
      launch.lines.push_back(cmd_reading(line).value_or(line));
      return;
    }
  }
  if (fed) {
    launch.unreadable = kUnreadable;
  }
}

// A line a POSIX shell runs; one held in a variable cannot be read.
void add_posix_line(std::string line, Launch& launch) {
  if (is_variable_body(line)) {
    launch.unreadable = kUnreadable;
  }
  launch.lines.push_back(std::move(line));
}

void add_powershell_line(std::string line, Launch& launch) {
  launch.lines.push_back(powershell_reading(line).value_or(std::move(line)));
}

// The command PowerShell runs; one held in a variable cannot be read.
void add_powershell_command(std::string line, Launch& launch) {
  if (is_variable_body(line)) {
    launch.unreadable = kUnreadable;
  }
  add_powershell_line(std::move(line), launch);
}

// PowerShell reads its own parameters up to -Command, -EncodedCommand, -File or the first word
// that is none of its parameters. Windows PowerShell runs that word and the rest as a command;
// PowerShell 7 runs it as a script file, whose content cannot be read here. "-" as the command,
// the file or that word, or no command at all while something feeds PowerShell, reads the
// commands from the input.
void launch_of_powershell(const Invocation& command, bool fed, bool built, Launch& launch) {
  const auto from_input = [&](std::size_t i) {
    return i < command.args.size() && command.args[i] == "-";
  };
  std::size_t i = 0;
  for (; i < command.lower.size(); ++i) {
    if (from_input(i)) {
      launch.unreadable = kUnreadable;
      return;
    }
    const std::optional<Parameter> parameter =
        parameter_at(command, i, Values::Lower, Dashes::PowerShellExe);
    if (!parameter) {
      if (command.windows_name == "powershell") {
        add_powershell_command(rebuilt_line(command.args.subspan(i)), launch);
      }
      return;
    }
    const std::string_view name = parameter->name;
    if (name == "c" || parameter->is("command", 3)) {
      if (from_input(i + 1) || ((fed || built) && i + 1 == command.args.size())) {
        launch.unreadable = kUnreadable;
      } else {
        add_powershell_command(rebuilt_line(command.args.subspan(i + 1)), launch);
      }
      return;
    }
    if (name == "e" || name == "ec" || parameter->is("encodedcommand", 2)) {
      launch.unreadable = kEncoded;
      return;
    }
    if (name.empty() || parameter->is("file")) {
      if (from_input(i + 1)) {
        launch.unreadable = kUnreadable;
      }
      return;
    }
    if (!parameter->joined &&
        (name == "ep" || name == "wd" || parameter->is_one_of(kPowerShellValueParameters))) {
      ++i;
    }
  }
  // Windows PowerShell's command may be the argument in parentheses that follows its parameters.
  if (fed || (built && i == command.lower.size() && command.windows_name == "powershell")) {
    launch.unreadable = kUnreadable;
  }
}

// The common parameters of every cmdlet that take a value, with their aliases.
constexpr std::array<std::string_view, 20> kCommonValueParameters{
    "erroraction",      "ea",    "warningaction",       "wa", "informationaction", "infa",
    "progressaction",   "proga", "errorvariable",       "ev", "warningvariable",   "wv",
    "outvariable",      "ov",    "informationvariable", "iv", "outbuffer",         "ob",
    "pipelinevariable", "pv"};

// Invoke-Expression runs its -Command, the first word that is none of its parameters, as
// PowerShell code. Text that is not written out on the line (a variable, text built by a
// subexpression, or the pipeline's input when it is given none) cannot be read.
void launch_of_invoke_expression(const Invocation& command, Launch& launch) {
  std::optional<std::string> code;
  for (std::size_t i = 0; i < command.lower.size() && !code; ++i) {
    const std::optional<Parameter> parameter = parameter_at(command, i, Values::Written);
    if (!parameter) {
      code = rebuilt_line(command.args.subspan(i));
      break;
    }
    if (parameter->is("command")) {
      code = line_after(parameter->joined.value_or(""), command.args.subspan(i + 1));
    } else if (!parameter->joined && parameter->is_one_of(kCommonValueParameters)) {
      ++i;
    }
  }
  if (!code || code->empty() || code->find('$') != std::string::npos) {
    launch.unreadable = kUnreadable;
  }
  if (code && !code->empty()) {
    add_powershell_line(std::move(*code), launch);
  }
}

bool is_shell(std::string_view windows_name);

// The line that starting `program` with `arguments` runs, the arguments joined with blanks as
// Start-Process joins them. A shell whose arguments are a variable, or are built while the line
// runs ("('/c del ' + $f)"), runs what they hold.
void add_started_program(std::optional<std::string_view> program,
                         std::span<const std::string_view> arguments, bool built, Launch& launch) {
  if (((arguments.size() == 1 && is_variable_body(arguments.front())) || built) && program) {
    const std::string started(*program);
    if (is_shell(Invocation(std::span(&started, 1)).windows_name)) {
      launch.unreadable = kUnreadable;
    }
  }
  std::string line;
  if (program) {
    append_word(line, *program, Quoting::Blanks);
  }
  const std::size_t program_end = line.size();
  for (const std::string_view argument : arguments) {
    line.append(line.empty() ? "" : " ").append(argument);
  }
  // PowerShell's arrays ('/c','del x'), which Start-Process joins with blanks.
  std::replace(line.begin() + static_cast<std::ptrdiff_t>(program_end), line.end(), ',', ' ');
  launch.lines.push_back(std::move(line));
}

// A command line that a program-start call hands to Windows to run (wmic's process call create,
// Win32_Process's Create, schtasks's /tr): read as a cmd /c body is, and asked about when it is a
// variable.
void add_command_line(std::string line, Launch& launch) {
  if (line.empty() || is_variable_body(line)) {
    launch.unreadable = kUnreadable;
  }
  launch.lines.push_back(cmd_reading(line).value_or(std::move(line)));
}

// .NET's [Diagnostics.Process]::Start(program[, arguments]), its arguments as words of their own.
// Arguments built while the line runs may start a shell, which cannot be told.
// Shell.Application's ShellExecute(program, arguments, folder, verb, window) reads its first two.
void launch_of_process_start(const Invocation& command, bool built, Launch& launch,
                             std::size_t words = std::numeric_limits<std::size_t>::max()) {
  if (command.args.empty()) {
    if (built) {
      launch.unreadable = kUnreadable;
    }
    return;
  }
  const std::span<const std::string> given =
      command.args.first(std::min(words, command.args.size()));
  std::vector<std::string_view> arguments(given.begin() + 1, given.end());
  add_started_program(command.args.front(), arguments, built, launch);
}

// The COM launchers' Run and Exec (WScript.Shell's): their first argument is a command line, read
// as a cmd /c body is; one built while the line runs cannot be read.
void launch_of_com_run(const Invocation& command, bool built, Launch& launch) {
  if (command.args.empty()) {
    if (built) {
      launch.unreadable = kUnreadable;
    }
    return;
  }
  add_command_line(command.args.front(), launch);
}

// New-ScheduledTaskAction's -Execute and -Argument: the program a scheduled task starts later,
// unattended, and its arguments; schtasks /tr's twin.
void launch_of_scheduled_task_action(const Invocation& command, Launch& launch) {
  std::optional<std::string_view> program;
  std::vector<std::string_view> arguments;
  for (std::size_t i = 0; i < command.lower.size(); ++i) {
    const std::optional<Parameter> parameter = parameter_at(command, i, Values::Written);
    if (!parameter) {
      if (!program) {
        program = command.args[i];  // -Execute is its first positional parameter
      } else if (arguments.empty()) {
        arguments.push_back(command.args[i]);
      }
      continue;
    }
    const bool is_program = parameter->is("execute");
    const bool is_arguments = parameter->is("argument");
    std::string_view value;
    if (parameter->joined) {
      value = *parameter->joined;
    } else if (i + 1 < command.args.size()) {
      value = parameter->next;
      ++i;
    }
    if (is_program) {
      program = value;
    } else if (is_arguments) {
      arguments.push_back(value);
    }
  }
  if (program) {
    add_started_program(program, arguments, false, launch);
  }
}

// wmic's "process call create <command line>", after its global switches ("/node:x").
void launch_of_wmic(const Invocation& command, Launch& launch) {
  std::size_t i = 0;
  while (i < command.lower.size() && command.lower[i].starts_with('/')) {
    ++i;
  }
  if (command.lower.size() - i < 3 || command.lower[i] != "process" ||
      command.lower[i + 1] != "call" || command.lower[i + 2] != "create") {
    return;
  }
  if (i + 3 < command.args.size()) {
    add_command_line(command.args[i + 3], launch);
  } else {
    // "create" with nothing after it on the line, or followed by text built while it runs.
    launch.unreadable = kUnreadable;
  }
}

// schtasks /create ... /tr <command line>: the line runs later, unattended.
void launch_of_schtasks(const Invocation& command, Launch& launch) {
  if (!command.lower_is({"/create", "-create"})) {
    return;
  }
  for (std::size_t i = 0; i < command.lower.size(); ++i) {
    if (command.lower[i] == "/tr" || command.lower[i] == "-tr") {
      add_command_line(i + 1 < command.args.size() ? command.args[i + 1] : std::string(), launch);
    }
  }
}

// Win32_Process's Create through Invoke-WmiMethod (its -ArgumentList is the command line) or
// Invoke-CimMethod (the CommandLine of its -Arguments, a hashtable written out on the line as
// "@{ CommandLine = '...' }" or "@{CommandLine='...'}").
void launch_of_wmi_create(const Invocation& command, Launch& launch) {
  if (!command.lower_is({"win32_process"}) || !command.lower_is({"create"})) {
    return;
  }
  const bool cim = one_of(command.windows_name, {"invoke-cimmethod", "icim"});
  for (std::size_t i = 0; i < command.lower.size(); ++i) {
    const std::optional<Parameter> parameter = parameter_at(command, i);
    if (!parameter || !(cim ? parameter->is("arguments", 2)
                            : parameter->is("argumentlist", 2) || parameter->name == "args")) {
      continue;
    }
    if (parameter->joined || i + 1 == command.args.size()) {
      break;  // a value joined to the parameter, or none on the line
    }
    if (!cim) {
      add_command_line(command.args[i + 1], launch);
      return;
    }
    // The hashtable's words: "@{", "CommandLine", "=", "..." , "}" or fewer, joined ones.
    bool key = false;
    for (std::size_t w = i + 1; w < command.args.size(); ++w) {
      std::string_view word = command.args[w];
      if (w == i + 1) {
        if (!word.starts_with("@{")) {
          break;  // a hashtable held in a variable, or built while the line runs
        }
        word.remove_prefix(2);
      }
      const bool last = word.ends_with('}');
      if (last) {
        word.remove_suffix(1);
      }
      if (!key) {
        const std::size_t equals = word.find('=');
        key = support::equals_ignoring_ascii_case(word.substr(0, equals), "commandline");
        if (key && equals != std::string_view::npos) {
          word.remove_prefix(equals + 1);
        } else {
          word = {};
        }
      } else if (word == "=") {
        continue;
      }
      if (key && !word.empty()) {
        add_command_line(std::string(word), launch);
        return;
      }
      if (last) {
        break;
      }
    }
    break;
  }
  if (launch.lines.empty()) {
    launch.unreadable = kUnreadable;
  }
}

// Start-Process (start, saps): the program of the last -FilePath or else the first positional
// word, then the arguments of -ArgumentList and the other positional words, in their order.
// cmd's own start reads what follows its switches as the command line, possibly after a window
// title.
void launch_of_start(const Invocation& command, bool built, Launch& launch) {
  std::optional<std::string_view> file_path;
  // Views into the command's words, which may be as many as a line of 1 MB has.
  std::vector<std::string_view> arguments;
  std::optional<std::size_t> first_positional;  // in `arguments`
  const auto add_positional = [&](std::string_view word) {
    if (!first_positional) {
      first_positional = arguments.size();
    }
    arguments.push_back(word);
  };
  for (std::size_t i = 0; i < command.lower.size(); ++i) {
    const std::optional<Parameter> parameter = parameter_at(command, i, Values::Written);
    if (!parameter) {
      add_positional(command.args[i]);
      continue;
    }
    const bool is_program = parameter->is("filepath");
    const bool is_arguments = parameter->is("argumentlist") || parameter->name == "args";
    const bool takes_value = is_program || is_arguments ||
                             (parameter->is_one_of(kStartProcessValueParameters) &&
                              !parameter->is_one_of(kStartProcessSwitches));
    if (!takes_value) {
      if (!parameter->is_one_of(kStartProcessSwitches)) {
        add_positional(command.args[i]);
      }
      continue;
    }
    std::string_view value;
    if (parameter->joined) {
      value = *parameter->joined;
    } else if (i + 1 < command.args.size()) {
      value = parameter->next;
      ++i;
    }
    if (is_program) {
      file_path = value;
    } else if (is_arguments) {
      arguments.push_back(value);
    }
  }
  if (!file_path && first_positional) {
    file_path = arguments[*first_positional];
    arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(*first_positional));
  }
  add_started_program(file_path, arguments, built, launch);
  std::vector<std::string_view>().swap(arguments);
  if (command.windows_name != "start") {
    return;
  }
  // cmd's start: switches ("/b", "/d folder"), then a title when one is given, then the command.
  std::size_t i = 0;
  const auto skip_switches = [&] {
    while (i < command.lower.size() && command.lower[i].starts_with('/')) {
      const std::string_view name = std::string_view(command.lower[i]).substr(1);
      i += one_of(name, {"d", "node", "affinity"}) ? 2 : 1;
    }
  };
  // A line read already is not read again ("start start x" starts "start x" either way).
  const auto add_line = [&](std::string line) {
    if (std::find(launch.lines.begin(), launch.lines.end(), line) == launch.lines.end()) {
      launch.lines.push_back(std::move(line));
    }
  };
  skip_switches();
  if (i < command.args.size()) {
    add_line(rebuilt_line(command.args.subspan(i)));
    ++i;
    skip_switches();
    if (i < command.args.size()) {
      add_line(rebuilt_line(command.args.subspan(i)));
    }
  }
}

// forfiles runs the command of its /c switch for every file it finds.
void launch_of_forfiles(const Invocation& command, Launch& launch) {
  for (std::size_t i = 0; i + 1 < command.lower.size(); ++i) {
    if (command.lower[i] == "/c" || command.lower[i] == "-c") {
      launch.lines.push_back(command.args[i + 1]);
    }
  }
}

// cmd by the variable that names it: %ComSpec% in cmd, $env:ComSpec in PowerShell.
bool is_cmd(std::string_view windows_name) {
  return one_of(windows_name, {"cmd", "%comspec%", "$env:comspec", "${env:comspec}"});
}

bool is_powershell(std::string_view windows_name) {
  return windows_name == "powershell" || windows_name == "pwsh";
}

bool is_invoke_expression(std::string_view windows_name) {
  return windows_name == "invoke-expression" || windows_name == "iex";
}

bool is_posix_shell(std::string_view windows_name) {
  return one_of(windows_name, {"sh", "bash", "zsh", "dash", "ksh"});
}

bool is_shell(std::string_view windows_name) {
  return is_cmd(windows_name) || is_powershell(windows_name) || is_posix_shell(windows_name) ||
         windows_name == "wsl";
}

// A POSIX shell's own options come before its operands: single letters after "-" or "+", alone
// or clustered ("-lc", "-eo pipefail"), where "o" and "O" take the next word as their value, and
// long ones, where "--rcfile" and "--init-file" do. With "c" among them the first operand is the
// command line it runs, the rest that line's parameters; without, the first operand is a script
// file. With "s" or no operand it reads its commands from its input: from the keyboard when
// nothing feeds it, else from a pipe or a file ("curl ... | sh", "bash <<< $x"), which cannot be
// read here.
void launch_of_posix_shell(const Invocation& command, bool fed, bool built, Launch& launch) {
  bool runs_line = false;
  bool reads_input = false;
  std::size_t i = 0;
  for (; i < command.args.size(); ++i) {
    const std::string_view arg = command.args[i];
    if (arg == "-" || arg == "--") {
      ++i;
      break;
    }
    if (arg.starts_with("--")) {
      i += one_of(arg, {"--rcfile", "--init-file"}) ? 1 : 0;
      continue;
    }
    if (arg.size() < 2 || (arg.front() != '-' && arg.front() != '+')) {
      break;
    }
    for (const char option : arg.substr(1)) {
      runs_line = runs_line || option == 'c';
      reads_input = reads_input || option == 's';
      i += option == 'o' || option == 'O' ? 1 : 0;
    }
  }
  if (runs_line) {
    if (i < command.args.size()) {
      add_posix_line(command.args[i], launch);
    } else if (built && i == command.args.size()) {
      launch.unreadable = kUnreadable;
    }
  } else if ((reads_input || i >= command.args.size()) && fed) {
    launch.unreadable = kUnreadable;
  }
}

// eval runs its words joined as a command line.
void launch_of_eval(const Invocation& command, Launch& launch) {
  if (!command.args.empty()) {
    add_posix_line(joined(command.args), launch);
  }
}

// wsl runs a command in Linux: after its own options, the words of -e (--exec) as they stand, or
// the rest of its line, after "--" or from the first word that is none of its options, through
// the default shell. Any other option of its own manages Linux and runs no command; with no
// command it starts the shell, which reads its commands from its input. A command line for the
// default shell that is a variable, or the argument in parentheses that follows, cannot be read;
// a program for -e so chosen is a program chosen by a variable, as "& $x" is.
void launch_of_wsl(const Invocation& command, bool fed, bool built, Launch& launch) {
  std::size_t i = 0;
  bool exec = false;
  for (; i < command.lower.size(); ++i) {
    const std::string_view arg = command.lower[i];
    if (one_of(arg, {"-e", "--exec", "--"})) {
      exec = arg != "--";
      ++i;
      break;
    }
    if (one_of(arg, {"-d", "--distribution", "-u", "--user", "--cd", "--shell-type",
                     "--distribution-id"})) {
      ++i;
    } else if (arg != "--system") {
      if (arg.starts_with('-')) {
        return;
      }
      break;
    }
  }
  if (i < command.args.size()) {
    launch.words = command.args.subspan(i);
    if (!exec && i + 1 == command.args.size() && is_variable_body(command.args[i])) {
      launch.unreadable = kUnreadable;
    }
  } else if (fed || (built && !exec && i == command.args.size())) {
    launch.unreadable = kUnreadable;
  }
}

// cmd's call runs the rest of its line as a command, its variables expanded once more.
void launch_of_call(const Invocation& command, Launch& launch) {
  const std::string line = joined(command.args);
  if (is_variable_body(line)) {
    launch.unreadable = kUnreadable;
  }
  launch.lines.push_back(cmd_reading(line).value_or(line));
}

// An array splatted among a shell's switches ("cmd @a", "pwsh -NoProfile @a") gives it words, its
// command among them, that are not on the line. The command itself is judged as a body: "cmd /c
// @args" is splatted, "cmd /c @echo off" is cmd's echo-off.
bool splats_command(const Invocation& command) {
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    const std::string_view arg = command.args[i];
    if (is_splat(arg)) {
      return true;
    }
    if (arg.empty() || (arg.front() != '-' && arg.front() != '/' && arg.front() != '+') ||
        (is_cmd(command.windows_name) && cmd_body_switch(command.lower[i]))) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool is_launcher(std::string_view windows_name) {
  return is_cmd(windows_name) || is_powershell(windows_name) ||
         is_invoke_expression(windows_name) ||
         one_of(windows_name, {"start", "start-process", "saps", "forfiles"});
}

Launch launch_of(const Invocation& command, bool fed, bool built) {
  Launch launch;
  const std::string_view name = command.windows_name;
  if (is_cmd(name)) {
    launch.interpreter = true;
    launch_of_cmd(command, fed, built, launch);
  } else if (is_powershell(name)) {
    launch.interpreter = true;
    launch_of_powershell(command, fed, built, launch);
  } else if (is_invoke_expression(name)) {
    launch.interpreter = true;
    launch_of_invoke_expression(command, launch);
  } else if (one_of(name, {"start", "start-process", "saps"})) {
    launch_of_start(command, built, launch);
  } else if (name == "forfiles") {
    launch_of_forfiles(command, launch);
  } else if (shell::is_process_start(name)) {
    launch_of_process_start(command, built, launch);
  } else if (name.ends_with(".run") || name.ends_with(".exec")) {
    launch_of_com_run(command, built, launch);
  } else if (name.ends_with(".shellexecute")) {
    launch_of_process_start(command, built, launch, 2);
  } else if (one_of(name, {"new-scheduledtaskaction"})) {
    launch_of_scheduled_task_action(command, launch);
  } else if (name == "wmic") {
    launch_of_wmic(command, launch);
  } else if (name == "schtasks") {
    launch_of_schtasks(command, launch);
  } else if (one_of(name, {"invoke-wmimethod", "iwmi", "invoke-cimmethod", "icim"})) {
    launch_of_wmi_create(command, launch);
  } else if (is_posix_shell(name)) {
    launch_of_posix_shell(command, fed, built, launch);
  } else if (command.program == "eval") {
    launch_of_eval(command, launch);
  } else if (name == "wsl") {
    launch_of_wsl(command, fed, built, launch);
  } else if (name == "call") {
    launch_of_call(command, launch);
  }
  if (is_shell(name) && splats_command(command)) {
    launch.unreadable = kUnreadable;
  }
  return launch;
}

namespace {

// The longest variable name a splatted hashtable is read for, and how many commands of a line are
// read with their splat given as parameters: each copies its table, which may be most of the line.
constexpr std::size_t kMaxSplatName = 64;
constexpr std::size_t kMaxSplatExpansions = 16;

// How far around "[scriptblock]::Create(" its argument and what runs it are looked for.
constexpr std::size_t kBlockReach = 256;

// A PowerShell string written out whole: single-quoted, or double-quoted with nothing expanded.
bool is_written_out(std::string_view text) {
  if (text.size() < 2 || text.front() != text.back() ||
      (text.front() != '\'' && text.front() != '"')) {
    return false;
  }
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (text.front() == '"') {
    return inner.find_first_of("\"$`") == std::string_view::npos;
  }
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\'' && (i + 1 == inner.size() || inner[++i] != '\'')) {
      return false;
    }
  }
  return true;
}

// Where what runs the block before `at` begins: a "&" or "." before its parentheses, or the first
// word of the statement when that is Invoke-Command or Start-Job.
std::optional<std::size_t> block_runner(std::string_view line, std::string_view lower,
                                        std::size_t at) {
  std::size_t begin = at;
  while (begin > 0 && at - begin < kBlockReach &&
         (line[begin - 1] == ' ' || line[begin - 1] == '\t' || line[begin - 1] == '(')) {
    --begin;
  }
  const auto separates = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '|' || c == '{' || c == '}' ||
           c == '&' || c == '(';
  };
  if (begin > 0 && (line[begin - 1] == '&' || line[begin - 1] == '.') &&
      (begin == 1 || separates(line[begin - 2]))) {
    return begin - 1;
  }
  std::size_t statement = begin;
  while (statement > 0 && begin - statement < kBlockReach &&
         std::string_view(";|\n{}&").find(line[statement - 1]) == std::string_view::npos) {
    --statement;
  }
  std::size_t word = lower.find_first_not_of(" \t", statement);
  // An assignment before it keeps what it runs: "$j = Start-Job ...".
  if (word < begin && (line[word] == '$' || line[word] == '[')) {
    if (const std::size_t equals = lower.find('=', word); equals < begin) {
      word = lower.find_first_not_of(" \t", equals + 1);
    }
  }
  if (word == std::string_view::npos || word >= begin) {
    return std::nullopt;
  }
  const std::size_t word_end = std::min(lower.find_first_of(" \t(", word), begin);
  if (!one_of(lower.substr(word, word_end - word),
              {"invoke-command", "icm", "start-job", "sajb"})) {
    return std::nullopt;
  }
  return word;
}

// Where the statement that holds `at` begins, looked for as far as a block's runner is.
std::size_t statement_start(std::string_view line, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && at - start < kBlockReach &&
         std::string_view(";|\n{}&").find(line[start - 1]) == std::string_view::npos) {
    --start;
  }
  while (start < at && (line[start] == ' ' || line[start] == '\t')) {
    ++start;
  }
  return start;
}

// Where the first run of a block held in a variable from `from` on ends: "& $sb", ". $sb",
// "$sb.Invoke()", or Invoke-Command or Start-Job given a variable ("-ScriptBlock $sb"). A
// program chosen by a variable ("& $python -m pytest") looks the same, so only a line that makes
// a block from text not written out asks this.
std::optional<std::size_t> variable_block_run(std::string_view line, std::string_view lower,
                                              std::size_t from) {
  const auto separates = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '|' || c == '{' || c == '}' ||
           c == '&' || c == '(';
  };
  const auto word_end = [&](std::size_t at) {
    return std::min(line.find_first_of(" \t\n;|&(){}", at), line.size());
  };
  // The end of the variable word that begins at `at` after blanks, within the block's reach.
  const auto variable_at = [&](std::size_t at, std::size_t limit) -> std::optional<std::size_t> {
    for (; at < limit && at < line.size(); ++at) {
      if (line[at] == '$') {
        return word_end(at);
      }
      if (line[at] != ' ' && line[at] != '\t') {
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  for (std::size_t at = from; at < line.size(); ++at) {
    const bool word_start = at == 0 || separates(line[at - 1]);
    if ((line[at] == '&' || line[at] == '.') && word_start) {
      if (const auto end = variable_at(at + 1, at + 1 + kBlockReach)) {
        return end;
      }
    }
    if (line[at] == '.' && at > 0 && !word_start) {
      for (const std::string_view invoke : {".invoke(", ".invokereturnasis("}) {
        if (lower.substr(at).starts_with(invoke)) {
          const std::size_t end = at + invoke.size();
          return end < line.size() && line[end] == ')' ? end + 1 : end;
        }
      }
    }
    if (!word_start) {
      continue;
    }
    const std::size_t end = word_end(at);
    if (!one_of(lower.substr(at, end - at), {"invoke-command", "icm", "start-job", "sajb"})) {
      continue;
    }
    // A variable among its words, as far as its statement or the block's reach goes.
    for (std::size_t word = end; word < line.size() && word - end < kBlockReach;) {
      if (std::string_view(";|\n").find(line[word]) != std::string_view::npos) {
        break;
      }
      if (line[word] == '$' && separates(line[word - 1])) {
        return word_end(word);
      }
      ++word;
    }
  }
  return std::nullopt;
}

// Reads the entries of a hashtable written out on `line` from `from`, just after its "@{": "key =
// value" separated by ";" or line breaks, up to its closing brace; quotes, parentheses and braces
// inside a value are passed over. Calls `each(key, value)` with the key unquoted and both without
// blanks around them. Returns where the reading stopped, at the closing brace (`closed`) or the
// line's end.
template <typename Each>
std::size_t read_hashtable(std::string_view line, std::size_t from, Each each, bool& closed) {
  std::size_t entry = from;
  int depth = 0;
  PowerShellQuotes quotes;
  const auto take_entry = [&](std::size_t end) {
    const std::string_view text = line.substr(entry, end - entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
      std::string_view key = without_blanks_around(text.substr(0, equals));
      if (key.size() >= 2 && (key.front() == '\'' || key.front() == '"') &&
          key.back() == key.front()) {
        key = key.substr(1, key.size() - 2);
      }
      each(key, without_blanks_around(text.substr(equals + 1)));
    }
    entry = end + 1;
  };
  closed = false;
  std::size_t i = from;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quotes.in_string(line, i)) {
      continue;
    }
    if (c == '(' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '}') {
      take_entry(i);
      closed = true;
      break;
    } else if ((c == ';' || c == '\n') && depth == 0) {
      take_entry(i);
    }
  }
  return std::min(i, line.size());
}

}  // namespace

std::optional<std::string_view> created_block_run(std::string_view line) {
  constexpr std::string_view kCreate = "[scriptblock]::create(";
  const std::string lower_text = ascii_lower(line);
  const std::string_view lower = lower_text;
  PowerShellQuotes quotes;
  std::size_t scanned = 0;
  // The first block made from text that is not written out and not run where it is made: where
  // it is made and where its argument ends.
  std::optional<std::pair<std::size_t, std::size_t>> made;
  for (std::size_t at = lower.find(kCreate); at != std::string_view::npos;
       at = lower.find(kCreate, at + 1)) {
    for (; scanned < at; ++scanned) {
      (void)quotes.in_string(line, scanned);
    }
    if (quotes.open != 0 || scanned > at) {
      continue;
    }
    const std::size_t from = at + kCreate.size();
    std::size_t end = from;
    for (int depth = 1; end < line.size() && end - from < kBlockReach && depth > 0; ++end) {
      depth += line[end] == '(' ? 1 : line[end] == ')' ? -1 : 0;
    }
    std::string_view argument = line.substr(from, end - from);
    if (argument.ends_with(')')) {
      argument.remove_suffix(1);
    }
    if (is_written_out(without_blanks_around(argument))) {
      continue;
    }
    const std::optional<std::size_t> runner = block_runner(line, lower, at);
    if (!runner) {
      if (!made) {
        made = std::pair(at, end);
      }
      continue;
    }
    // The parentheses around the block close after it.
    auto opens = std::count(line.begin() + static_cast<std::ptrdiff_t>(*runner),
                            line.begin() + static_cast<std::ptrdiff_t>(at), '(');
    for (; opens > 0 && end < line.size() && line[end] == ')'; --opens) {
      ++end;
    }
    return line.substr(*runner, end - *runner);
  }
  // A block made here and kept in a variable, then run through it ("$sb = ...; & $sb").
  if (made) {
    if (const std::optional<std::size_t> run_end = variable_block_run(line, lower, made->second)) {
      const std::size_t begin = statement_start(line, made->first);
      return line.substr(begin, *run_end - begin);
    }
  }
  return std::nullopt;
}

SplatTables::SplatTables(std::string_view line) {
  const auto is_name = [](char c) { return support::is_ascii_alnum(c) || c == '_'; };
  const auto skip_blanks_back = [&](std::size_t at) {
    while (at > 0 && (line[at - 1] == ' ' || line[at - 1] == '\t')) {
      --at;
    }
    return at;
  };
  for (std::size_t open = line.find("@{"); open != std::string_view::npos;
       open = line.find("@{", open + 1)) {
    // "$name = " before it, and perhaps a cast of the table ("[ordered]@{").
    std::size_t at = skip_blanks_back(open);
    if (at > 0 && line[at - 1] == ']') {
      std::size_t cast = at - 1;
      while (cast > 0 && at - cast < kMaxSplatName &&
             (is_name(line[cast - 1]) || line[cast - 1] == '.')) {
        --cast;
      }
      if (cast > 0 && line[cast - 1] == '[') {
        at = skip_blanks_back(cast - 1);
      }
    }
    if (at == 0 || line[at - 1] != '=') {
      continue;
    }
    at = skip_blanks_back(at - 1);
    std::size_t name = at;
    while (name > 0 && at - name < kMaxSplatName && is_name(line[name - 1])) {
      --name;
    }
    if (name == at || name == 0 || line[name - 1] != '$') {
      continue;
    }
    std::string parameters;
    bool closed = false;
    const std::size_t i = read_hashtable(
        line, open + 2,
        [&](std::string_view key, std::string_view value) {
          parameters.append(parameters.empty() ? "-" : " -").append(key).append(" ").append(value);
        },
        closed);
    if (closed) {
      tables_.insert_or_assign(ascii_lower(line.substr(name, at - name)), std::move(parameters));
    }
    // The next hashtable is looked for after this one, never inside it again.
    open = std::max(open, i == line.size() ? i - 1 : i);
  }
}

std::optional<std::string> SplatTables::expanded(std::span<const std::string> words) {
  if (tables_.empty() || words.empty() || expansions_ == kMaxSplatExpansions) {
    return std::nullopt;
  }
  const Invocation command(words);
  if (!one_of(command.windows_name, {"start-process", "saps", "start"})) {
    return std::nullopt;
  }
  std::string text;
  bool found = false;
  for (const std::string& word : words) {
    if (!found && word.size() > 1 && word.front() == '@') {
      const std::string name = ascii_lower(std::string_view(word).substr(1));
      if (const auto table = tables_.find(name); table != tables_.end()) {
        found = true;
        text.append(text.empty() ? "" : " ").append(table->second);
        continue;
      }
    }
    append_word(text, word, Quoting::Blanks);
  }
  if (!found) {
    return std::nullopt;
  }
  ++expansions_;
  return text;
}

namespace {

// The text of a PowerShell string written out whole (is_written_out), without its quotes.
std::string written_text(std::string_view text) {
  std::string out;
  const std::string_view inner = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    i += text.front() == '\'' && inner[i] == '\'' ? 1 : 0;  // '' is one '
  }
  return out;
}

// Where the statement whose text begins at `from` ends: at ";", "|" or a line break, or at a ")"
// or "}" that closes what it is inside, outside quotes and its own brackets.
std::size_t statement_end(std::string_view line, std::size_t from) {
  PowerShellQuotes quotes;
  std::size_t depth = 0;
  std::size_t at = from;
  for (; at < line.size(); ++at) {
    if (quotes.in_string(line, at)) {
      continue;
    }
    const char c = line[at];
    if (c == '(' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '}') {
      if (depth == 0) {
        break;
      }
      --depth;
    } else if ((c == ';' || c == '|' || c == '\n') && depth == 0) {
      break;
    }
  }
  return std::min(at, line.size());
}

// Calls `each` with the values of a list of arguments written as PowerShell writes them: "'a',
// 'b'", "('a', 'b')", separated by commas outside quotes and brackets, without blanks around.
template <typename Each>
void for_each_listed(std::string_view list, Each each) {
  list = without_blanks_around(list);
  if (list.starts_with('(') && list.ends_with(')')) {
    list = without_blanks_around(list.substr(1, list.size() - 2));
  }
  PowerShellQuotes quotes;
  std::size_t depth = 0;
  std::size_t item = 0;
  for (std::size_t at = 0; at <= list.size(); ++at) {
    if (at < list.size() && quotes.in_string(list, at)) {
      continue;
    }
    const char c = at < list.size() ? list[at] : ',';
    if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      each(without_blanks_around(list.substr(item, std::min(at, list.size()) - item)));
      item = at + 1;
    }
  }
}

}  // namespace

StartInfos::StartInfos(std::string_view line) {
  const std::string lower_text = ascii_lower(line);
  const std::string_view lower = lower_text;
  const auto set = [&](Described& info, bool program, std::string_view value) {
    if (value.empty()) {
      return;
    }
    const bool written = is_written_out(value);
    (program ? info.program : info.arguments) = written ? written_text(value) : std::string(value);
    (program ? info.program_written : info.arguments_written) = written;
  };
  const auto is_name = [](char c) { return support::is_ascii_alnum(c) || c == '_' || c == ':'; };
  PowerShellQuotes quotes;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (quotes.in_string(line, at) || line[at] != '$') {
      continue;
    }
    // The variable: "$psi", "${psi}".
    std::size_t end = at + 1;
    if (end < line.size() && line[end] == '{') {
      end = std::min(line.find('}', end), line.size() - 1) + 1;
    } else {
      while (end < line.size() && is_name(line[end])) {
        ++end;
      }
    }
    if (end == at + 1) {
      continue;
    }
    const std::string name(lower.substr(at, end - at));
    // A member of it that is set: FileName or Arguments, its own or its StartInfo's.
    std::size_t member = end;
    if (lower.substr(member).starts_with(".startinfo.")) {
      member += 10;
    }
    std::optional<bool> field;  // true: FileName, false: Arguments
    for (const auto& [text, program] :
         {std::pair<std::string_view, bool>{".filename", true}, {".arguments", false}}) {
      if (lower.substr(member).starts_with(text) &&
          (member + text.size() == line.size() || !is_name(line[member + text.size()]))) {
        field = program;
        member += text.size();
        break;
      }
    }
    if (!field) {
      member = end;
    }
    const std::size_t equals = lower.find_first_not_of(" \t", member);
    if (equals == std::string_view::npos || line[equals] != '=' ||
        lower.substr(equals + 1).starts_with('=')) {
      at = end - 1;
      continue;
    }
    const std::size_t from = equals + 1;
    const std::size_t stop = statement_end(line, from);
    const std::string_view value = without_blanks_around(line.substr(from, stop - from));
    // The statement is read once: the next variable is looked for after it.
    at = stop - 1;
    if (field) {
      set(infos_[name], *field, value);
      continue;
    }
    constexpr std::string_view kType = "processstartinfo";
    const std::size_t type = lower.substr(from, stop - from).find(kType);
    if (type == std::string_view::npos) {
      continue;
    }
    // Made here: whatever the line said of the variable before is replaced.
    Described& info = infos_[name] = Described{};
    std::string_view made =
        line.substr(from + type + kType.size(), stop - from - type - kType.size());
    if (made.starts_with(']')) {
      made.remove_prefix(1);
    }
    if (const std::size_t table = made.find("@{"); table != std::string_view::npos) {
      bool closed = false;
      (void)read_hashtable(
          made, table + 2,
          [&](std::string_view key, std::string_view value) {
            if (support::equals_ignoring_ascii_case(key, "filename")) {
              set(info, true, value);
            } else if (support::equals_ignoring_ascii_case(key, "arguments")) {
              set(info, false, value);
            }
          },
          closed);
      continue;
    }
    // Its arguments: "::new('cmd.exe', '/c ...')", "('cmd.exe', ...)", "-ArgumentList 'cmd.exe',
    // ...", or positional.
    made = without_blanks_around(made);
    if (made.size() >= 5 && support::equals_ignoring_ascii_case(made.substr(0, 5), "::new")) {
      made.remove_prefix(5);
    }
    made = without_blanks_around(made);
    if (made.starts_with('-')) {
      const std::size_t blank = made.find_first_of(" \t");
      made = blank == std::string_view::npos ? std::string_view() : made.substr(blank);
    }
    std::size_t index = 0;
    for_each_listed(made, [&](std::string_view item) {
      if (index < 2) {
        set(info, index == 0, item);
      }
      ++index;
    });
  }
}

const StartInfos::Described* StartInfos::find(std::string_view variable) const {
  const auto known = infos_.find(ascii_lower(variable));
  return known == infos_.end() ? nullptr : &known->second;
}

std::optional<std::string> cmd_reading(std::string_view command) {
  if (command.find('^') == std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  bool changed = false;
  bool quoted = false;  // cmd takes a caret inside double quotes as it stands
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '^' && !quoted && i + 1 < command.size()) {
      changed = true;
      // The caret and a line break after it are removed; any other character after it is taken
      // as it stands, a quote included.
      if (command.substr(i + 1).starts_with("\r\n")) {
        i += 2;
      } else if (command[++i] != '\n') {
        out.push_back(command[i]);
      }
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\n') {
      quoted = false;
    }
    out.push_back(c);
  }
  if (!changed) {
    return std::nullopt;
  }
  return out;
}

namespace {

bool has_typographic_quote(std::string_view text) {
  for (std::size_t at = text.find("\xE2\x80"); at != std::string_view::npos;
       at = text.find("\xE2\x80", at + 1)) {
    if (shell::typographic_quote(text, at) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> powershell_reading(std::string_view command) {
  if (command.find('`') == std::string_view::npos && !has_typographic_quote(command)) {
    return std::nullopt;
  }
  std::string out;
  bool changed = false;
  bool single = false;  // inside single quotes a backtick is an ordinary character
  bool double_ = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == '`' && !single && i + 1 < command.size()) {
      changed = true;
      // A backtick and a line break after it become a blank; any other character after it is
      // taken as it stands, a quote included (a typographic one stays as typed).
      if (command.substr(i + 1).starts_with("\r\n")) {
        out.push_back(' ');
        i += 2;
      } else if (command[i + 1] == '\n') {
        out.push_back(' ');
        ++i;
      } else {
        out.push_back(command[++i]);
      }
      continue;
    }
    if (const char plain = shell::typographic_quote(command, i); plain != 0) {
      changed = true;
      c = plain;
      i += 2;
    }
    if (c == '\'' && !double_) {
      single = !single;
    } else if (c == '"' && !single) {
      double_ = !double_;
    }
    out.push_back(c);
  }
  if (!changed) {
    return std::nullopt;
  }
  return out;
}

}  // namespace agent_policy::classify
