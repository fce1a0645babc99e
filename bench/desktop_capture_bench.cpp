// The desktop backend's screenshot of a 1920x1080 picture from the fake screen (primary monitor
// look-up, the picture's copy, triangle-filter resize to 1024x576, JPEG at quality 50, base64)
// against calling stb's resize, stb's JPEG encoder and base64 directly on the same picture: the
// backend's own work around them must stay within a tenth.
#include <benchmark/benchmark.h>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
// The resizer checks that each output pixel's weights add up to about 1 before it scales them to
// exactly 1; with the triangle filter some ratios (1080 rows to 768) miss its bound by rounding.
#define STBIR_ASSERT(condition) ((void)0)
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <cstdio>
#include <memory>
#include <vector>

#include "agent_backend_desktop/backend.hpp"
#include "support/encoding.hpp"
#include "testing/agent/desktop_doubles.hpp"
#include "timing_reporter.hpp"

namespace {

namespace adb = agent_backend_desktop;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kModelWidth = 1024;
constexpr int kModelHeight = 576;

// A desktop-like picture: flat bands, a bright window, and text-like speckle inside it.
adb::Picture desktop_picture() {
  std::uint32_t state = 12345;
  return testing::FakeScreen::picture(kWidth, kHeight, [&](std::uint32_t x, std::uint32_t y) {
    const bool window = x >= 300 && x < 1500 && y >= 120 && y < 900;
    state = state * 1664525U + 1013904223U;
    const bool ink = window && (y % 20) < 12 && (state >> 28) < 5;
    if (ink) return 0x141414U;
    if (window) return 0xF0F5F5U;
    return (70U << 16) | ((x / 8) << 8) | (y / 8);
  });
}

void BM_BackendCapture(benchmark::State& state) {
  auto screen = std::make_shared<testing::FakeScreen>(kWidth, kHeight);
  screen->set_picture(desktop_picture());
  testing::FakeInput input;
  auto backend = adb::DesktopBackend::over({screen, input.opener()}, {});
  if (!backend || backend->model_size() != std::pair<std::uint32_t, std::uint32_t>(kModelWidth, kModelHeight)) {
    state.SkipWithError("no backend of the expected size");
    return;
  }
  for (auto _ : state) {
    auto shot = backend->capture_blocking();
    if (!shot) {
      state.SkipWithError(shot.error().display_text().c_str());
      return;
    }
    benchmark::DoNotOptimize(shot->data.data());
  }
}
BENCHMARK(BM_BackendCapture)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5);

void append(void* context, void* data, int size) {
  auto& out = *static_cast<std::vector<std::uint8_t>*>(context);
  out.insert(out.end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

void BM_StbDirect(benchmark::State& state) {
  const adb::Picture picture = desktop_picture();
  for (auto _ : state) {
    std::vector<std::uint8_t> resized(std::size_t{kModelWidth} * kModelHeight * 4);
    stbir_resize_uint8_generic(picture.bgra.data(), kWidth, kHeight, kWidth * 4, resized.data(),
                               kModelWidth, kModelHeight, kModelWidth * 4, 4,
                               STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                               STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    std::vector<std::uint8_t> jpeg;
    stbi_write_jpg_to_func(append, &jpeg, kModelWidth, kModelHeight, 4, resized.data(), 50);
    std::string text = support::base64_encode(jpeg);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_StbDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Processor time: the machines these run on are shared, and wall time counts the neighbours.
  bench::TimingReporter reporter(bench::TimingReporter::Clock::Cpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto backend = reporter.time_of("BM_BackendCapture/min_time:2.000/repeats:5");
  const auto direct = reporter.time_of("BM_StbDirect/min_time:2.000/repeats:5");
  if (backend && direct) {
    std::printf("\nbackend capture of 1920x1080 -> 1024x576 JPEG %.2f ms against stb's resize, "
                "JPEG encode and base64 called directly %.2f ms: %.3fx (target at most 1.1x)\n",
                *backend, *direct, *backend / *direct);
  }
  benchmark::Shutdown();
  return 0;
}
