#include "launch.hpp"

#include "agent_policy/classify.hpp"
#include "support/text.hpp"
#include "words.hpp"

namespace agent_policy::classify {
namespace {

// `name` is `full` or a prefix of it at least `shortest` characters long.
bool abbreviates(std::string_view name, std::string_view full, std::size_t shortest = 1) {
  return name.size() >= shortest && full.starts_with(name);
}

// The name of a parameter of PowerShell's own (lower case, without its value), which PowerShell 7
// also takes after "--" or "/".
std::optional<std::string_view> powershell_parameter(std::string_view arg) {
  std::optional<std::string_view> name = arg.starts_with("--")  ? arg.substr(2)
                                         : arg.starts_with('/') ? arg.substr(1)
                                                                : after_dash(arg);
  if (name) {
    name = name->substr(0, name->find(':'));
  }
  return name;
}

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

bool abbreviates_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view full) { return abbreviates(name, full); });
}

// `value` (the part of a word after a parameter) followed by the words after it.
std::string line_after(std::string_view value, std::span<const std::string> rest) {
  std::string line(value);
  if (!line.empty() && !rest.empty()) {
    line.push_back(' ');
  }
  line.append(joined(rest));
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
// nothing feeds it, else from a pipe or a file, which cannot be read here.
void launch_of_cmd(const Invocation& command, bool fed, Launch& launch) {
  for (std::size_t i = 0; i < command.lower.size(); ++i) {
    if (const auto body = cmd_body_switch(command.lower[i])) {
      const std::string line =
          line_after(std::string_view(command.args[i]).substr(*body), command.args.subspan(i + 1));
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
void launch_of_powershell(const Invocation& command, bool fed, Launch& launch) {
  const auto from_input = [&](std::size_t i) {
    return i < command.args.size() && command.args[i] == "-";
  };
  for (std::size_t i = 0; i < command.lower.size(); ++i) {
    if (from_input(i)) {
      launch.unreadable = kUnreadable;
      return;
    }
    const auto name = powershell_parameter(command.lower[i]);
    if (!name) {
      if (command.windows_name == "powershell") {
        add_powershell_command(joined(command.args.subspan(i)), launch);
      }
      return;
    }
    if (*name == "c" || abbreviates(*name, "command", 3)) {
      if (from_input(i + 1) || (fed && i + 1 == command.args.size())) {
        launch.unreadable = kUnreadable;
      } else {
        add_powershell_command(joined(command.args.subspan(i + 1)), launch);
      }
      return;
    }
    if (*name == "e" || *name == "ec" || abbreviates(*name, "encodedcommand", 2)) {
      launch.unreadable = kEncoded;
      return;
    }
    if (name->empty() || abbreviates(*name, "file")) {
      if (from_input(i + 1)) {
        launch.unreadable = kUnreadable;
      }
      return;
    }
    const bool joined_value = command.lower[i].find(':') != std::string::npos;
    if (!joined_value &&
        (*name == "ep" || *name == "wd" || abbreviates_one_of(*name, kPowerShellValueParameters))) {
      ++i;
    }
  }
  if (fed) {
    launch.unreadable = kUnreadable;
  }
}

// The value joined to the parameter `command.args[i]` with ":", as written; empty when none is.
std::string_view joined_value(const Invocation& command, std::size_t i,
                              const ParameterWord& parameter) {
  return parameter.value_at ? std::string_view(command.args[i]).substr(*parameter.value_at)
                            : std::string_view();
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
    const std::optional<ParameterWord> parameter = parameter_word(command.lower[i]);
    if (!parameter) {
      code = joined(command.args.subspan(i));
      break;
    }
    const std::string_view name = parameter->name;
    if (abbreviates(name, "command")) {
      code = line_after(joined_value(command, i, *parameter), command.args.subspan(i + 1));
    } else if (!parameter->value_at && abbreviates_one_of(name, kCommonValueParameters)) {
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

// Start-Process (start, saps): the program of -FilePath or the first positional word, then the
// arguments of -ArgumentList and the other positional words. cmd's own start reads what follows
// its switches as the command line, possibly after a window title.
void launch_of_start(const Invocation& command, Launch& launch) {
  // Views into the command's words, which may be as many as a line of 1 MB has.
  std::vector<std::string_view> program;
  std::vector<std::string_view> arguments;
  for (std::size_t i = 0; i < command.lower.size(); ++i) {
    const std::optional<ParameterWord> parameter = parameter_word(command.lower[i]);
    if (!parameter) {
      (program.empty() ? program : arguments).push_back(command.args[i]);
      continue;
    }
    const std::string_view name = parameter->name;
    const bool is_program = abbreviates(name, "filepath");
    const bool is_arguments = abbreviates(name, "argumentlist") || name == "args";
    const bool takes_value = is_program || is_arguments ||
                             (abbreviates_one_of(name, kStartProcessValueParameters) &&
                              !abbreviates_one_of(name, kStartProcessSwitches));
    if (!takes_value) {
      if (!abbreviates_one_of(name, kStartProcessSwitches)) {
        (program.empty() ? program : arguments).push_back(command.args[i]);
      }
      continue;
    }
    std::string_view value;
    if (parameter->value_at) {
      value = joined_value(command, i, *parameter);
    } else if (i + 1 < command.args.size()) {
      value = command.args[++i];
    }
    if (is_program) {
      program.insert(program.begin(), value);
    } else if (is_arguments) {
      arguments.push_back(value);
    }
  }
  // A shell whose arguments are a variable runs what it holds.
  if (arguments.size() == 1 && is_variable_body(arguments.front()) && !program.empty()) {
    const std::string started(program.front());
    if (is_shell(Invocation(std::span(&started, 1)).windows_name)) {
      launch.unreadable = kUnreadable;
    }
  }
  program.insert(program.end(), arguments.begin(), arguments.end());
  std::vector<std::string_view>().swap(arguments);
  std::string line;
  for (std::size_t w = 0; w < program.size(); ++w) {
    line.append(w == 0 ? "" : " ").append(program[w]);
  }
  std::vector<std::string_view>().swap(program);
  // PowerShell's arrays ('/c','del x'), which Start-Process joins with blanks.
  std::replace(line.begin(), line.end(), ',', ' ');
  launch.lines.push_back(std::move(line));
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
    add_line(joined(command.args.subspan(i)));
    ++i;
    skip_switches();
    if (i < command.args.size()) {
      add_line(joined(command.args.subspan(i)));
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
  return is_cmd(windows_name) || is_powershell(windows_name) || is_posix_shell(windows_name);
}

// A POSIX shell's own options come before its operands: single letters after "-" or "+", alone
// or clustered ("-lc", "-eo pipefail"), where "o" and "O" take the next word as their value, and
// long ones, where "--rcfile" and "--init-file" do. With "c" among them the first operand is the
// command line it runs, the rest that line's parameters; without, the first operand is a script
// file. With "s" or no operand it reads its commands from its input: from the keyboard when
// nothing feeds it, else from a pipe or a file ("curl ... | sh", "bash <<< $x"), which cannot be
// read here.
void launch_of_posix_shell(const Invocation& command, bool fed, Launch& launch) {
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
// command it starts the shell, which reads its commands from its input.
void launch_of_wsl(const Invocation& command, bool fed, Launch& launch) {
  std::size_t i = 0;
  for (; i < command.lower.size(); ++i) {
    const std::string_view arg = command.lower[i];
    if (one_of(arg, {"-e", "--exec", "--"})) {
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
  } else if (fed) {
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

Launch launch_of(const Invocation& command, bool fed) {
  Launch launch;
  const std::string_view name = command.windows_name;
  if (is_cmd(name)) {
    launch.interpreter = true;
    launch_of_cmd(command, fed, launch);
  } else if (is_powershell(name)) {
    launch.interpreter = true;
    launch_of_powershell(command, fed, launch);
  } else if (is_invoke_expression(name)) {
    launch.interpreter = true;
    launch_of_invoke_expression(command, launch);
  } else if (one_of(name, {"start", "start-process", "saps"})) {
    launch_of_start(command, launch);
  } else if (name == "forfiles") {
    launch_of_forfiles(command, launch);
  } else if (is_posix_shell(name)) {
    launch_of_posix_shell(command, fed, launch);
  } else if (command.program == "eval") {
    launch_of_eval(command, launch);
  } else if (name == "wsl") {
    launch_of_wsl(command, fed, launch);
  } else if (name == "call") {
    launch_of_call(command, launch);
  }
  if (is_shell(name) && splats_command(command)) {
    launch.unreadable = kUnreadable;
  }
  return launch;
}

namespace {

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
  const std::size_t word = lower.find_first_not_of(" \t", statement);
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

}  // namespace

std::optional<std::string_view> created_block_run(std::string_view line) {
  constexpr std::string_view kCreate = "[scriptblock]::create(";
  const std::string lower_text = ascii_lower(line);
  const std::string_view lower = lower_text;
  char quote = 0;
  std::size_t scanned = 0;
  // The first block made from text that is not written out and not run where it is made: where
  // it is made and where its argument ends.
  std::optional<std::pair<std::size_t, std::size_t>> made;
  for (std::size_t at = lower.find(kCreate); at != std::string_view::npos;
       at = lower.find(kCreate, at + 1)) {
    for (; scanned < at; ++scanned) {
      const char c = line[scanned];
      if (quote == 0) {
        quote = c == '\'' || c == '"' ? c : 0;
      } else if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '`') {
        ++scanned;
      }
    }
    if (quote != 0 || scanned > at) {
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

char typographic_quote(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || text[at] != '\xE2' || text[at + 1] != '\x80') {
    return 0;
  }
  const auto third = static_cast<unsigned char>(text[at + 2]);
  return third >= 0x98 && third <= 0x9B ? '\'' : third >= 0x9C && third <= 0x9E ? '"' : 0;
}

namespace {

bool has_typographic_quote(std::string_view text) {
  for (std::size_t at = text.find("\xE2\x80"); at != std::string_view::npos;
       at = text.find("\xE2\x80", at + 1)) {
    if (typographic_quote(text, at) != 0) {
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
    if (const char plain = typographic_quote(command, i); plain != 0) {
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
