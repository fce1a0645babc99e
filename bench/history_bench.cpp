// The phone's task history over a full task folder: history_json(30) over 200 record files of
// 50 events, set against reading and strictly parsing the same files, measured in the same run,
// since the entries, their order and the reply are what the history adds. Prints the ratio
// after the table.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent_core/task.hpp"
#include "keltopc_host_core/agent/data.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "timing_reporter.hpp"

namespace {

namespace fs = std::filesystem;
namespace data = keltopc_host_core::agent::data;
using agent_core::task::TaskRecord;
using agent_core::task::TaskStatus;
using agent_core::types::EventKind;
using agent_core::types::TaskEvent;

constexpr int kRecords = 200;
constexpr int kEventsPerRecord = 50;
constexpr std::size_t kLimit = 30;

// Events alternate from Action at i = 0, so the 50 events split into 25 of each kind, and the
// texts differ only in the x coordinate, 100 to 149.
TaskRecord sample_record(const std::string& id, std::uint64_t created) {
  TaskRecord record;
  record.id = id;
  record.prompt = "Open the quarterly report, check the totals against the ledger and reply.";
  record.status = TaskStatus::Done;
  record.created_at_unix = created;
  for (int i = 0; i < kEventsPerRecord; ++i) {
    record.events.push_back(
        TaskEvent{i % 2 == 0 ? EventKind::Action : EventKind::Thinking,
                  "left_click at (" + std::to_string(100 + i) + ", 240) on the Totals tab"});
  }
  record.scope = "finance";
  record.usage = {120000, 3400, 56000, 7800};
  record.model = "claude-opus-4-8";
  return record;
}

// An agent data folder whose task folder holds 200 records, made once per program run.
class DataFolder {
 public:
  DataFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("kelto-history-bench-" + std::to_string(random()));
    fs::create_directories(path_ / "tasks");
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = "task-" + std::to_string(i);
      // 37 shares no factor with 200, so (i * 37) % 200 gives each record its own creation second
      // while scattering them against the ids: tasks 0, 1 and 6 get offsets 0, 37 and 22. The
      // temporary stream closes at the end of the statement, before the next file is opened.
      std::ofstream(path_ / "tasks" / (id + ".json"), std::ios::binary)
          << support::to_pretty(sample_record(id, 1797206400 + (i * 37) % kRecords).to_json());
    }
  }
  ~DataFolder() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the program.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The static is built on the first call and destroyed at normal program exit, so both benchmarks,
// however often the library reruns them, read the same files. Each calls this before its timed
// loop, which keeps the writing out of the figures.
const DataFolder& folder() {
  static const DataFolder made;
  return made;
}

void BM_ReadAndParseRecordFiles(benchmark::State& state) {
  std::vector<fs::path> files;
  // Paths are gathered once, outside the timing, so the baseline covers reading and parsing but
  // not listing the folder.
  for (const auto& entry : fs::directory_iterator(folder().path() / "tasks")) {
    files.push_back(entry.path());
  }
  for (auto _ : state) {
    std::size_t parsed = 0;
    for (const fs::path& file : files) {
      const auto bytes = support::read_file(file);
      const auto value = support::parse_strict(support::as_text(*bytes));
      parsed += value ? 1 : 0;
    }
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ReadAndParseRecordFiles)->Unit(benchmark::kMillisecond);

void BM_HistoryJson30(benchmark::State& state) {
  // Built once outside the loop, so its construction is not timed and one object serves all
  // iterations of a run.
  const data::AgentData agent_data(folder().path());
  for (auto _ : state) {
    const std::string reply = agent_data.history_json(kLimit);
    // A reply this short cannot hold 30 entries, so the run is marked as an error instead of
    // yielding a flattering time.
    if (reply.size() < 100) {
      state.SkipWithError("history missing");
    }
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_HistoryJson30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratio needs both results, so it follows the run; the strings are the names BENCHMARK takes
  // from the functions and must change with them.
  reporter.print_ratio("BM_HistoryJson30", "BM_ReadAndParseRecordFiles");
  benchmark::Shutdown();
  return 0;
}
