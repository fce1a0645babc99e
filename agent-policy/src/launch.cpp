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

// A line cmd runs, as it reads its carets; one held in a variable cannot be read.
void add_cmd_line(std::string line, Launch& launch) {
  if (is_variable_body(line)) {
    launch.unreadable = kUnreadable;
  }
  launch.lines.push_back({cmd_reading(line).value_or(std::move(line))});
}

// The commands a shell reads from its input, from the keyboard when nothing feeds it: the text
// that the line writes out for it, read as `add` reads a line of that shell, else what a pipe or
// a file holds, which cannot be read here.
void read_input(const Input& input, Launch& launch, void (*add)(std::string, Launch&)) {
  if (input.written) {
    add(std::string(*input.written), launch);
  } else if (input.fed) {
    launch.unreadable = kUnreadable;
  }
}

// cmd given no body (or /k with none) reads its commands from its input. A body that is the
// argument in parentheses after the switch is built while the line runs.
void launch_of_cmd(const Invocation& command, const Input& input, bool built, Launch& launch) {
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
      add_cmd_line(line, launch);
      return;
    }
  }
  read_input(input, launch, add_cmd_line);
}

// A line a POSIX shell runs; one held in a variable cannot be read.
void add_posix_line(std::string line, Launch& launch) {
  if (is_variable_body(line)) {
    launch.unreadable = kUnreadable;
  }
  launch.lines.push_back({std::move(line), true});
}

void add_powershell_line(std::string line, Launch& launch) {
  launch.lines.push_back({powershell_reading(line).value_or(std::move(line))});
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
void launch_of_powershell(const Invocation& command, const Input& input, bool built,
                          Launch& launch) {
  const auto from_input = [&](std::size_t i) {
    return i < command.args.size() && command.args[i] == "-";
  };
  // "-" reads the keyboard when nothing feeds PowerShell, which no line shows either.
  const auto read_from_input = [&] {
    if (input.fed) {
      read_input(input, launch, add_powershell_command);
    } else {
      launch.unreadable = kUnreadable;
    }
  };
  std::size_t i = 0;
  for (; i < command.lower.size(); ++i) {
    if (from_input(i)) {
      read_from_input();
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
      if (from_input(i + 1) || (input.fed && i + 1 == command.args.size())) {
        read_from_input();
      } else if (built && i + 1 == command.args.size()) {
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
        read_from_input();
      }
      return;
    }
    if (!parameter->joined &&
        (name == "ep" || name == "wd" || parameter->is_one_of(kPowerShellValueParameters))) {
      ++i;
    }
  }
  // Windows PowerShell's command may be the argument in parentheses that follows its parameters.
  if (built && i == command.lower.size() && command.windows_name == "powershell") {
    launch.unreadable = kUnreadable;
  } else {
    read_input(input, launch, add_powershell_command);
  }
}

// The common parameters of every cmdlet that take a value, with their aliases.
constexpr std::array<std::string_view, 20> kCommonValueParameters{
    "erroraction",      "ea",    "warningaction",       "wa", "informationaction", "infa",
    "progressaction",   "proga", "errorvariable",       "ev", "warningvariable",   "wv",
    "outvariable",      "ov",    "informationvariable", "iv", "outbuffer",         "ob",
    "pipelinevariable", "pv"};

// Invoke-Expression runs its -Command, the first word that is none of its parameters, as
// PowerShell code. Text that is not written out on the line (a variable, a splat, text built by a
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
  if (!code || code->empty() || code->find('$') != std::string::npos || is_splat(*code)) {
    launch.unreadable = kUnreadable;
  }
  if (code && !code->empty()) {
    add_powershell_line(std::move(*code), launch);
  }
}

bool is_shell(std::string_view windows_name);

// The command line that starting `program` with `arguments` gives Windows, the arguments joined
// with blanks as Start-Process joins them. A shell whose arguments are a variable, or are built
// while the line runs ("('/c del ' + $f)"), runs what they hold.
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
  if (built) {
    // The expression that builds the arguments, whose strings are read as the words they hold.
    launch.lines.push_back({std::move(line)});
  } else {
    launch.programs.push_back(std::move(line));
  }
}

// A command line that a program-start call hands to Windows to run (wmic's process call create,
// Win32_Process's Create, schtasks's /tr, the COM launchers' Run), asked about when it is a
// variable.
void add_command_line(std::string line, Launch& launch) {
  if (line.empty() || is_variable_body(line)) {
    launch.unreadable = kUnreadable;
  }
  launch.programs.push_back(std::move(line));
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

// The COM launchers' Run and Exec (WScript.Shell's), and the Create of Win32_Process's class
// ("([wmiclass]'Win32_Process').Create('cmd /c ...')"): their first argument is a command line;
// one built while the line runs cannot be read.
void launch_of_com_run(const Invocation& command, bool built, Launch& launch) {
  if (command.args.empty()) {
    if (built) {
      launch.unreadable = kUnreadable;
    }
    return;
  }
  add_command_line(command.args.front(), launch);
}

// The calls that run text as PowerShell code, Invoke-Expression's twins:
// $ExecutionContext.InvokeCommand.InvokeScript(text), [PowerShell]::Create().AddScript(text) and a
// runspace's CreatePipeline(text).
// Text not written out cannot be read.
void launch_of_script_text(const Invocation& command, bool built, Launch& launch) {
  if (command.args.empty()) {
    if (built) {
      launch.unreadable = kUnreadable;
    }
    return;
  }
  add_powershell_command(command.args.front(), launch);
}

// $ExecutionContext.InvokeCommand.ExpandString(text) runs the subexpressions of its text
// ("$(...)"), each a PowerShell line; the rest is text. Text not written out cannot be read.
void launch_of_expand_string(const Invocation& command, bool built, Launch& launch) {
  if (command.args.empty()) {
    if (built) {
      launch.unreadable = kUnreadable;
    }
    return;
  }
  const std::string_view text = command.args.front();
  if (is_variable_body(text) && !text.starts_with("$(")) {
    launch.unreadable = kUnreadable;
    return;
  }
  for (std::size_t open = text.find("$("); open != std::string_view::npos;
       open = text.find("$(", open)) {
    std::size_t end = open + 2;
    for (std::size_t depth = 1; end < text.size() && depth > 0; ++end) {
      depth += text[end] == '(' ? 1 : text[end] == ')' ? -1 : 0;
    }
    const std::size_t inner_end = end > open + 2 && text[end - 1] == ')' ? end - 1 : end;
    add_powershell_line(std::string(text.substr(open + 2, inner_end - open - 2)), launch);
    open = end;
  }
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
    const std::string_view value = parameter->take_value(i, command.args.size());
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
// "@{ CommandLine = '...' }" or "@{CommandLine='...'}"), the class named among its words or given
// through the pipeline ("Get-CimClass Win32_Process | Invoke-CimMethod -MethodName Create ...").
void launch_of_wmi_create(const Invocation& command, bool fed, Launch& launch) {
  if ((!fed && !command.lower_is({"win32_process"})) || !command.lower_is({"create"})) {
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
  if (launch.programs.empty()) {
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
    const std::string_view value = parameter->take_value(i, command.args.size());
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
    if (std::find(launch.programs.begin(), launch.programs.end(), line) == launch.programs.end()) {
      launch.programs.push_back(std::move(line));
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
      launch.programs.push_back(command.args[i + 1]);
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
// file. With "s" or no operand it reads its commands from its input ("curl ... | sh", "bash
// <<'EOF'").
void launch_of_posix_shell(const Invocation& command, const Input& input, bool built,
                           Launch& launch) {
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
  } else if (reads_input || i >= command.args.size()) {
    read_input(input, launch, add_posix_line);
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
void launch_of_wsl(const Invocation& command, const Input& input, bool built, Launch& launch) {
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
  } else if (input.fed) {
    read_input(input, launch, add_posix_line);
  } else if (built && !exec && i == command.args.size()) {
    launch.unreadable = kUnreadable;
  }
}

// cmd's call runs the rest of its line as a command, its variables expanded once more.
void launch_of_call(const Invocation& command, Launch& launch) {
  add_cmd_line(joined(command.args), launch);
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

Launch launch_of(const Invocation& command, const Input& input, bool built) {
  Launch launch;
  const std::string_view name = command.windows_name;
  if (is_cmd(name)) {
    launch.interpreter = true;
    launch_of_cmd(command, input, built, launch);
  } else if (is_powershell(name)) {
    launch.interpreter = true;
    launch_of_powershell(command, input, built, launch);
  } else if (is_invoke_expression(name)) {
    launch.interpreter = true;
    launch_of_invoke_expression(command, launch);
  } else if (one_of(name, {"start", "start-process", "saps"})) {
    launch_of_start(command, built, launch);
  } else if (name == "forfiles") {
    launch_of_forfiles(command, launch);
  } else if (shell::is_process_start(name)) {
    launch_of_process_start(command, built, launch);
  } else if (name.ends_with(".run") || name.ends_with(".exec") || shell::is_instance_create(name)) {
    launch_of_com_run(command, built, launch);
  } else if (name.ends_with(".invokescript") || name.ends_with(".addscript") ||
             name.ends_with(".createpipeline")) {
    launch.interpreter = true;
    launch_of_script_text(command, built, launch);
  } else if (name.ends_with(".expandstring")) {
    launch.interpreter = true;
    launch_of_expand_string(command, built, launch);
  } else if (name.ends_with(".shellexecute")) {
    launch_of_process_start(command, built, launch, 2);
  } else if (one_of(name, {"new-scheduledtaskaction"})) {
    launch_of_scheduled_task_action(command, launch);
  } else if (name == "wmic") {
    launch_of_wmic(command, launch);
  } else if (name == "schtasks") {
    launch_of_schtasks(command, launch);
  } else if (one_of(name, {"invoke-wmimethod", "iwmi", "invoke-cimmethod", "icim"})) {
    launch_of_wmi_create(command, input.fed, launch);
  } else if (is_posix_shell(name)) {
    launch_of_posix_shell(command, input, built, launch);
  } else if (command.program == "eval") {
    launch_of_eval(command, launch);
  } else if (name == "wsl") {
    launch_of_wsl(command, input, built, launch);
  } else if (name == "call") {
    launch_of_call(command, launch);
  }
  if (is_shell(name) && splats_command(command)) {
    launch.unreadable = kUnreadable;
  }
  return launch;
}

}  // namespace agent_policy::classify
