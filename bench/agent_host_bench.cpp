// The local agent host, two figures from one run. First, its status over a task folder of 200
// record files against one of a single file: the status reads the policy settings and nothing of
// the tasks, so the records must not show (at most 1.2x). Second, one task event's delivery over
// loopback sessions of a real host to 8 phones against 1: from the push until every phone holds
// the event; the sessions forward it side by side, so 8 must cost little more than 1 (at most
// 3x). The status is a benchmark of the table; the delivery is timed round by round, the two
// hosts taking turns. Prints both ratios after the table.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "agent_core/task.hpp"
#include "keltopc_host_core/agent/host.hpp"
#include "sarvin_wire/control.hpp"
#include "support/json.hpp"
#include "testing/fake_platform.hpp"
#include "testing/host_harness.hpp"
#include "testing/runtime.hpp"
#include "timing_reporter.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace agent = keltopc_host_core::agent;
using agent_core::task::TaskRecord;
using agent_core::task::TaskStatus;
using agent_core::types::EventKind;
using agent_core::types::TaskEvent;
using testing::PhoneSession;

constexpr int kManyRecords = 200;
constexpr int kEventsPerRecord = 50;
constexpr double kStatusLimit = 1.2;
constexpr std::size_t kManyPhones = 8;
constexpr double kDeliveryLimit = 3;
constexpr int kDeliveryRounds = 2000;
// A progress event: neither a card nor the end of a run.
constexpr std::uint8_t kProgressKind = 1;

// A finished run of today with usage and a priced model, the kind of record a spend reader would
// have to open.
TaskRecord sample_record(const std::string& id) {
  TaskRecord record;
  record.id = id;
  record.prompt = "Open the quarterly report, check the totals against the ledger and reply.";
  record.status = TaskStatus::Done;
  record.created_at_unix = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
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

// A run that ends as soon as it starts; no run is started here.
class InstantExecutor final : public agent::coordinator::RunExecutor {
 public:
  std::int32_t run(std::shared_ptr<agent::coordinator::RunHandle>, agent::coordinator::RunRequest,
                   support::SecretBytes, std::unique_ptr<agent_core::agent::Emitter>) override {
    return 0;
  }
};

std::shared_ptr<agent::host::LocalAgentHost> make_agent(asio::any_io_executor executor,
                                                        fs::path folder) {
  agent::host::LocalAgentHostConfig config;
  config.executor = std::move(executor);
  config.data_folder = std::move(folder);
  config.secrets = std::make_shared<testing::MemorySecretStore>();
  config.backend_factory = [] { return nullptr; };
  config.run_executor = std::make_shared<InstantExecutor>();
  config.utc_offset = [](std::int64_t) { return std::int64_t{0}; };
  config.notify = [](std::string, std::string) {};
  config.machine.environment = [](std::string_view) { return std::optional<std::string>(); };
  return agent::host::LocalAgentHost::new_(std::move(config));
}

// --- Status ------------------------------------------------------------------------------------

// An agent host over a data folder whose task folder holds `records` record files and a policy
// that says paused.
class StatusWorld {
 public:
  explicit StatusWorld(int records) : runtime_(1) {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("kelto-agent-status-bench-" + std::to_string(random()));
    fs::create_directories(folder_ / "tasks");
    for (int i = 0; i < records; ++i) {
      const std::string id = "task-" + std::to_string(i);
      std::ofstream(folder_ / "tasks" / (id + ".json"), std::ios::binary)
          << support::to_pretty(sample_record(id).to_json());
    }
    agent_ = make_agent(runtime_.executor(), folder_);
    agent_->set_paused(true);
  }
  ~StatusWorld() {
    runtime_.run(agent_->shutdown());
    agent_.reset();
    runtime_.stop();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  agent::host::LocalAgentHost& agent() { return *agent_; }

 private:
  testing::Runtime runtime_;
  fs::path folder_;
  std::shared_ptr<agent::host::LocalAgentHost> agent_;
};

void status_of(benchmark::State& state, int records) {
  StatusWorld world(records);
  for (auto _ : state) {
    auto status = world.agent().status();
    if (!status.paused) {
      state.SkipWithError("the status does not show the policy's pause");
      break;
    }
    benchmark::DoNotOptimize(status);
  }
}

void BM_StatusOneRecord(benchmark::State& state) { status_of(state, 1); }
void BM_Status200Records(benchmark::State& state) { status_of(state, kManyRecords); }
BENCHMARK(BM_StatusOneRecord)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(5);
BENCHMARK(BM_Status200Records)->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(5);

// --- Delivery ----------------------------------------------------------------------------------

// A real host whose agent is a local agent host, with `phones` paired phones connected and
// greeted.
class DeliveryWorld {
 public:
  explicit DeliveryWorld(std::size_t phones) {
    std::vector<testing::PhoneKeys> keys;
    for (std::size_t i = 0; i < phones; ++i) {
      keys.push_back(fixture_.pair_phone("Phone " + std::to_string(i)));
    }
    agent_ = make_agent(fixture_.runtime.executor(), fixture_.config.data_dir / "agent");
    fixture_.agent = agent_;
    fixture_.start();
    for (std::size_t i = 0; i < phones; ++i) {
      sessions_.push_back(fixture_.connect(keys[i]));
      PhoneSession& session = sessions_.back();
      if (!fixture_.run(session.greet("Phone " + std::to_string(i)))) {
        std::fprintf(stderr, "phone %zu was not greeted\n", i);
        std::exit(1);
      }
      // Whatever the host sends after its greeting is not what is measured.
      while (fixture_.run(session.next_control(std::chrono::milliseconds(50)))) {
      }
    }
  }
  ~DeliveryWorld() {
    for (auto& session : sessions_) {
      session.close();
    }
    fixture_.shutdown();
    // The agent's coordinator keeps the fixture's runtime busy until the last holder lets go.
    fixture_.agent.reset();
    agent_.reset();
  }

  // Seconds from the push of a task event carrying `text` until every phone holds it; none when
  // a phone did not get it within 5 s.
  std::optional<double> deliver(const std::string& text) {
    std::vector<std::future<bool>> received;
    for (auto& session : sessions_) {
      received.push_back(asio::co_spawn(asio::make_strand(fixture_.runtime.executor()),
                                        wait_for(session, text), asio::use_future));
    }
    const auto start = std::chrono::steady_clock::now();
    agent_->coordinator()->push_task_event(kProgressKind, text);
    bool all = true;
    for (auto& got : received) {
      all = got.get() && all;
    }
    const auto end = std::chrono::steady_clock::now();
    if (!all) {
      return std::nullopt;
    }
    return std::chrono::duration<double>(end - start).count();
  }

 private:
  static asio::awaitable<bool> wait_for(PhoneSession& session, std::string text) {
    while (auto frame = co_await session.next_control()) {
      const auto* event = std::get_if<sarvin_wire::control::TaskEvent>(
          &static_cast<const sarvin_wire::control::Kinds&>(*frame));
      if (event != nullptr && event->text == text) {
        co_return true;
      }
    }
    co_return false;
  }

  testing::HostFixture fixture_;
  std::shared_ptr<agent::host::LocalAgentHost> agent_;
  std::vector<PhoneSession> sessions_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Both hosts side by side, their deliveries alternated so that the neighbours' load falls on
// both alike; the median of each, since one late wake-up would sway a mean.
bool delivery_figure(int rounds) {
  DeliveryWorld one(1);
  DeliveryWorld many(kManyPhones);
  std::vector<double> to_one;
  std::vector<double> to_many;
  for (int round = 0; round < rounds; ++round) {
    const std::string text = "Opened the ledger and checked row " + std::to_string(round) + ".";
    const auto a = one.deliver(text);
    const auto b = many.deliver(text);
    if (!a || !b) {
      std::fprintf(stderr, "a phone did not receive task event %d\n", round);
      return false;
    }
    to_one.push_back(*a);
    to_many.push_back(*b);
  }
  const double one_us = median(to_one) * 1e6;
  const double many_us = median(to_many) * 1e6;
  const double ratio = many_us / one_us;
  std::printf(
      "\ntask event delivery, median of %d rounds: %.1f us to 1 phone, %.1f us to %zu phones\n",
      rounds, one_us, many_us, kManyPhones);
  std::printf("to %zu phones / to 1 phone = %.2f (at most %.1f: %s)\n", kManyPhones, ratio,
              kDeliveryLimit, ratio <= kDeliveryLimit ? "ok" : "OVER");
  return true;
}

void print_ratio(const bench::TimingReporter& reporter, const std::string& name,
                 const std::string& baseline, double limit) {
  const auto a = reporter.time_of(name);
  const auto b = reporter.time_of(baseline);
  if (!a || !b || *b <= 0) {
    std::printf("%s / %s: not measured\n", name.c_str(), baseline.c_str());
    return;
  }
  const double ratio = *a / *b;
  std::printf("%s / %s = %.2f (at most %.1f: %s)\n", name.c_str(), baseline.c_str(), ratio, limit,
              ratio <= limit ? "ok" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Keyed by the function's name: the names carry their repetitions and manual timing.
  bench::TimingReporter reporter(bench::TimingReporter::Clock::Real,
                                 bench::TimingReporter::Key::Function);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "BM_Status200Records", "BM_StatusOneRecord", kStatusLimit);
  const bool delivered = delivery_figure(kDeliveryRounds);
  benchmark::Shutdown();
  return delivered ? 0 : 1;
}
