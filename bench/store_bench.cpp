// Task store speed. Listing 1,000 records of 50 events is set against reading and strictly
// parsing the same files, measured in the same run, since the records' conversion is what the
// store adds; an append to a 200-event record (read, change, write whole, flush) is set
// against writing the same record's bytes durably. Prints the ratios after the table.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "agent_store_fs/task_store.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "timing_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using agent_core::task::TaskRecord;
using agent_core::task::TaskStatus;
using agent_core::types::EventKind;
using agent_core::types::TaskEvent;

constexpr int kRecords = 1000;
constexpr int kEventsPerRecord = 50;
// The append benchmark starts from a record of this many events, while its baseline writes one
// more, so both end on a 201-event file.
constexpr int kEventsBeforeAppend = 200;

// The result depends on the arguments alone. Kinds alternate from Action, and the x coordinate is
// 100 plus the index, so event 200 is an Action at (300, 240).
TaskRecord sample_record(const std::string& id, int events, std::uint64_t created) {
  TaskRecord record;
  record.id = id;
  record.prompt = "Open the quarterly report, check the totals against the ledger and reply.";
  record.status = TaskStatus::Done;
  record.created_at_unix = created;
  for (int i = 0; i < events; ++i) {
    record.events.push_back(
        TaskEvent{i % 2 == 0 ? EventKind::Action : EventKind::Thinking,
                  "left_click at (" + std::to_string(100 + i) + ", 240) on the Totals tab"});
  }
  record.scope = "finance";
  record.usage = {120000, 3400, 56000, 7800};
  record.model = "claude-opus-4-8";
  return record;
}

void put(const fs::path& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  // Binary mode keeps newlines untranslated, and an existing file is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// Owns a randomly named directory under the system's temporary folder, from construction to
// destruction.
class Folder {
 public:
  Folder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("kelto-store-bench-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~Folder() {
    // Taking an error code keeps a failed removal from throwing out of the destructor, which would
    // end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// 1,000 records of 50 events, written once per program run.
const Folder& listing_folder() {
  // Built on the first call, which both listing benchmarks make before their timed loops, so
  // writing the files is never measured. The directory lasts until the program exits.
  static const Folder folder = [] {
    Folder made;
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = "task-" + std::to_string(i);
      // The file name is the record's id plus ".json". Creation times are one second apart: record
      // 0 gets 1797206400 and record 999 gets 1797207399.
      put(made.path() / (id + ".json"),
          support::to_pretty(sample_record(id, kEventsPerRecord, 1797206400 + i).to_json()));
    }
    return made;
  }();
  return folder;
}

void BM_ReadAndParseRecordFiles(benchmark::State& state) {
  // Paths are gathered once up front, so the timed loop holds only reading and parsing.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(listing_folder().path())) {
    files.push_back(entry.path());
  }
  for (auto _ : state) {
    std::size_t parsed = 0;
    for (const fs::path& file : files) {
      const auto bytes = support::read_file(file);
      const auto value = support::parse_strict(support::as_text(*bytes));
      // Counting the successes gives the loop a result to hand to DoNotOptimize, so the parsing
      // can't be discarded as unused.
      parsed += value ? 1 : 0;
    }
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ReadAndParseRecordFiles)->Unit(benchmark::kMillisecond);

void BM_ListRecords(benchmark::State& state) {
  auto store = agent_store_fs::FsTaskStore::new_(listing_folder().path()).value();
  for (auto _ : state) {
    const auto records = store->list_now(std::numeric_limits<std::size_t>::max());
    // A listing that dropped records would look faster than it is, so a wrong count fails the
    // benchmark.
    if (records.size() != kRecords) {
      state.SkipWithError("records missing");
    }
    benchmark::DoNotOptimize(records.data());
  }
}
BENCHMARK(BM_ListRecords)->Unit(benchmark::kMillisecond);

// The bytes of a 200-event record after one more event, written durably.
void BM_WriteRecordBytesAtomically(benchmark::State& state) {
  Folder folder;
  // The extra event has index 200 and so equals the one BM_AppendTo200EventRecord appends.
  TaskRecord record = sample_record("long", kEventsBeforeAppend + 1, 1797206400);
  const std::string text = support::to_pretty(record.to_json());
  for (auto _ : state) {
    const auto written =
        support::write_atomically(folder.path() / "long.json", support::as_bytes(text),
                                  ".long.tmp");
    benchmark::DoNotOptimize(written.has_value());
  }
}
BENCHMARK(BM_WriteRecordBytesAtomically)->Unit(benchmark::kMicrosecond);

void BM_AppendTo200EventRecord(benchmark::State& state) {
  // Declared before the store and the pool, so it is destroyed last: the pool's thread is joined
  // before the directory is removed.
  Folder folder;
  auto store = agent_store_fs::FsTaskStore::new_(folder.path()).value();
  const std::string start =
      support::to_pretty(sample_record("long", kEventsBeforeAppend, 1797206400).to_json());
  const TaskEvent event{EventKind::Action, "left_click at (300, 240) on the Totals tab"};
  boost::asio::thread_pool runtime(1);
  for (auto _ : state) {
    state.PauseTiming();
    // Puts the record back to 200 events outside the timing. Without this each iteration would
    // append to a longer record than the one before.
    put(folder.path() / "long.json", start);
    state.ResumeTiming();
    // The append runs on the pool's single thread while this one blocks in get(), so the time
    // includes the handover, and the next reset can't overlap a running append.
    auto done =
        boost::asio::co_spawn(runtime, store->append("long", event), boost::asio::use_future);
    if (!done.get()) {
      state.SkipWithError("append failed");
    }
  }
}
BENCHMARK(BM_AppendTo200EventRecord)->Unit(benchmark::kMicrosecond);

void print_ratio(const bench::TimingReporter& reporter, const char* name, const char* baseline) {
  const auto time = reporter.time_of(name);
  const auto base = reporter.time_of(baseline);
  // Either time can be absent, for instance when a filter leaves a benchmark out; then nothing is
  // printed. Times of 30 and 20 print as 1.50x.
  if (time && base && *base > 0) {
    std::printf("%s / %s = %.2fx\n", name, baseline, *time / *base);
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
  // The names must match the registered functions. Both benchmarks of a pair use the same time
  // unit, so the quotient needs no conversion.
  print_ratio(reporter, "BM_ListRecords", "BM_ReadAndParseRecordFiles");
  print_ratio(reporter, "BM_AppendTo200EventRecord", "BM_WriteRecordBytesAtomically");
  benchmark::Shutdown();
  return 0;
}
