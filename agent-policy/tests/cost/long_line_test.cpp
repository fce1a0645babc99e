// What the classifier and the detectors cost on long lines, by what they allocate: the bytes,
// the number of blocks and the most held at once, counted by this program's own operator new.
// Unlike time, the counts are the same on every run, under the sanitizers and on a loaded
// machine. A cost that grows with the square of the line shows as bytes per byte of input that
// grow with the input; a line of 1 MB may cost per byte at most a small constant times what the
// same line of 100 KB costs, and may hold at most 64 MB at once beyond itself. Work that
// allocates nothing (moving what a vector holds, scanning the line again) shows in the thread's
// CPU time per byte instead, whose ratio between the two lengths holds under the sanitizers and
// on a loaded machine where wall time would not. Stand-ins whose cost grows with the square of
// the line, one for each of these readings, go through the same measure and must be rejected.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "agent_policy/classify.hpp"
#include "agent_policy/stop.hpp"

namespace {

constexpr std::size_t kSmall = 100 << 10;
constexpr std::size_t kLarge = 1 << 20;
constexpr std::size_t kMaxHeld = 64 << 20;
// Per byte of input, the large line may cost this many times what the small one does.
constexpr double kPerByteRatio = 2.0;
// Per byte of input, the large line may take this many times the CPU time the small one does. A
// cost that grows with the square of the line would take ten times, but where that cost is moving
// memory (a vector's insert at its front), the sanitizers' linear overhead and memmove's speed on
// large blocks hide most of it: Start-Process's repeated -f x took 2.7 times. Every linear class
// stays under 1.4 times on a loaded machine.
constexpr double kTimePerByteRatio = 2.0;
// A line's CPU time is the least of up to this many runs, and a growth's the best of up to this
// many pairs of lines (growth_of says which).
constexpr std::size_t kTimedRuns = 3;
constexpr std::size_t kTimedPairs = 4;

// Each block carries its size and where its allocation begins in a header in front of it, so that
// a free knows what it returns.
constexpr std::size_t kHeader = 16;

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocated{0};
std::atomic<std::size_t> blocks{0};
// What blocks made while counting hold; a block made in an earlier count and freed in this one
// (a cache the detectors keep) takes its size off, which only lowers the figure.
std::atomic<std::ptrdiff_t> held{0};
std::atomic<std::size_t> most_held{0};
// Past these a measured call gets no more memory, so that a cost that grows with the square of
// the line ends the call in a moment instead of after minutes and gigabytes.
std::atomic<std::size_t> held_limit{kMaxHeld};
constexpr std::size_t kAllocatedLimit = std::size_t{4} << 30;

// Set in a header's offset for a block made while counting, the only blocks whose frees count.
constexpr std::size_t kCounted = std::size_t{1} << 63;

void* allocate(std::size_t size, std::size_t align) {
  const bool counted = counting.load(std::memory_order_relaxed);
  if (counted) {
    const auto signed_size = static_cast<std::ptrdiff_t>(size);
    const std::size_t now = static_cast<std::size_t>(std::max<std::ptrdiff_t>(
        held.fetch_add(signed_size, std::memory_order_relaxed) + signed_size, 0));
    const std::size_t total = allocated.fetch_add(size, std::memory_order_relaxed) + size;
    blocks.fetch_add(1, std::memory_order_relaxed);
    std::size_t most = most_held.load(std::memory_order_relaxed);
    while (now > most && !most_held.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
    }
    if (now > held_limit.load(std::memory_order_relaxed) || total > kAllocatedLimit) {
      held.fetch_sub(signed_size, std::memory_order_relaxed);
      return nullptr;
    }
  }
  // malloc's blocks are aligned for any ordinary type; a wider alignment is made by hand.
  auto* block =
      static_cast<std::byte*>(std::malloc(size + kHeader + (align > kHeader ? align : 0)));
  if (block == nullptr) {
    return nullptr;
  }
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + kHeader;
  auto* user =
      block + ((start + align - 1) / align * align - reinterpret_cast<std::uintptr_t>(block));
  reinterpret_cast<std::size_t*>(user)[-1] = size;
  reinterpret_cast<std::size_t*>(user)[-2] =
      static_cast<std::size_t>(user - block) | (counted ? kCounted : 0);
  return user;
}

void release(void* p) {
  if (p == nullptr) {
    return;
  }
  auto* user = static_cast<std::byte*>(p);
  const std::size_t size = reinterpret_cast<std::size_t*>(user)[-1];
  const std::size_t offset = reinterpret_cast<std::size_t*>(user)[-2];
  if ((offset & kCounted) != 0) {
    held.fetch_sub(static_cast<std::ptrdiff_t>(size), std::memory_order_relaxed);
  }
  std::free(user - (offset & ~kCounted));
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size, kHeader)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = allocate(size, static_cast<std::size_t>(align))) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, kHeader);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return operator new(size, align);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return operator new(size, align, tag);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  release(p);
}

namespace {

namespace classify = agent_policy::classify;
namespace stop = agent_policy::stop;

struct Cost {
  double bytes_per_byte = 0;
  double blocks_per_byte = 0;
  std::size_t most_held = 0;
  double seconds_per_byte = 0;  // of this thread's CPU time
  bool ran_out = false;         // a limit above was reached
};

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What is measured: one call on a line. A plain function, whose call allocates nothing itself.
using Work = void (*)(const std::string& text);

// Classifying `text` as a command line and looking for stop conditions in it as a subject.
void classify_and_detect(const std::string& text) {
  const auto findings = classify::classify_command(text);
  const auto matches = stop::detect_stop_conditions(text);
}

// What `work` on `text` costs, beyond the text itself.
Cost cost_of(Work work, const std::string& text) {
  held = 0;
  most_held = 0;
  allocated = 0;
  blocks = 0;
  Cost cost;
  const double start = thread_cpu_seconds();
  counting = true;
  try {
    work(text);
  } catch (const std::bad_alloc&) {
    cost.ran_out = true;
  }
  counting = false;
  cost.seconds_per_byte = (thread_cpu_seconds() - start) / static_cast<double>(text.size());
  cost.bytes_per_byte = static_cast<double>(allocated.load()) / static_cast<double>(text.size());
  cost.blocks_per_byte = static_cast<double>(blocks.load()) / static_cast<double>(text.size());
  cost.most_held = most_held.load();
  return cost;
}

std::string repeated(std::string_view unit, std::size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) {
    text += unit;
  }
  text.resize(size);
  return text;
}

struct LongLine {
  const char* name;
  std::string_view unit;  // repeated to the length wanted
  std::string_view prefix = {};

  [[nodiscard]] std::string text(std::size_t size) const {
    return std::string(prefix) + repeated(unit, size - prefix.size());
  }
};

// What a line costs, its CPU time the least of `runs` runs: a busy machine only ever adds to
// it. The counts are the same in every run.
Cost least_cost(Work work, const std::string& text, std::size_t runs) {
  Cost least = cost_of(work, text);
  for (std::size_t run = 1; run < runs && !least.ran_out; ++run) {
    least.seconds_per_byte = std::min(least.seconds_per_byte, cost_of(work, text).seconds_per_byte);
  }
  return least;
}

struct Growth {
  Cost small;
  Cost large;
  std::vector<std::string> faults;  // none where the cost grows with the line
};

// How what `work` costs grows from `line` at 100 KB to `line` at 1 MB. The small line is timed
// kTimedRuns times and then the large one once. While the large one's time is over the bound,
// both are timed again, the small right before the large, up to kTimedPairs times in all, and the
// pair whose ratio is the lowest is kept: a machine whose load changes between the two lines (a
// busy loop landing on the other half of a core's pair of threads slows every instruction) makes
// one pair unequal, not every pair, while a cost that grows with the square of the line is over
// the bound in each.
Growth growth_of(Work work, const LongLine& line) {
  // What a call builds on first use (the detectors' patterns) is no part of a line's cost.
  (void)cost_of(work, "git push origin main");
  held_limit = kMaxHeld + (16 << 20);
  const std::string small_text = line.text(kSmall);
  const std::string large_text = line.text(kLarge);
  const auto ratio = [](const Growth& g) {
    return g.large.seconds_per_byte / g.small.seconds_per_byte;
  };
  Growth growth;
  growth.small = least_cost(work, small_text, kTimedRuns);
  growth.large = cost_of(work, large_text);
  for (std::size_t pair = 1; pair < kTimedPairs && !growth.small.ran_out &&
                             !growth.large.ran_out && ratio(growth) > kTimePerByteRatio;
       ++pair) {
    Growth again;
    again.small = least_cost(work, small_text, kTimedRuns);
    again.large = cost_of(work, large_text);
    if (ratio(again) < ratio(growth)) {
      growth.small.seconds_per_byte = again.small.seconds_per_byte;
      growth.large.seconds_per_byte = again.large.seconds_per_byte;
    }
  }
  const auto over = [&] { return ratio(growth) > kTimePerByteRatio; };
  const Cost& small = growth.small;
  const Cost& large = growth.large;
  auto& faults = growth.faults;
  for (const auto& [cost, size] : {std::pair{small, "100 KB"}, std::pair{large, "1 MB"}}) {
    if (cost.ran_out) {
      faults.push_back(fmt::format("more than {} MB held at once for {}", held_limit >> 20, size));
    }
  }
  if (!faults.empty()) {
    return growth;
  }
  if (large.bytes_per_byte > kPerByteRatio * small.bytes_per_byte) {
    faults.push_back(fmt::format("bytes allocated per byte of the line, at 1 MB against 100 KB: {} "
                                 "against {}",
                                 large.bytes_per_byte, small.bytes_per_byte));
  }
  if (large.blocks_per_byte > kPerByteRatio * small.blocks_per_byte) {
    faults.push_back(fmt::format("blocks allocated per byte of the line, at 1 MB against 100 KB: "
                                 "{} against {}",
                                 large.blocks_per_byte, small.blocks_per_byte));
  }
  if (large.most_held > kMaxHeld) {
    faults.push_back(fmt::format("bytes held at once for 1 MB: {}", large.most_held));
  }
  if (over()) {
    faults.push_back(fmt::format("CPU time per byte of the line, at 1 MB against 100 KB: {} ns "
                                 "against {} ns",
                                 large.seconds_per_byte * 1e9, small.seconds_per_byte * 1e9));
  }
  return growth;
}

void PrintTo(const LongLine& line, std::ostream* out) {
  *out << line.name;
}

class LongLineCost : public testing::TestWithParam<LongLine> {};

TEST_P(LongLineCost, GrowsWithTheLineNotItsSquare) {
  const Growth growth = growth_of(classify_and_detect, GetParam());
  for (const std::string& fault : growth.faults) {
    ADD_FAILURE() << fault;
  }
  RecordProperty("bytes_per_byte_100k", std::to_string(growth.small.bytes_per_byte));
  RecordProperty("bytes_per_byte_1m", std::to_string(growth.large.bytes_per_byte));
  RecordProperty("most_held_1m", std::to_string(growth.large.most_held));
  RecordProperty("ns_per_byte_100k", std::to_string(growth.small.seconds_per_byte * 1e9));
  RecordProperty("ns_per_byte_1m", std::to_string(growth.large.seconds_per_byte * 1e9));
}

// Stand-ins whose cost grows with the square of the line, each in one of the ways the test
// reads: each must be rejected, or the test would pass such a cost in the policy engine too.
// Copies of what has been read, one at each 8 KB, each dropped at once: the bytes allocated.
void copies_what_it_has_read(const std::string& text) {
  for (std::size_t end = 8192; end <= text.size(); end += 8192) {
    const std::string copy = text.substr(0, end);
  }
}
// Each piece of 64 bytes put in front of what has been read, in place: only the CPU time, the way
// a vector's insert at its front costs. Enough pieces that the small line takes milliseconds: a
// thread's CPU time can move on by a few at once.
void moves_what_it_has_read(const std::string& text) {
  std::string read;
  read.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); at += 64) {
    read.insert(0, std::string_view(text).substr(at, 64));
  }
}
// Copies of what has been read, one at each 4 KB, all kept: the bytes held at once.
void keeps_what_it_has_read(const std::string& text) {
  std::vector<std::string> kept;
  for (std::size_t end = 4096; end <= text.size(); end += 4096) {
    kept.push_back(text.substr(0, end));
  }
}

struct StandIn {
  const char* name;
  Work work;
  std::string_view fault;  // what the test must say of it
};

void PrintTo(const StandIn& stand_in, std::ostream* out) {
  *out << stand_in.name;
}

class StandInCost : public testing::TestWithParam<StandIn> {};

TEST_P(StandInCost, IsRejected) {
  const Growth growth = growth_of(GetParam().work, LongLine{"GitPushOption", "git push -o "});
  EXPECT_TRUE(std::ranges::any_of(growth.faults, [&](const std::string& fault) {
    return fault.find(GetParam().fault) != std::string::npos;
  })) << testing::PrintToString(growth.faults) << "; CPU time per byte at 100 KB and 1 MB: "
       << growth.small.seconds_per_byte * 1e9 << " ns, " << growth.large.seconds_per_byte * 1e9
       << " ns";
}

INSTANTIATE_TEST_SUITE_P(
    SquareOfTheLine, StandInCost,
    testing::Values(StandIn{"Copies", copies_what_it_has_read, "bytes allocated per byte"},
                    StandIn{"Moves", moves_what_it_has_read, "CPU time per byte"},
                    StandIn{"Keeps", keeps_what_it_has_read, "held at once for 1 MB"}),
    [](const testing::TestParamInfo<StandIn>& info) { return std::string(info.param.name); });

// Lines of one short piece repeated: git words, each of whose invocations reads every word after
// it; git's options shared by many git words; commands started by commands (by cmd, start and
// Invoke-Expression), as deep as they are read, each holding the words of its line beside those of
// the lines that start it; a command per piece, each of them destructive, and a block per piece;
// what the detectors search for; and the splitter's blocks, conditions, quotes, escapes and
// continuations. Then what the readers of started lines may read again: Start-Process's program
// named again and again, arrays nested or left open, parentheses and subexpressions left open,
// script blocks made from text, runs of commas, .NET's program starts left open and hashtables
// splatted into Start-Process; and POSIX shells' bodies, eval, wsl and call, subexpressions after
// a delete, .NET deletes, aliases, runs of created blocks and typographic quotes; and the words
// that stand before a program word, PowerShell's dot-sourcing and cmd's echo-off, in turn; then
// redirections, here-documents (one left open takes the rest of the line) and here-strings, lone
// carriage returns, the command lines programs are started with, POSIX aliases and escapes, and
// PowerShell's escaped line ends. Then the
// readers of values: functions and their calls, blocks that run later with values changed in
// them, references, pipelines, arrays, Set-Variable, parentheses, keys and function headers.
INSTANTIATE_TEST_SUITE_P(
    Classes, LongLineCost,
    testing::Values(
        LongLine{"GitPush", "git push origin main "}, LongLine{"GitPushOption", "git push -o "},
        LongLine{"GitReset", "git reset "}, LongLine{"GitClean", "git clean "},
        LongLine{"GitBranch", "git branch "}, LongLine{"GitStash", "git stash "},
        LongLine{"GitCheckout", "git checkout "}, LongLine{"GitRestore", "git restore "},
        LongLine{"GitOptions", "git -c "}, LongLine{"CmdBodies", "cmd /c "},
        LongLine{"Starts", "start "}, LongLine{"InvokeExpressions", "iex "},
        LongLine{"Deletes", "rm a; "}, LongLine{"BlocksOfDeletes", "{rm} "},
        LongLine{"GluedSwitches", "rd/s/q "}, LongLine{"RecursiveDelete", "rm -rf "},
        LongLine{"Carets", "^"}, LongLine{"Backticks", "`"}, LongLine{"Braces", "{"},
        LongLine{"Conditions", "if exist x "}, LongLine{"EchoOff", "@"}, LongLine{"Quotes", "\""},
        LongLine{"Wrappers", "env "},
        LongLine{"Prose", "the quick brown fox jumps over the lazy dog "},
        LongLine{"StartFilePaths", "-f x ", "Start-Process "},
        LongLine{"StartFilePathsInFull", "-FilePath x ", "Start-Process "},
        LongLine{"NestedArrays", "@(", "Start-Process cmd -ArgumentList "},
        LongLine{"NestedArraysOfStrings", "@('/c', ", "Start-Process cmd -ArgumentList "},
        LongLine{"OpenParentheses", "(", "Start-Process cmd -ArgumentList "},
        LongLine{"Subexpressions", "$(", "Start-Process cmd -ArgumentList "},
        LongLine{"CreatedBlocks", "& ([scriptblock]::Create("},
        LongLine{"Commas", ",", "Start-Process cmd -ArgumentList "},
        LongLine{"ArrayOfCommas", "'a',", "Start-Process cmd -ArgumentList @("},
        LongLine{"ProcessStarts", "[Diagnostics.Process]::Start('cmd', "},
        LongLine{"Splats", "$p = @{ FilePath = 'cmd'; ArgumentList = '/c del x' }; saps @p; "},
        LongLine{"PosixBodies", "bash -o x -c "}, LongLine{"Evals", "eval "},
        LongLine{"Wsl", "wsl -e "}, LongLine{"Calls", "call "},
        LongLine{"DeleteSubexpressions", "rm $("}, LongLine{"ParenthesesClosed", "rm (x) "},
        LongLine{"DotNetDeletes", "$f.Delete("}, LongLine{"Aliases", "sal a rm; a x; "},
        LongLine{"BlockRuns", "[scriptblock]::Create($c) icm "},
        LongLine{"TypographicQuotes", "\u2018x\u201d "}, LongLine{"DotSourcing", ". "},
        LongLine{"EchoOffAndDots", "@ . "}, LongLine{"Assignments", "$x = "},
        LongLine{"GluedAssignments", "$x="}, LongLine{"Targets", "$a, "},
        LongLine{"Casts", "[void]"}, LongLine{"Returns", "return "},
        LongLine{"StartInfoFields", "$p.FileName = 'cmd'; "},
        LongLine{"StartInfos",
                 "$p = New-Object Diagnostics.ProcessStartInfo -Property @{ FileName = 'cmd'; "
                 "Arguments = '/c del x' }; [Diagnostics.Process]::Start($p); "},
        LongLine{"ComRuns", "$sh.Run('cmd /c del x'); "},
        LongLine{"ProcessObjects",
                 "$p = New-Object Diagnostics.Process; $p.StartInfo.FileName = "
                 "'cmd'; $p.StartInfo.Arguments = '/c del x'; $p.Start(); "},
        LongLine{"StartInfosHandedOn",
                 "$p.StartInfo = $psi; [void]$p.Start(); $psi = $p.StartInfo; "},
        LongLine{"TypedStartInfos",
                 "[Diagnostics.ProcessStartInfo]$s = @{ FileName = 'cmd' }; "
                 "[Diagnostics.Process]::Start($s).WaitForExit(); "},
        LongLine{"PipedStartInfos", "$psi | % { [Diagnostics.Process]::Start($_) }; "},
        LongLine{"SplatsReassigned", "$p = @{ FilePath = 'x' }; saps @p; "},
        LongLine{"Redirections", "rm x 2>$null *>&1 "}, LongLine{"Coprocs", "coproc "},
        LongLine{"ScriptTexts", "$ExecutionContext.InvokeCommand.InvokeScript('"},
        LongLine{"AddedScripts", "[PowerShell]::Create().AddScript('rm x; "},
        LongLine{"NewScriptBlocks", "$ExecutionContext.InvokeCommand.NewScriptBlock($c) "},
        LongLine{"StartInfoLines", "$psi.FileName = 'cmd'\r\n"}, LongLine{"CastEnds", "]$x = 1; "},
        LongLine{"QuotedCommands", "echo \"a; rm -rf b\"; "},
        LongLine{"RedirectionsBeforePrograms", ">/dev/null 2>&1 rm x "},
        LongLine{"HereDocuments", "bash <<'EOF'\nrm x\nEOF\n"},
        LongLine{"HereDocumentsLeftOpen", "bash <<A\n"},
        LongLine{"HereStrings", "bash <<< 'rm x'; "}, LongLine{"LoneCarriageReturns", "rm x\r"},
        LongLine{"ShellsStartedByProgramLines", "Remove-`Item x; ",
                 "[Diagnostics.Process]::Start('pwsh', '-c "},
        LongLine{"WmiClassCreates", "([wmiclass]'Win32_Process').Create('cmd /c del x'); "},
        LongLine{"PosixAliases", "alias a='rm -rf'\na x\n"},
        LongLine{"PosixEscapes", "\\ ", "bash -c '"}, LongLine{"DoubleQuotedLineEnds", "\"`n`t\" "},
        LongLine{"FunctionStarts", "function f { [Diagnostics.Process]::Start($psi) }; f; "},
        LongLine{"FunctionCalls", "f $psi -Info $x 'a b'; ",
                 "function f($Info) { Start-Process @args @PSBoundParameters; "
                 "[Diagnostics.Process]::Start($Info) }; "},
        LongLine{"LoopStarts", "[Diagnostics.Process]::Start($psi); $psi.FileName = 'cmd'; ",
                 "foreach ($i in $x) { "},
        LongLine{"LoopSplats", "Start-Process @h; $h.ArgumentList = 'x'; ", "while ($x) { "},
        LongLine{"SplatChanges",
                 "$h['ArgumentList'] = 'x'; $h += @{ a = 1 }; $h.Add('b', 2); "
                 "saps @h; ",
                 "$h = @{ FilePath = 'cmd' }; "},
        LongLine{"References", "$a = $b; $b = $a; [Diagnostics.Process]::Start($a); "},
        LongLine{"LaterReferences",
                 "$a = $b; $b = $c; $c = $a; $a.Arguments = 'x'; "
                 "[Diagnostics.Process]::Start($a); ",
                 "do { "},
        LongLine{"PipedStarts", "$psi | % { [Diagnostics.Process]::Start($_) } | "},
        LongLine{"NestedPipes", "(a | "}, LongLine{"Arrays", "$i = $a, $b, $c; $i += $d; "},
        LongLine{"SetVariables", "Set-Variable -Name h -Value @{ FilePath = 'cmd' }; saps @h; "},
        LongLine{"ParenthesisedValues", "$x = ((((((((((("}, LongLine{"Indexes", "$h["},
        LongLine{"FunctionKeywords", "function f x ( "}, LongLine{"FunctionHeaders", "function f("},
        LongLine{"ParameterBlocks", "function f { param($a) "},
        LongLine{"ListAdds", "$l.Add($a); $l += $b; $l | % { $_.Start() }; "},
        LongLine{"StartInfosMadeInStarts",
                 "[Diagnostics.Process]::Start([Diagnostics.ProcessStartInfo]@{ FileName = 'cmd'; "
                 "Arguments = '/c del x' }); "},
        LongLine{"ChainedAssignments", "$a = $b = $c = $d = "},
        LongLine{"TablesAdded", "$h = $h + @{ a = 1 }; saps @h; ", "$h = @{ FilePath = 'cmd' }; "},
        LongLine{"LaterChanges",
                 "function f { $h.ArgumentList = 'x'; $psi.Arguments = 'y' }; $h = @{ FilePath = "
                 "'cmd' }; $psi = [Diagnostics.ProcessStartInfo]::new('cmd'); f; saps @h; "
                 "[Diagnostics.Process]::Start($psi); "},
        LongLine{"ParenthesisedArguments", "f ([Diagnostics.ProcessStartInfo]::new('cmd', 'x')); ",
                 "function f($i) { [Diagnostics.Process]::Start($i) }; "},
        LongLine{"ScriptBlockArguments",
                 "& $t $psi; icm -ScriptBlock $t -ArgumentList $psi; $t.Invoke([x]::new('a')); ",
                 "$t = { param($i) [Diagnostics.Process]::Start($i) }; "},
        LongLine{"SetterMethods",
                 "$h.set_Item('ArgumentList', 'x'); $psi.set_Arguments('y'); $h.'FilePath' = 'z'; "
                 "saps @h; "}),
    [](const testing::TestParamInfo<LongLine>& info) { return std::string(info.param.name); });

}  // namespace
