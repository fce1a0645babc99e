// The task snapshot of a run over its reply budget, set against one plain render of the same
// state measured in the same run: 120 events of about 1 MB in all, and one event of 1 MB. The
// fitting renders the whole state once and then only what fits, so it should stay within a
// small multiple of the plain render. Prints the ratios after the table.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "keltopc_host_core/agent/coordinator.hpp"
#include "timing_reporter.hpp"

namespace {

namespace coord = keltopc_host_core::agent::coordinator;

coord::Inner state(std::size_t events, std::size_t bytes_each) {
  coord::Inner inner;
  inner.running = true;
  inner.prompt = "Collect this week's invoices into the \u201cQ3\u201d folder and total them.";
  inner.queue.resize(2);
  for (std::size_t i = 0; i < events; ++i) {
    std::string text = "step " + std::to_string(i) + ": ";
    while (text.size() < bytes_each) {
      text += "clicked \"Save\" in the \u00e9diteur \u2014 ok\n";
    }
    text.resize(bytes_each);
    inner.events.push_back({text, static_cast<std::uint8_t>(i % 3)});
  }
  // Whole characters only.
  for (auto& event : inner.events) {
    while (!event.text.empty() && (static_cast<unsigned char>(event.text.back()) & 0x80) != 0) {
      event.text.pop_back();
    }
  }
  return inner;
}

const coord::Inner& many_events() {
  static const coord::Inner inner = state(120, 1'000'000 / 120);
  return inner;
}
const coord::Inner& one_huge_event() {
  static const coord::Inner inner = state(1, 1'000'000);
  return inner;
}

void plain_render(benchmark::State& bench, const coord::Inner& inner) {
  for (auto _ : bench) {
    auto text = coord::render_snapshot(*inner.prompt, inner.queue.size(), inner.events);
    benchmark::DoNotOptimize(text);
  }
}

void fitted(benchmark::State& bench, const coord::Inner& inner) {
  for (auto _ : bench) {
    auto text = coord::snapshot_json(inner, coord::kSnapshotBudget);
    benchmark::DoNotOptimize(text);
  }
}

void BM_RenderManyEvents(benchmark::State& bench) { plain_render(bench, many_events()); }
void BM_SnapshotManyEvents(benchmark::State& bench) { fitted(bench, many_events()); }
void BM_RenderOneHugeEvent(benchmark::State& bench) { plain_render(bench, one_huge_event()); }
void BM_SnapshotOneHugeEvent(benchmark::State& bench) { fitted(bench, one_huge_event()); }

BENCHMARK(BM_RenderManyEvents);
BENCHMARK(BM_SnapshotManyEvents);
BENCHMARK(BM_RenderOneHugeEvent);
BENCHMARK(BM_SnapshotOneHugeEvent);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_SnapshotManyEvents", "BM_RenderManyEvents");
  reporter.print_ratio("BM_SnapshotOneHugeEvent", "BM_RenderOneHugeEvent");
  benchmark::Shutdown();
  return 0;
}
