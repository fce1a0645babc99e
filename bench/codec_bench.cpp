// Frame codec speed. A video chunk's decode is set against a plain memcpy of the same frame
// bytes, measured in the same run, because a chunk's data is copied exactly once on decode and
// absolute times on a shared machine say little. Prints the ratios after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sarvin_wire/frame.hpp"
#include "timing_reporter.hpp"

namespace {

using sarvin_wire::Frame;
namespace frame = sarvin_wire::frame;

// Payload size of the one video chunk that the memcpy, decode and encode benchmarks share, so
// their times can be divided by each other.
constexpr std::size_t kChunkBytes = 60000;

sarvin_wire::VideoChunk video_chunk() {
  sarvin_wire::VideoChunk chunk{.frame_id = 7,
                                .index = 0,
                                .count = 1,
                                .keyframe = true,
                                .width = 1920,
                                .height = 1080,
                                .data = support::Bytes(kChunkBytes)};
  // A fixed pattern, the same on each run: the cast keeps the low eight bits, so the bytes go 7,
  // 38, 69 and, at i = 9, 286 wraps to 30.
  for (std::size_t i = 0; i < chunk.data.size(); ++i) {
    chunk.data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  return chunk;
}

Frame hello() {
  return sarvin_wire::ControlFrame{sarvin_wire::Hello{.name = "DESKTOP-4F2K9QZ",
                                                      .app_version = "1.4.2",
                                                      .caps = 0x1FF,
                                                      .byte_a = 1,
                                                      .byte_b = 1,
                                                      .os = 2}};
}

// Used to prepare input before a timed loop. The result is taken with value() and no check, so
// pass only frames that encode.
support::Bytes encoded(const Frame& f) {
  return frame::encode(f).value();
}

void BM_MemcpyVideoFrame(benchmark::State& state) {
  const support::Bytes wire = encoded(Frame{video_chunk()});
  // Allocated once outside the loop, so the baseline times the copy alone, while a decode
  // iteration also builds and destroys its frame.
  support::Bytes copy(wire.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), wire.data(), wire.size());
    benchmark::DoNotOptimize(copy.data());
    // Makes the compiler treat the copied bytes as read; without it the repeated memcpy could be
    // dropped as dead work.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_MemcpyVideoFrame);

void BM_DecodeVideoFrame(benchmark::State& state) {
  const support::Bytes wire = encoded(Frame{video_chunk()});
  for (auto _ : state) {
    auto f = frame::decode(wire);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeVideoFrame);

void BM_EncodeVideoFrame(benchmark::State& state) {
  const Frame chunk = video_chunk();
  for (auto _ : state) {
    auto wire = frame::encode(chunk);
    benchmark::DoNotOptimize(wire);
  }
  // The size is summed from constants, not read from an encoded frame as in the two benchmarks
  // above. It affects only the reported throughput, not the time behind the ratio.
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (kChunkBytes + frame::kHeaderSize + 13)));
}
BENCHMARK(BM_EncodeVideoFrame);

void BM_EncodeHello(benchmark::State& state) {
  const Frame f = hello();
  for (auto _ : state) {
    auto wire = frame::encode(f);
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_EncodeHello);

void BM_DecodeHello(benchmark::State& state) {
  const support::Bytes wire = encoded(hello());
  for (auto _ : state) {
    auto f = frame::decode(wire);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_DecodeHello);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so a mistyped one ends the run here before
  // anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These names must match the registered ones. Adding Repetitions or MinTime to a registration
  // extends its full name, and the look-up has to follow.
  reporter.print_ratio("BM_DecodeVideoFrame", "BM_MemcpyVideoFrame");
  reporter.print_ratio("BM_EncodeVideoFrame", "BM_MemcpyVideoFrame");
  benchmark::Shutdown();
  return 0;
}
