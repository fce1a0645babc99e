// How much of its thread's stack reading a long line takes. A reader that calls itself once per
// word, bracket or nested body goes as deep as the line is long, and a line typed by the agent
// then ends the host, stack overflows not being catchable: every line here must be read within
// a quarter of the 1 MiB that a Windows thread has by default, on a thread that has no more.
// The compilers that ship (g++, with and without optimisation) keep such a self-call as a call;
// clang's optimiser may turn it into a loop, which hides the fault in its builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent_policy/classify.hpp"
#include "support/sized_thread.hpp"

#if defined(__SANITIZE_THREAD__)
#define KELTO_STACK_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELTO_STACK_TEST_TSAN 1
#endif
#endif

namespace {

namespace classify = agent_policy::classify;
using agent_core::policy::ApprovalClass;

constexpr std::size_t kLineBytes = 64 << 10;

// The same in every build: AddressSanitizer's red zones make the frames of the native dev build a
// few times larger, and a reading still takes a small part of this.
constexpr std::size_t kStack = 256 << 10;

// Measuring: the stack below the measuring frame is painted, the line read, and the lowest word
// no longer painted is how deep the reading went. Wine gives every thread at least 1 MiB, so the
// figure, not the thread's size, is what holds the reading to kStack there.
constexpr std::uint64_t kPaint = 0x7374'6163'6b70'6169;
// Left unpainted below the measuring frame, for the painting's own call.
constexpr std::size_t kOwnUse = 4 << 10;
// Left unpainted above the stack's low end: Windows keeps guard pages there.
constexpr std::size_t kLowEnd = 32 << 10;

// Downwards, as a stack grows: Windows commits a stack's pages one guard page at a time.
[[gnu::noinline, gnu::no_sanitize_address]] void paint(std::uintptr_t low, std::uintptr_t high) {
  for (auto* word = reinterpret_cast<volatile std::uint64_t*>(high);
       reinterpret_cast<std::uintptr_t>(word) > low;) {
    *--word = kPaint;
  }
}

[[gnu::noinline, gnu::no_sanitize_address]] std::uintptr_t lowest_used(std::uintptr_t low,
                                                                       std::uintptr_t high) {
  const auto* word = reinterpret_cast<const volatile std::uint64_t*>(low);
  while (reinterpret_cast<std::uintptr_t>(word) < high && *word == kPaint) {
    ++word;
  }
  return reinterpret_cast<std::uintptr_t>(word);
}

// How far below the top of this thread's stack `body` reaches.
[[gnu::noinline]] std::size_t stack_reach(const std::function<void()>& body) {
  const support::StackExtent stack = support::this_thread_stack();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t low = (stack.low + kLowEnd + 7) / 8 * 8;
  const std::uintptr_t high = (here - kOwnUse) / 8 * 8;
  paint(low, high);
  body();
  return stack.high - lowest_used(low, high);
}

struct DeepLine {
  const char* name;
  std::string_view unit;  // repeated to the line's length
  // Whether the line runs its last words, a delete. A POSIX shell's body runs "bash -c bash" in
  // "bash -c \"bash -c \"bash -c ...", its quotes pairing up, and the rest are its parameters.
  bool runs_tail = true;
};

constexpr std::string_view kTail = " rm -rf x";

void PrintTo(const DeepLine& line, std::ostream* out) {
  *out << line.name;
}

class DeepLineStack : public testing::TestWithParam<DeepLine> {};

// Each line ends in a delete, which the reading still finds, or it asks about the line whole:
// past what is read, a line is asked about, never passed.
TEST_P(DeepLineStack, IsReadWithinAQuarterOfAWindowsThreadsStack) {
  const DeepLine& kind = GetParam();
  std::string line;
  line.reserve(kLineBytes + kind.unit.size() + kTail.size());
  while (line.size() + kTail.size() < kLineBytes) {
    line += kind.unit;
  }
  line += kTail;
  // Set when the reading ends: Wine may end only the thread whose stack overflowed.
  std::optional<std::size_t> reach;
  std::vector<classify::Finding> findings;
  support::SizedThread thread(
      kStack, [&] { reach = stack_reach([&] { findings = classify::classify_command(line); }); });
  thread.join();
  ASSERT_TRUE(reach) << "the reading overflowed its thread's stack";
#ifndef KELTO_STACK_TEST_TSAN
  // ThreadSanitizer keeps several hundred KiB of state per thread in thread-local storage, which
  // glibc takes from the top of the thread's stack, enlarged to hold it: the figure would count
  // that state, so that build checks only that the reading ends.
  EXPECT_LE(*reach, kStack) << "bytes of stack taken by a line of " << line.size() << " bytes";
#endif
  if (kind.runs_tail) {
    EXPECT_TRUE(std::any_of(findings.begin(), findings.end(), [](const classify::Finding& f) {
      return f.class_ == ApprovalClass::DestructiveCommand;
    })) << "the delete at the end is neither found nor asked about";
  }
  RecordProperty("stack_reach", std::to_string(*reach));
}

// Words that stand before a command (PowerShell's dot-sourcing, cmd's echo-off, wrappers,
// assignments and redirections), what opens a block, a subexpression or an array, and what starts
// a line of its own (a shell's body, Invoke-Expression, start, Start-Process, eval, call, wsl, a
// here-document, an alias); then the blocks that run later (functions, their parameters, loops,
// script blocks kept or handed a pipeline) and values in parentheses.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DeepLineStack,
    testing::Values(
        DeepLine{"DotSourcing", ". "}, DeepLine{"EchoOffAndDots", "@ . "},
        DeepLine{"EchoOffGlued", "@. "}, DeepLine{"EchoOffs", "@ "}, DeepLine{"Parentheses", "("},
        DeepLine{"Subexpressions", "$("}, DeepLine{"Arrays", "@("}, DeepLine{"Braces", "{"},
        DeepLine{"BlockRuns", "&{"}, DeepLine{"InvokeExpressions", "iex ("},
        DeepLine{"CmdBodies", "cmd /c "}, DeepLine{"CmdBodiesQuoted", "cmd /c \""},
        DeepLine{"PosixBodies", "bash -c \"", false},
        DeepLine{"PosixBodiesSingleQuoted", "sh -c '", false},
        DeepLine{"PowerShellBodies", "powershell -Command "},
        DeepLine{"PowerShellBodiesQuoted", "pwsh -c \""}, DeepLine{"Starts", "start "},
        DeepLine{"StartProcesses", "Start-Process cmd -ArgumentList '/c "},
        DeepLine{"Evals", "eval "}, DeepLine{"Calls", "call "}, DeepLine{"Wsl", "wsl -e "},
        DeepLine{"Wrappers", "sudo env nohup "}, DeepLine{"Assignments", "A=1 "},
        DeepLine{"DotsInBodies", "cmd /c . @ . "}, DeepLine{"Aliases", "sal a . ; a "},
        DeepLine{"Conditions", "if exist x "}, DeepLine{"Keywords", "then do "},
        DeepLine{"ScriptTexts", "$ExecutionContext.InvokeCommand.InvokeScript("},
        DeepLine{"AddedScripts", "[PowerShell]::Create().AddScript("},
        DeepLine{"ProcessObjects", "$p.StartInfo = $q; $p.Start(); ("},
        DeepLine{"Coprocs", "coproc "}, DeepLine{"Redirections", "2>$null ("},
        DeepLine{"DotsAfterAliases", "sal a rm; . a "}, DeepLine{"HereDocuments", "bash <<A\n"},
        DeepLine{"ProcessStartsOfShells", "[Diagnostics.Process]::Start('pwsh', '-c "},
        DeepLine{"RedirectionsBeforePrograms", ">x "},
        DeepLine{"PosixAliases", "alias a='a '; a; "}, DeepLine{"LoneCarriageReturns", "(\r"},
        DeepLine{"FunctionBodies", "function f { "},
        DeepLine{"ParameterBlocks", "function f { param($a) "},
        DeepLine{"LoopBodies", "foreach ($i in $x) { "}, DeepLine{"ScriptBlockValues", "$t = { "},
        DeepLine{"PipedBlocks", "$psi | % { "}, DeepLine{"ParenthesisedValues", "$psi = ("},
        DeepLine{"ParenthesisedStarts", "[Diagnostics.Process]::Start(("},
        DeepLine{"StartInfosMadeInStarts", "[Diagnostics.Process]::Start([Diagnostics.ProcessStartInfo]("},
        DeepLine{"ParenthesisedArguments", "function f($i) { f ("},
        DeepLine{"ChainedAssignments", "$a = $b = ("}),
    [](const testing::TestParamInfo<DeepLine>& info) { return std::string(info.param.name); });

}  // namespace
