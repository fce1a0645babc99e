// Splits shell command lines into simple commands and words the way a POSIX shell, cmd or
// PowerShell roughly would, without running or expanding anything, and finds git subcommands
// among the words. The commands inside blocks ("{ rm x; }", PowerShell's "% { Remove-Item $_ }"),
// after the keywords of compound statements ("then rm x") and after the condition of cmd's if
// ("if exist x del x") are simple commands of their own; comments, here-documents and expansions
// are not interpreted. Pure functions that never fail, linear in the text; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_policy::shell {

// One simple command: never empty; a word may be empty (from "" or '').
using Words = std::vector<std::string>;

// The simple commands of `text`. With `unquote`, quotes group their content into one word and a
// backslash takes the next character literally; without it, quote characters are dropped and
// backslashes are ordinary characters, so that a command hidden in a quoted argument shows.
// Blanks (tab, carriage return, space and U+00A0) end words; line feeds and & ( ) ; ` | end
// simple commands too. A redirection is no part of its command, which goes on after it: its
// operator ("<", ">", ">>", "2>", "&>", "2>&1", "<<<", "<<"), a stream's number glued before it,
// and its target, the word after it ("2>/dev/null rm x" is rm x); "<(" and ">(" end the command. A
// brace opens or closes a block and so ends the simple command, except in
// "{}", in a braced argument such as "{current}", and after "$" or "@" ("${x}", "@{a=1}",
// "stash@{0}"), where it belongs to the word. An unquoted "then", "do", "else", "elif", "if",
// "while", "until" or "!" that would begin a simple command is left out, in any case and after
// cmd's "@", so that the command after it is the one read; so is the condition of cmd's if
// ("exist x", "not errorlevel 1", "defined x", "/i a==b", "a EQU b"). A PowerShell array of
// quoted strings, numbers and variables in an argument's place ("@('/c', 'del x')", or
// "('/c', 'del x')" after the first word, but not after "in", where cmd's for has its set) does
// not end the command: with `unquote` it is one word, its elements as PowerShell reads their
// quotes joined with blanks; without, the words of its elements. Arrays inside it are flattened
// and a concatenation of quoted strings is the string it makes.
[[nodiscard]] std::vector<Words> shell_commands(std::string_view text, bool unquote);

// The plain quote that PowerShell takes the typographic quote at `at` of `text` for: ' for ‘ ’ ‚
// ‛, " for “ ” „; 0 when no such quote is there. Each of them is three bytes long.
[[nodiscard]] char typographic_quote(std::string_view text, std::size_t at);

// The simple commands of `text` split with quotes honoured; with `keep_typed`, also the same
// words as typed: quote characters dropped but every backslash kept, so that a Windows path
// reads as written ("C:\Users").
struct TypedCommands {
  std::vector<Words> commands;  // as shell_commands(text, true) gives them
  std::vector<Words> typed;     // typed[i]: the words of commands[i] as typed
  // fed[i]: commands[i] reads its input from the command before it ("a | b"), from a file ("b <
  // f", "< f b") or from text that a redirection gives it ("b <<< x").
  std::vector<bool> fed;
  // built[i]: commands[i] ends where an argument in parentheses begins that is no array of
  // written-out values, a value built while the line runs ("-ArgumentList ('/c del ' + $f)").
  std::vector<bool> built;
  // For each command that a "(" ended, in order, its index and the offset of that "(" in the
  // text: a subexpression ("eval $(ssh-agent -s)") or an argument in parentheses ("iex (gc x)").
  std::vector<std::pair<std::size_t, std::size_t>> parens;
  // quoted[i]: bit w is set when word w of commands[i] (for its first kQuotedWords words) holds a
  // quote, so is a string rather than a command or a variable.
  std::vector<std::uint16_t> quoted;
  // spans[i]: where commands[i] is in the text, from the first character of its first word to
  // just after the last character of its last word (a closing quote included).
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // What commands read as their input where the text writes it out, in the order of the commands:
  // a here-document's body, the lines after the command's up to the delimiter's ("bash <<'EOF'"
  // ... "EOF"), or a here-string ("bash <<< 'make'"), as split reads its quotes; `span`: where
  // the text is written. The command's span ends with the last of them it reads, the delimiter's
  // line included. The body's lines are commands of their own as well.
  struct WrittenInput {
    std::size_t command;
    std::string text;
    std::pair<std::size_t, std::size_t> span;
  };
  std::vector<WrittenInput> inputs;
};
inline constexpr std::size_t kQuotedWords = 16;
[[nodiscard]] TypedCommands typed_commands(std::string_view text, bool keep_typed = true);
// The same as shell_commands(text, false) gives them, with `fed` and `parens`, `typed` empty.
[[nodiscard]] TypedCommands commands_ignoring_quotes(std::string_view text);
// The same with the typed words and `fed` only, `commands` empty.
[[nodiscard]] TypedCommands typed_words(std::string_view text);

// .NET's call that starts a program, [Diagnostics.Process]::Start, however its type is spelled and
// after any casts of its result ("[void][Diagnostics.Process]::Start"); in any case.
[[nodiscard]] bool is_process_start(std::string_view word);

// The words that a call's arguments in parentheses follow as words of their own, as a program and
// its arguments: .NET's program start, a ProcessStartInfo made with them ("[Diagnostics.
// ProcessStartInfo]::new(", "New-Object System.Diagnostics.ProcessStartInfo("), and the COM
// launchers' Run, Exec and ShellExecute ("(New-Object -ComObject WScript.Shell).Run("), an
// object's Create, and the calls that run text as PowerShell code
// ("$ExecutionContext.InvokeCommand.InvokeScript(", "[PowerShell]::Create().AddScript(",
// "$rs.CreatePipeline(", and ExpandString, whose subexpressions run).
[[nodiscard]] bool takes_argument_words(std::string_view word);

// A call of an object's Create method, not a type's ("$class.Create", ").Create", in any case, but
// not "[scriptblock]::Create"): Win32_Process's class starts the command line it is given
// ("([wmiclass]'Win32_Process').Create('cmd /c ...')").
[[nodiscard]] bool is_instance_create(std::string_view word);

// The words that a program started with `command_line` is given, as Windows programs split their
// command line: at blanks and tabs outside double quotes, which group and are dropped; a
// backslash is a character, but before a double quote a pair of them is one and an odd one makes
// the quote a character. No shell reads the line: ; | & < > ( ) ' and backticks are characters.
[[nodiscard]] std::vector<std::string> program_words(std::string_view command_line);

// `word` without the casts glued before it: "[void][Diagnostics.Process]::Start" is
// "[Diagnostics.Process]::Start", "[int]$x" is "$x"; a word of casts alone gives an empty text.
[[nodiscard]] std::string_view without_casts(std::string_view word);

// The part of `word` after its last "/" or "\" (all of it without one; empty when it ends in
// one). No case folding, no extension handling.
[[nodiscard]] std::string_view basename(std::string_view word);

// The words after each `subcommand` of a git word ("git", "/usr/bin/git") in `words`, skipping
// git's own options before the subcommand. A command with two git words can give two, and then
// the first holds the second's words too: each is a view into `words`, so that a command of many
// git words costs what its words do, not their square.
using GitInvocation = std::span<const std::string>;
[[nodiscard]] std::vector<GitInvocation> git_subcommand_args(std::span<const std::string> words,
                                                             std::string_view subcommand);

}  // namespace agent_policy::shell
