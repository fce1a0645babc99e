// A window thumbnail as the switcher makes it (a 1920x1080 BGRA picture reduced to 320x180, then
// JPEG at quality 85 within the phone's 60000 bytes) against stb's JPEG encode of that 320x180
// result alone: the reduction and the colour copy must stay small beside the encoder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "keltopc_host/logic/windows_filter.hpp"
#include "timing_reporter.hpp"

namespace {

namespace wf = keltopc_host::logic::windows_filter;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint64_t kBudget = 60000;

// A desktop-like picture: flat bands, a bright window, and text-like speckle inside it.
const wf::Picture& screen() {
  static const wf::Picture picture = [] {
    wf::Picture out{support::Bytes(std::size_t{kWidth} * kHeight * 4), kWidth, kHeight};
    std::uint32_t state = 12345;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &out.bgra[(std::size_t{y} * kWidth + x) * 4];
        const bool window = x >= 300 && x < 1500 && y >= 120 && y < 900;
        state = state * 1664525U + 1013904223U;
        const bool ink = window && (y % 20) < 12 && (state >> 28) < 5;
        p[0] = ink ? 20 : window ? 245 : static_cast<std::uint8_t>(y / 8);
        p[1] = ink ? 20 : window ? 245 : static_cast<std::uint8_t>(x / 8);
        p[2] = ink ? 20 : window ? 240 : 70;
        p[3] = 255;
      }
    }
    return out;
  }();
  return picture;
}

void BM_WindowThumbnail(benchmark::State& state) {
  for (auto _ : state) {
    auto jpeg = wf::fit_jpeg(wf::downscale_bgra(screen(), wf::kThumbnailWidth), kBudget);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(jpeg->data());
  }
}
BENCHMARK(BM_WindowThumbnail)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(5);

void BM_StbJpegAlone(benchmark::State& state) {
  // The same 320x180 picture, already in the encoder's red-first order.
  wf::Picture small = wf::downscale_bgra(screen(), wf::kThumbnailWidth);
  for (std::size_t i = 0; i < small.bgra.size(); i += 4) {
    std::swap(small.bgra[i], small.bgra[i + 2]);
  }
  for (auto _ : state) {
    auto jpeg = wf::stb_jpeg(small, 85);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(jpeg->data());
  }
}
BENCHMARK(BM_StbJpegAlone)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Processor time: the machines these run on are shared, and wall time counts the neighbours.
  bench::TimingReporter reporter(bench::TimingReporter::Clock::Cpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto thumbnail = reporter.time_of("BM_WindowThumbnail/min_time:1.000/repeats:5");
  const auto encode = reporter.time_of("BM_StbJpegAlone/min_time:1.000/repeats:5");
  if (thumbnail && encode) {
    std::printf("\nwindow thumbnail 1920x1080 -> 320x180 JPEG %.1f us against stb's encode of the "
                "320x180 picture alone %.1f us: %.2fx (target at most 1.3x)\n",
                *thumbnail, *encode, *thumbnail / *encode);
  }
  benchmark::Shutdown();
  return 0;
}
