#include "launch.hpp"

#include "agent_policy/classify.hpp"
#include "support/text.hpp"

namespace agent_policy::classify {
namespace {

// PowerShell takes a parameter after a dash of any width: hyphen, en dash, em dash or bar.
std::optional<std::string_view> after_dash(std::string_view word) {
  if (word.starts_with('-')) {
    return word.substr(1);
  }
  for (const std::string_view dash : {"\u2013", "\u2014", "\u2015"}) {
    if (word.starts_with(dash)) {
      return word.substr(dash.size());
    }
  }
  return std::nullopt;
}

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

std::string line_of(std::span<const std::string> words, bool commas_are_blanks = false) {
  std::string line = joined(words);
  if (commas_are_blanks) {
    // PowerShell's arrays ('/c','del x'), which Start-Process joins with blanks.
    std::replace(line.begin(), line.end(), ',', ' ');
  }
  return line;
}

// `value` (the part of a word after a parameter) followed by the words after it.
std::string line_after(std::string_view value, std::span<const std::string> rest) {
  std::string line(value);
  if (!line.empty() && !rest.empty()) {
    line.push_back(' ');
  }
  line.append(line_of(rest));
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
      launch.lines.push_back(cmd_reading(line).value_or(line));
      return;
    }
  }
  if (fed) {
    launch.unreadable = kUnreadable;
  }
}

void add_powershell_line(std::string line, Launch& launch) {
  launch.lines.push_back(powershell_reading(line).value_or(std::move(line)));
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
        add_powershell_line(line_of(command.args.subspan(i)), launch);
      }
      return;
    }
    if (*name == "c" || abbreviates(*name, "command", 3)) {
      if (from_input(i + 1) || (fed && i + 1 == command.args.size())) {
        launch.unreadable = kUnreadable;
      } else {
        add_powershell_line(line_of(command.args.subspan(i + 1)), launch);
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
      code = line_of(command.args.subspan(i));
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

// Start-Process (start, saps): the program of -FilePath or the first positional word, then the
// arguments of -ArgumentList and the other positional words. cmd's own start reads what follows
// its switches as the command line, possibly after a window title.
void launch_of_start(const Invocation& command, Launch& launch) {
  std::vector<std::string> program;
  std::vector<std::string> arguments;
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
    std::string value;
    if (parameter->value_at) {
      value = joined_value(command, i, *parameter);
    } else if (i + 1 < command.args.size()) {
      value = command.args[++i];
    }
    if (is_program) {
      program.insert(program.begin(), std::move(value));
    } else if (is_arguments) {
      arguments.push_back(std::move(value));
    }
  }
  program.insert(program.end(), std::make_move_iterator(arguments.begin()),
                 std::make_move_iterator(arguments.end()));
  launch.lines.push_back(line_of(program, true));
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
  skip_switches();
  if (i < command.args.size()) {
    launch.lines.push_back(line_of(command.args.subspan(i)));
    ++i;
    skip_switches();
    if (i < command.args.size()) {
      launch.lines.push_back(line_of(command.args.subspan(i)));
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
  }
  return launch;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return support::ascii_lower(c); });
  return out;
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

std::optional<ParameterWord> parameter_word(std::string_view lower) {
  const std::optional<std::string_view> rest = after_dash(lower);
  if (!rest || rest->empty()) {
    return std::nullopt;
  }
  const std::size_t colon = rest->find(':');
  ParameterWord parameter{rest->substr(0, colon), std::nullopt};
  if (colon != std::string_view::npos) {
    parameter.value_at = lower.size() - rest->size() + colon + 1;
  }
  return parameter;
}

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
  if (!rules_may_name(command) && !is_launcher(command.windows_name)) {
    return std::nullopt;
  }
  return block[0];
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

std::optional<std::string> powershell_reading(std::string_view command) {
  if (command.find('`') == std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  bool changed = false;
  bool single = false;  // inside single quotes a backtick is an ordinary character
  bool double_ = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '`' && !single && i + 1 < command.size()) {
      changed = true;
      // A backtick and a line break after it become a blank; any other character after it is
      // taken as it stands, a quote included.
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
