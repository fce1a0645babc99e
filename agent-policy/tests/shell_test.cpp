#include "agent_policy/shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agent_policy::shell::basename;
using agent_policy::shell::git_subcommand_args;
using agent_policy::shell::shell_commands;
using agent_policy::shell::Words;

struct SplitCase {
  const char* text;
  bool unquote;
  std::vector<Words> commands;
};

TEST(ShellCommands, SplitsIntoSimpleCommandsAndWords) {
  const std::vector<SplitCase> cases = {
      {"ls && rm x", true, {{"ls"}, {"rm", "x"}}},
      {"echo $(rm -rf x)", true, {{"echo", "$"}, {"rm", "-rf", "x"}}},
      {"a|b;c&d`e`\nf(g)", true, {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}}},
      {"  a\t b\r c  ", true, {{"a", "b", "c"}}},
      {"echo \"rm -rf x\"", true, {{"echo", "rm -rf x"}}},
      {"echo \"rm -rf x\"", false, {{"echo", "rm", "-rf", "x"}}},
      {"echo 'a;b' \"c|d\"", true, {{"echo", "a;b", "c|d"}}},
      {"echo 'a;b'", false, {{"echo", "a"}, {"b"}}},
      {"echo \"unclosed; rm x", true, {{"echo", "unclosed; rm x"}}},
      {"echo \"\" x", true, {{"echo", "", "x"}}},
      {"echo ''", false, {{"echo", ""}}},
      {"a\"b\"c", true, {{"abc"}}},
      {"a\\ b\\;c", true, {{"a b;c"}}},
      {"a\\ b", false, {{"a\\", "b"}}},
      {"trailing\\", true, {{"trailing\\"}}},
      {"", true, {}},
      {" ;; && | ", true, {}},
      {"\"", true, {{""}}},
      {"h\xC3\xA9llo w\xC3\xB6rld", true, {{"h\xC3\xA9llo", "w\xC3\xB6rld"}}},
      // U+00A0 is a blank to cmd and PowerShell; inside quotes it stays.
      {"a\u00a0b \"c\u00a0d\"", true, {{"a", "b", "c\u00a0d"}}},
      {"a\u00a0b \"c\u00a0d\"", false, {{"a", "b", "c", "d"}}},
      // A redirection is no part of its command, which goes on after it, before the program
      // too: its operator, its target and a stream's number glued before it are left out; a
      // number standing apart, or quoted, is a word.
      {"rm x 2>/dev/null 3>&1 *>$null", true, {{"rm", "x"}}},
      {"rm x 2 >f '2'>g", true, {{"rm", "x", "2", "2"}}},
      {"a 12<in b", false, {{"a", "b"}}},
      {">/dev/null rm -rf x", true, {{"rm", "-rf", "x"}}},
      {"2>nul rd /s /q x", true, {{"rd", "/s", "/q", "x"}}},
      {"a >>log &>/dev/null <<< 'x; y' >| f <>g 2>&1 b", true, {{"a", "b"}}},
      {"a >$(rm -rf x)", true, {{"a"}, {"rm", "-rf", "x"}}},
      // A redirection without a target is left out alone; a process substitution's commands are
      // commands of their own.
      {"a >; b", true, {{"a"}, {"b"}}},
      {"diff <(ls x) >(cat)", true, {{"diff"}, {"ls", "x"}, {"cat"}}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(shell_commands(c.text, c.unquote), c.commands)
        << "text: " << c.text << " unquote: " << c.unquote;
  }
}

// Blocks and compound statements: the commands inside them are simple commands of their own.
TEST(ShellCommands, ReadsTheCommandsInsideBlocksAndCompoundStatements) {
  const std::vector<SplitCase> cases = {
      {"if [ -d x ]; then rm -rf x; fi", true, {{"[", "-d", "x", "]"}, {"rm", "-rf", "x"}, {"fi"}}},
      {"for f in *; do rm $f; done", true, {{"for", "f", "in", "*"}, {"rm", "$f"}, {"done"}}},
      {"while ! rm x; do :; done", true, {{"rm", "x"}, {":"}, {"done"}}},
      {"if a; then b; elif c; then d; else e; fi",
       true,
       {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"fi"}}},
      {"{ rm -rf x; }", true, {{"rm", "-rf", "x"}}},
      {"if (Test-Path x) { Remove-Item x } else { ri y }",
       true,
       {{"Test-Path", "x"}, {"Remove-Item", "x"}, {"ri", "y"}}},
      {"gci | %{rm $_}", true, {{"gci"}, {"%"}, {"rm", "$_"}}},
      {"Invoke-Command -ScriptBlock{ri x}",
       true,
       {{"Invoke-Command", "-ScriptBlock"}, {"ri", "x"}}},
      {"&{Stop-Computer}", true, {{"Stop-Computer"}}},
      // cmd's if: its condition is left out, the command after it is read.
      {"if exist x del x", true, {{"del", "x"}}},
      {"IF /I NOT \"%a%\"==\"b\" del x", true, {{"del", "x"}}},
      {"if \"%a%\" == \"b\" del x", false, {{"del", "x"}}},
      {"if %a% EQU 1 del x", true, {{"del", "x"}}},
      {"if a == b del x", true, {{"del", "x"}}},
      {"if defined x if not errorlevel 2 del x", true, {{"del", "x"}}},
      {"if errorlevel 1 (del x) ELSE (rd y)", true, {{"del", "x"}, {"rd", "y"}}},
      {"FOR %f IN (*) DO del %f", true, {{"FOR", "%f", "IN"}, {"*"}, {"del", "%f"}}},
      {"@IF EXIST x DEL x", true, {{"DEL", "x"}}},
      // A condition that is none of cmd's is the command, as before.
      {"if ! rm x; then :; fi", true, {{"rm", "x"}, {":"}, {"fi"}}},
      {"if test -f x; then :; fi", true, {{"test", "-f", "x"}, {":"}, {"fi"}}},
      {"if exist", true, {{"exist"}}},
      // Braces that belong to words.
      {"find . -exec rm {} ;", true, {{"find", ".", "-exec", "rm", "{}"}}},
      {"bcdedit /set {current} x", true, {{"bcdedit", "/set", "{current}", "x"}}},
      {"echo ${HOME} @{a=1} stash@{0}", true, {{"echo", "${HOME}", "@{a=1}", "stash@{0}"}}},
      {"echo '{ then }' \\{", true, {{"echo", "{ then }", "{"}}},
      // A keyword is left out only where it would begin a command, and only unquoted.
      {"echo then do", true, {{"echo", "then", "do"}}},
      {"\"then\" x", true, {{"then", "x"}}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(shell_commands(c.text, c.unquote), c.commands)
        << "text: " << c.text << " unquote: " << c.unquote;
  }
}

// A PowerShell array in an argument's place, @( ) or ( ) after a command's first word, is one
// argument: its elements as PowerShell reads their quotes, joined with blanks as Start-Process
// joins them; with quotes ignored, its words. Anything else in parentheses ends the command.
TEST(ShellCommands, ReadsArgumentArraysAsOneArgument) {
  const std::vector<SplitCase> cases = {
      {"saps cmd @('/c', 'del x') -Wait", true, {{"saps", "cmd", "/c del x", "-Wait"}}},
      {"saps cmd @('/c', 'del x') -Wait", false, {{"saps", "cmd", "/c", "del", "x", "-Wait"}}},
      {"x -a ( 'it''s' , \"a`\"b\"\"c\", 3 ) y", true, {{"x", "-a", "it's a\"b\"c 3", "y"}}},
      {R"(x -a:@('C:\a b'))", true, {{"x", R"(-a:C:\a b)"}}},
      {"x @('a',\n'b')", true, {{"x", "a b"}}},
      // Not an array of written-out elements: the parentheses end commands as before.
      {"echo @(Get-Date)", true, {{"echo", "@"}, {"Get-Date"}}},
      {"x (a, $b)", true, {{"x"}, {"a,", "$b"}}},
      {"x @(1, $b)", true, {{"x", "1 $b"}}},
      {"x @('a', $(y))", true, {{"x", "@"}, {"a,", "$"}, {"y"}}},
      {"x @()", true, {{"x", "@"}}},
      {"x @('a'", true, {{"x", "@"}, {"a"}}},
      {"for %f in ('a','b') do del %f", true, {{"for", "%f", "in"}, {"a,b"}, {"del", "%f"}}},
      {"(a, b)", true, {{"a,", "b"}}},
      // Arrays inside are flattened; quoted strings joined with "+" are the string they make.
      {"x @(@('/c'), @('erase', 'y'), @()) z", true, {{"x", "/c erase y", "z"}}},
      {"x (@('a') + @('b', 'c'))", false, {{"x", "a", "b", "c"}}},
      {"x ('/c ' + \"del \" + 'y')", true, {{"x", "/c del y"}}},
      {"x @('a', ('b' + 'c'))", true, {{"x", "a bc"}}},
      // A concatenation with anything but a quoted string is built while the line runs.
      {"x ('a' + $b)", true, {{"x"}, {"a", "+", "$b"}}},
      {"x ($b + 'a')", true, {{"x"}, {"$b", "+", "a"}}},
      {"x ('a' + @('b'))", true, {{"x"}, {"a", "+", "b"}}},
      // Eight deep at most.
      {"x @(@(@(@(@(@(@(@('a'))))))))", true, {{"x", "a"}}},
      // .NET's program start takes its program and its arguments as words of their own.
      {"[Diagnostics.Process]::Start('C:\\a b\\x.exe', '/c del y').Id",
       true,
       {{"[Diagnostics.Process]::Start", "C:\\a b\\x.exe", "/c del y", ".Id"}}},
      {"[System.Diagnostics.PROCESS]::start(\"x\")",
       false,
       {{"[System.Diagnostics.PROCESS]::start", "x"}}},
      {"[IO.File]::Start('x')", true, {{"[IO.File]::Start"}, {"x"}}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(shell_commands(c.text, c.unquote), c.commands)
        << "text: " << c.text << " unquote: " << c.unquote;
  }
}

struct TypedCase {
  const char* text;
  std::vector<Words> typed;
  std::vector<bool> fed;
};

// The words as typed keep the backslashes that escape characters; the words themselves are those
// of the quote-honouring split. Each command is told whether something feeds it.
TEST(TypedCommands, KeepEscapingBackslashesDropQuotesAndTellWhatIsFed) {
  const std::vector<TypedCase> cases = {
      {R"(rd /s /q C:\Users\anna\Docs)", {{"rd", "/s", "/q", R"(C:\Users\anna\Docs)"}}, {false}},
      {R"(a\ b "c\d" 'e f')", {{R"(a\ b)", R"(c\d)", "e f"}}, {false}},
      {R"(x\; y & z\)", {{R"(x\;)", "y"}, {R"(z\)"}}, {false, false}},
      {R"("C:\Program Files\x.exe" /c "")", {{R"(C:\Program Files\x.exe)", "/c", ""}}, {false}},
      {"", {}, {}},
      // What reads the output of the command before it or a file: a pipe feeds the next command
      // that has words, "||" feeds nothing.
      {"a | b || c < d", {{"a"}, {"b"}, {"c"}}, {false, true, true}},
      {"</dev/null a; b <<< x", {{"a"}, {"b"}}, {true, true}},
      {"a |\n b; c", {{"a"}, {"b"}, {"c"}}, {false, true, false}},
      {"a | { b; c }", {{"a"}, {"b"}, {"c"}}, {false, true, false}},
      {R"(echo "x | y" | cmd)", {{"echo", "x | y"}, {"cmd"}}, {false, true}},
  };
  for (const TypedCase& c : cases) {
    const agent_policy::shell::TypedCommands split = agent_policy::shell::typed_commands(c.text);
    EXPECT_EQ(split.commands, shell_commands(c.text, true)) << c.text;
    EXPECT_EQ(split.typed, c.typed) << c.text;
    EXPECT_EQ(split.fed, c.fed) << c.text;
    const agent_policy::shell::TypedCommands untyped =
        agent_policy::shell::typed_commands(c.text, false);
    EXPECT_EQ(untyped.commands, split.commands) << c.text;
    EXPECT_EQ(untyped.typed, std::vector<Words>{}) << c.text;
    EXPECT_EQ(untyped.fed, split.fed) << c.text;
  }
}

// A command that an argument in parentheses ends, which is no array of written-out values, is told
// so: that argument is built while the line runs.
TEST(TypedCommands, TellWhichCommandsAnArgumentBuiltWhileTheLineRunsEnds) {
  const std::vector<std::pair<const char*, std::vector<bool>>> cases = {
      {"Start-Process cmd -ArgumentList ('/c del ' + $f); echo x", {true, false, false}},
      {"saps cmd ('/c del {0}' -f $f)", {true, false}},
      {"x -a:([string]::Format('{0}', $f))", {true, false, false}},
      {"x ('/c ' + 'del y')", {false}},
      {"x @()", {false}},
      {"x $(y)", {false, false}},
      {"if (Test-Path y) { del y }", {false, false}},
      {"[Diagnostics.Process]::Start('cmd', '/c ' + $c)", {true, false}},
  };
  for (const auto& [text, built] : cases) {
    EXPECT_EQ(agent_policy::shell::typed_commands(text).built, built) << text;
  }
}

// Each command is told where the line writes it, quotes, escapes and arrays of arguments
// included, and which of its words are strings; with quotes ignored, the quote characters are
// still part of where a word is written.
TEST(TypedCommands, TellWhereEachCommandIsWrittenAndWhichWordsAreStrings) {
  using Span = std::pair<std::size_t, std::size_t>;
  struct SpanCase {
    const char* text;
    std::vector<Span> spans;
    std::vector<std::uint16_t> quoted;
  };
  const std::vector<SpanCase> cases = {
      {R"(del "C:\a b" ; rm 'x')", {{0, 12}, {15, 21}}, {0b10, 0b10}},
      // With quotes honoured a backslash escapes a quote: "del \" is one string, y"" another.
      {R"(cmd /c "del \"x y\"")", {{0, 20}}, {0b1100}},
      {"  $x = 'rm -rf y'\n$y=\"a\"", {{2, 17}, {18, 24}}, {0b100, 0b1}},
      {"[Diagnostics.Process]::Start('cmd', '/c del x') | Out-Null", {{0, 47}, {50, 58}}, {0, 0}},
      {"Start-Process cmd -ArgumentList @('/c', 'del x')", {{0, 48}}, {0}},
      {"if exist x del x", {{11, 16}}, {0}},
      {"eval $(ssh-agent -s)", {{0, 6}, {7, 19}}, {0, 0}},
      // A quote left open ends with the text.
      {"rm 'x y", {{0, 7}}, {0b10}},
      // A redirection after the last word is no part of where the command is written; one before
      // it is.
      {"Remove-Item x 2>$null", {{0, 13}}, {0}},
      {"rm 2>/dev/null x", {{0, 16}}, {0}},
  };
  for (const SpanCase& c : cases) {
    const agent_policy::shell::TypedCommands split = agent_policy::shell::typed_commands(c.text);
    EXPECT_EQ(split.spans, c.spans) << c.text;
    EXPECT_EQ(split.quoted, c.quoted) << c.text;
  }
  // Quotes ignored: the hidden command begins after the quote, the quote ends its word.
  const agent_policy::shell::TypedCommands split =
      agent_policy::shell::commands_ignoring_quotes(R"(echo "a; rm -rf y")");
  EXPECT_EQ(split.spans, (std::vector<Span>{{0, 7}, {9, 18}}));
  EXPECT_EQ(split.quoted, (std::vector<std::uint16_t>{0b10, 0b100}));
}

// A here-document's body, from the line after its command's up to its delimiter's line, and a
// here-string are what their command reads; the body's lines are commands as well, and the
// command's span ends with its here-document.
TEST(TypedCommands, TellWhatTheTextGivesACommandToRead) {
  using Span = std::pair<std::size_t, std::size_t>;
  struct InputCase {
    const char* text;
    std::vector<std::pair<std::size_t, std::string>> inputs;  // command, text
  };
  const std::vector<InputCase> cases = {
      {"bash <<'EOF'\nrm -rf x\nEOF\nls", {{0, "rm -rf x"}}},
      {"sh <<\"END\" && echo done\nmake\n\nmake test\nEND", {{0, "make\n\nmake test"}}},
      // "<<-" takes the delimiter after tabs; a CRLF line end is one line end.
      {"bash <<-EOF\r\n\tmake\r\n\tEOF\r\n", {{0, "\tmake"}}},
      {"bash << EOF\nmake", {{0, "make"}}},
      // In the order of the commands, each body after the one before; of a command's
      // here-strings, the last.
      {"a <<A; b <<< 'x y'; c <<C\n1\nA\n2\nC", {{0, "1"}, {1, "x y"}, {2, "2"}}},
      {"a <<< x <<< y", {{0, "y"}}},
      // A here-document that a body's line opens is text; one that no command reads is read by
      // none.
      {"bash <<A\ncat <<B\nA\nx\nB", {{0, "cat <<B"}}},
      {"<<EOF\nrm x\nEOF", {}},
      {"bash <<", {}},
  };
  for (const InputCase& c : cases) {
    const agent_policy::shell::TypedCommands split = agent_policy::shell::typed_commands(c.text);
    std::vector<std::pair<std::size_t, std::string>> inputs;
    for (const auto& input : split.inputs) {
      inputs.emplace_back(input.command, input.text);
    }
    EXPECT_EQ(inputs, c.inputs) << c.text;
    EXPECT_EQ(agent_policy::shell::typed_words(c.text).inputs.size(), c.inputs.size()) << c.text;
  }
  const agent_policy::shell::TypedCommands split =
      agent_policy::shell::typed_commands("bash <<'EOF'\nrm -rf x\nEOF\nls");
  EXPECT_EQ(split.commands, (std::vector<Words>{{"bash"}, {"rm", "-rf", "x"}, {"EOF"}, {"ls"}}));
  EXPECT_EQ(split.fed, (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(split.spans, (std::vector<Span>{{0, 25}, {13, 21}, {22, 25}, {26, 28}}));
  EXPECT_EQ(split.inputs.at(0).span, Span(13, 22));
}

// Casts before a word are read past, a type's own brackets kept; .NET's program start is known
// through them, and the calls whose arguments are a program and its arguments.
TEST(ShellWords, ReadPastCastsAndKnowTheCallsThatStartPrograms) {
  using agent_policy::shell::is_process_start;
  using agent_policy::shell::takes_argument_words;
  using agent_policy::shell::without_casts;
  EXPECT_EQ(without_casts("[void][Diagnostics.Process]::Start"), "[Diagnostics.Process]::Start");
  EXPECT_EQ(without_casts("[int]$x"), "$x");
  EXPECT_EQ(without_casts("[System.Collections.Generic.List[string]]$l"), "$l");
  EXPECT_EQ(without_casts("[void]"), "");
  EXPECT_EQ(without_casts("[a-z]*"), "[a-z]*");
  EXPECT_EQ(without_casts("[ -f x ]"), "[ -f x ]");
  EXPECT_TRUE(is_process_start("[void][DIAGNOSTICS.Process]::start"));
  EXPECT_TRUE(is_process_start("[System.Diagnostics.Process]::Start"));
  EXPECT_FALSE(is_process_start("[Diagnostics.Process]::GetProcesses"));
  for (const char* word :
       {"[Diagnostics.ProcessStartInfo]::new", "System.Diagnostics.ProcessStartInfo", ".Run",
        "$sh.Exec", ").ShellExecute", "$ExecutionContext.InvokeCommand.InvokeScript",
        ").AddScript"}) {
    EXPECT_TRUE(takes_argument_words(word)) << word;
  }
  EXPECT_FALSE(takes_argument_words("Invoke-Command"));
}

TEST(ShellBasename, KeepsTheLastPathPartAsWritten) {
  EXPECT_EQ(basename("/usr/bin/git"), "git");
  EXPECT_EQ(basename("C:\\tools\\rm.exe"), "rm.exe");
  EXPECT_EQ(basename("dir/"), "");
  EXPECT_EQ(basename("git"), "git");
  EXPECT_EQ(basename("a\\b/c"), "c");
  EXPECT_EQ(basename(""), "");
}

struct GitCase {
  Words words;
  const char* subcommand;
  std::vector<Words> invocations;
};

TEST(GitSubcommandArgs, SkipsGitsOwnOptions) {
  const std::vector<GitCase> cases = {
      {{"git", "-C", "repo", "push", "origin", "main"}, "push", {{"origin", "main"}}},
      {{"git", "--version"}, "push", {}},
      {{"git", "status", "git", "push"}, "push", {{}}},
      {{"git", "push", "x", "git", "push", "y"}, "push", {{"x", "git", "push", "y"}, {"y"}}},
      {{"/usr/bin/git", "-c", "a=b", "--git-dir", "d", "--bare", "push"}, "push", {{}}},
      {{"git", "-c", "push"}, "push", {}},
      {{"git", "", "push"}, "push", {}},
      {{"sudo", "git", "reset", "--hard"}, "reset", {{"--hard"}}},
      {{"Git", "push"}, "push", {}},
      // Git words that share a run of options each read it from where they stand: an option's
      // value may be the next git word.
      {{"git", "-c", "git", "push", "x"}, "push", {{"x"}, {"x"}}},
      {{"git", "-c", "git", "-c", "push", "x"}, "push", {}},
      {{"git", "-C", "git", "-C", "git", "push"}, "push", {{}, {}, {}}},
      {{"git", "--config-env", "x", "--work-tree", "w", "--namespace", "n", "--exec-path", "e",
        "--attr-source", "a", "--super-prefix", "s", "push", "o"},
       "push",
       {{"o"}}},
  };
  for (const GitCase& c : cases) {
    std::vector<Words> invocations;
    for (const auto invocation : git_subcommand_args(c.words, c.subcommand)) {
      invocations.emplace_back(invocation.begin(), invocation.end());
    }
    EXPECT_EQ(invocations, c.invocations) << testing::PrintToString(c.words);
  }
}

}  // namespace
