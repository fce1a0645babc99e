// The tray's refresh on an unchanged host state, which runs after every state report and most
// tray events: computing the view and comparing it with the last one, with a tray port that
// only counts calls. Reported next to computing the view alone, measured in the same run; the
// refresh must make no call on the port and cost at most twice the view alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "keltopc_host/logic/status.hpp"
#include "timing_reporter.hpp"

namespace {

namespace st = keltopc_host::logic::status;

constexpr double kLimit = 2.0;

class CountingTrayPort final : public st::TrayPort {
 public:
  std::uint64_t calls = 0;

  void set_text(st::TrayItem, std::string_view) override { ++calls; }
  void set_enabled(st::TrayItem, bool) override { ++calls; }
  void set_checked(st::TrayItem, bool) override { ++calls; }
  void clear_devices() override { ++calls; }
  void append_device(std::string_view, std::string_view, bool) override { ++calls; }
  void set_tooltip(std::string_view) override { ++calls; }
  void set_icon(bool) override { ++calls; }
};

// A busy host: five paired devices, two connected, pairing open, a lasting error.
struct Scene {
  st::HostState state;
  st::ErrorTracker tracker;
  std::optional<std::string> notice;
  std::vector<keltopc_host_core::platform::PermissionStatus> permissions =
      st::p1_permissions(true, true);
  std::vector<st::DeviceRow> rows;

  Scene() {
    state.paired_count = 5;
    state.connected = {"Anna's phone", "Tablet"};
    state.pairing_open = true;
    state.last_error = "the relay at wss://relay.example.com did not answer";
    (void)tracker.observe(state.last_error, false);
    for (int i = 0; i < 5; ++i) {
      rows.push_back({std::string(64, static_cast<char>('a' + i)),
                      "Device & number " + std::to_string(i)});
    }
  }

  [[nodiscard]] st::TrayInputs inputs() const {
    return st::TrayInputs{state, true, tracker, notice, true, permissions, rows};
  }
};

void BM_ComputeView(benchmark::State& bench_state) {
  const Scene scene;
  for (auto _ : bench_state) {
    st::TrayView view = st::compute_view(scene.inputs());
    benchmark::DoNotOptimize(view);
  }
}

void BM_UnchangedRefresh(benchmark::State& bench_state) {
  const Scene scene;
  CountingTrayPort port;
  std::optional<st::TrayView> cached;
  st::refresh_tray(cached, scene.inputs(), port);
  port.calls = 0;
  for (auto _ : bench_state) {
    st::refresh_tray(cached, scene.inputs(), port);
    benchmark::DoNotOptimize(cached);
  }
  if (port.calls != 0) {
    bench_state.SkipWithError("an unchanged refresh called the tray");
  }
  bench_state.counters["port_calls"] = static_cast<double>(port.calls);
}

BENCHMARK(BM_ComputeView)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UnchangedRefresh)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::TimingReporter reporter(bench::TimingReporter::Clock::Cpu,
                                 bench::TimingReporter::Key::Function);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto refresh = reporter.time_of("BM_UnchangedRefresh");
  const auto view = reporter.time_of("BM_ComputeView");
  if (refresh && view) {
    const double ratio = *refresh / *view;
    std::printf("unchanged refresh: %.0f ns, no tray call; view alone: %.0f ns; ratio %.2f "
                "(limit %.1f): %s\n",
                *refresh, *view, ratio, kLimit, ratio <= kLimit ? "within" : "OVER");
  }
  benchmark::Shutdown();
  return 0;
}
