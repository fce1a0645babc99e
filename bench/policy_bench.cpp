// The policy engine on large model-written input: the stop-condition detectors over the subject
// of a 1 MB tool input that matches nothing, next to plain RE2 searches of the same patterns
// over the same text (the detectors add windows, subject building and bookkeeping on top); and
// the shell command classifier at 100 KB, 1 MB and 4 MB, and on lines of many git words at 100 KB
// and 1 MB, whose time per byte must stay flat.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "agent_policy/classify.hpp"
#include "agent_policy/stop.hpp"
#include "timing_reporter.hpp"

namespace {

namespace stop = agent_policy::stop;

// Ordinary prose with no risky word in it.
constexpr std::string_view kProse =
    "the quick brown fox jumps over the lazy dog while the river runs past old stone walls and "
    "green fields under a pale morning sky ";

std::string prose(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + kProse.size());
  while (text.size() < bytes) {
    text += kProse;
  }
  text.resize(bytes);
  return text;
}

// A tool input of about 1 MB: 200 strings of 5,000 bytes under one key.
const nlohmann::json& megabyte_input() {
  static const nlohmann::json input = [] {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) {
      list.push_back(prose(5000));
    }
    return nlohmann::json{{"notes", std::move(list)}};
  }();
  return input;
}

void BM_DetectStopConditionsOfSubject(benchmark::State& state) {
  const nlohmann::json& input = megabyte_input();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string subject = stop::subject_of("notes__append", input);
    auto matches = stop::detect_stop_conditions(subject);
    if (!matches.empty()) {
      state.SkipWithError("the input matched");
      return;
    }
    bytes = subject.size();
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DetectStopConditionsOfSubject)->Unit(benchmark::kMillisecond);

// The two halves of the figure above: building the subject, and the detectors on it.
void BM_SubjectOf(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(stop::subject_of("notes__append", megabyte_input()));
  }
}
BENCHMARK(BM_SubjectOf)->Unit(benchmark::kMillisecond);

void BM_DetectStopConditions(benchmark::State& state) {
  const std::string subject = stop::subject_of("notes__append", megabyte_input());
  for (auto _ : state) {
    benchmark::DoNotOptimize(stop::detect_stop_conditions(subject));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subject.size()));
}
BENCHMARK(BM_DetectStopConditions)->Unit(benchmark::kMillisecond);

void BM_PlainPartialMatchOfEveryPattern(benchmark::State& state) {
  const std::string subject = stop::subject_of("notes__append", megabyte_input());
  std::vector<const re2::RE2*> patterns;
  for (const auto detectors : {stop::shell_detectors(), stop::connector_detectors()}) {
    for (const stop::Detector& detector : detectors) {
      for (const auto& pattern : detector.patterns) {
        patterns.push_back(pattern.get());
      }
    }
  }
  state.counters["patterns"] = static_cast<double>(patterns.size());
  for (auto _ : state) {
    bool any = false;
    for (const re2::RE2* pattern : patterns) {
      any = re2::RE2::PartialMatch(subject, *pattern) || any;
    }
    if (any) {
      state.SkipWithError("the input matched");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subject.size()));
}
BENCHMARK(BM_PlainPartialMatchOfEveryPattern)->Unit(benchmark::kMillisecond);

// A command line of the given size: many short harmless commands.
std::string commands(std::size_t bytes) {
  constexpr std::string_view kLine =
      "ls -la src; echo \"hello world\" | grep -v x && cat notes.txt\n";
  std::string text;
  text.reserve(bytes + kLine.size());
  while (text.size() < bytes) {
    text += kLine;
  }
  text.resize(bytes);
  return text;
}

void BM_ClassifyCommand(benchmark::State& state) {
  const std::string text = commands(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto findings = agent_policy::classify::classify_command(text);
    if (!findings.empty()) {
      state.SkipWithError("the command matched");
      return;
    }
    benchmark::DoNotOptimize(findings);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClassifyCommand)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);

// Lines of one piece repeated in which every git word starts an invocation that reads all the
// words after it: pushes, resets and git's own options. Their time per byte must stay flat too.
constexpr std::array<std::string_view, 3> kGitPieces{"git push origin main ", "git reset ",
                                                     "git -c "};

void BM_ClassifyGitLine(benchmark::State& state) {
  const std::string_view piece = kGitPieces.at(static_cast<std::size_t>(state.range(0)));
  std::string text;
  const auto bytes = static_cast<std::size_t>(state.range(1));
  while (text.size() < bytes) {
    text += piece;
  }
  text.resize(bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent_policy::classify::classify_command(text));
    benchmark::DoNotOptimize(stop::detect_stop_conditions(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClassifyGitLine)
    ->ArgsProduct({{0, 1, 2}, {100 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond);

void print_per_byte(const bench::TimingReporter& reporter) {
  const auto small = reporter.time_of("BM_ClassifyCommand/102400");
  for (const char* name : {"BM_ClassifyCommand/1048576", "BM_ClassifyCommand/4194304"}) {
    const auto large = reporter.time_of(name);
    if (small && large && *small > 0) {
      const double size = std::string_view(name).ends_with("1048576") ? 1048576.0 : 4194304.0;
      std::printf("%s per byte / BM_ClassifyCommand/102400 per byte = %.2f\n", name,
                  (*large / size) / (*small / 102400.0));
    }
  }
  for (std::size_t i = 0; i < kGitPieces.size(); ++i) {
    const std::string name = "BM_ClassifyGitLine/" + std::to_string(i);
    const auto small = reporter.time_of(name + "/102400");
    const auto large = reporter.time_of(name + "/1048576");
    if (small && large && *small > 0) {
      std::printf("%s/1048576 per byte / %s/102400 per byte = %.2f (\"%.*s\")\n", name.c_str(),
                  name.c_str(), (*large / 1048576.0) / (*small / 102400.0),
                  static_cast<int>(kGitPieces[i].size()), kGitPieces[i].data());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_DetectStopConditionsOfSubject", "BM_PlainPartialMatchOfEveryPattern");
  print_per_byte(reporter);
  benchmark::Shutdown();
  return 0;
}
