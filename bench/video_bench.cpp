// The stream worker's per-frame path (a 1920x1080 BGRA capture in, one 1600x900 H.264 access
// unit out) against its stages run alone on the same frames: scaling, NV12 conversion, the
// NV12-to-I420 split and OpenH264's encode. Also the NV12 conversion against a memcpy of the
// same frame, the bound that memory bandwidth puts on it.
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "keltopc_host/logic/encode.hpp"
#include "keltopc_host/logic/openh264.hpp"
#include "keltopc_host/logic/video.hpp"
#include "timing_reporter.hpp"

namespace {

using namespace keltopc_host::logic;
using support::Bytes;

constexpr std::uint32_t kSourceWidth = 1920;
constexpr std::uint32_t kSourceHeight = 1080;
// 1920x1080 and 1600x900 are both 16:9, so scaling takes 5/6 of each side. Both sides are even,
// which the quarter-size chroma planes below rely on.
constexpr std::uint32_t kWidth = 1600;
constexpr std::uint32_t kHeight = 900;
constexpr int kFrames = 8;

// A desktop-like picture: flat bands with a window that moves by 16 pixels a frame.
const std::vector<video::CapturedFrame>& frames() {
  // Built once, on the first call, and shared by the benchmarks, so they read identical pixels.
  // The eight frames hold about 66 MB (1920 * 1080 * 4 = 8,294,400 bytes each).
  static const auto all = [] {
    std::vector<video::CapturedFrame> out;
    for (int f = 0; f < kFrames; ++f) {
      video::CapturedFrame frame{Bytes(std::size_t{kSourceWidth} * kSourceHeight * 4),
                                 kSourceWidth, kSourceHeight, kSourceWidth * 4};
      for (std::uint32_t y = 0; y < kSourceHeight; ++y) {
        for (std::uint32_t x = 0; x < kSourceWidth; ++x) {
          std::uint8_t* p = &frame.bgra[(std::size_t{y} * kSourceWidth + x) * 4];
          // The window is 700 pixels wide and starts at x = 200 in frame 0 and x = 312 in frame 7,
          // so it stays inside the picture. When the loops wrap from frame 7 to frame 0 it jumps
          // back 112 pixels.
          const bool window = x >= 200U + f * 16U && x < 900U + f * 16U && y >= 150 && y < 700;
          // Bytes go in B, G, R, A order. The casts lose nothing: y / 8 is at most 134, x / 8 at
          // most 239, and x % 200 stays below 200.
          p[0] = window ? static_cast<std::uint8_t>(240 - (y % 32)) : static_cast<std::uint8_t>(y / 8);
          p[1] = window ? 240 : static_cast<std::uint8_t>(x / 8);
          p[2] = window ? static_cast<std::uint8_t>(x % 200) : 60;
          p[3] = 255;
        }
      }
      out.push_back(std::move(frame));
    }
    return out;
  }();
  return all;
}

std::unique_ptr<encode::RawEncoder> openh264_encoder() {
  // Size, frame rate and bitrate match the parameters set by hand in BM_EncodeAlone. Change them
  // together, or the path and its encode stage no longer do comparable work.
  auto encoder = openh264::OpenH264Encoder::create(
      nullptr, {WelsCreateSVCEncoder, WelsDestroySVCEncoder}, {kWidth, kHeight, 30, 6'000'000});
  if (!encoder) {
    std::fprintf(stderr, "%s\n", encoder.error().text().c_str());
    std::abort();
  }
  return std::move(*encoder);
}

std::vector<Bytes> nv12_frames() {
  std::vector<Bytes> out;
  for (const auto& frame : frames()) {
    // Scales and converts as the worker path does, so the split and encode benchmarks start from
    // the pictures that path produces.
    out.push_back(video::bgra_to_nv12(video::scale_bgra(frame, kWidth, kHeight), kWidth, kHeight));
  }
  return out;
}

void BM_WorkerFramePath(benchmark::State& state) {
  encode::Encoder encoder("openh264", openh264_encoder());
  // Both buffers outlive the loop, so an iteration can reuse the storage of the one before.
  Bytes scaled;
  Bytes nv12;
  int f = 0;
  for (auto _ : state) {
    const auto& frame = frames()[f++ % kFrames];
    // For a 1920x1080 frame and a limit of 1600 this has to come out as 1600x900, the size the
    // encoder was created for.
    const auto size = video::fit_size(frame.width, frame.height, 1600);
    video::scale_bgra_into(frame, size.width, size.height, scaled);
    video::bgra_to_nv12_into(scaled, size.width, size.height, nv12);
    // f has already been incremented above, so f == 1 holds for the first frame of the run and for
    // no later one.
    auto out = encoder.encode(nv12, f == 1);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WorkerFramePath)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Scale(benchmark::State& state) {
  Bytes scaled;
  int f = 0;
  for (auto _ : state) {
    video::scale_bgra_into(frames()[f++ % kFrames], kWidth, kHeight, scaled);
    benchmark::DoNotOptimize(scaled.data());
  }
}
BENCHMARK(BM_Scale)->Unit(benchmark::kMillisecond);

void BM_Nv12(benchmark::State& state) {
  // Scaled ahead of the loop, so that the timing covers the conversion alone.
  std::vector<Bytes> scaled;
  for (const auto& frame : frames()) {
    scaled.push_back(video::scale_bgra(frame, kWidth, kHeight));
  }
  Bytes nv12;
  int f = 0;
  for (auto _ : state) {
    video::bgra_to_nv12_into(scaled[f++ % kFrames], kWidth, kHeight, nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_Nv12)->Unit(benchmark::kMillisecond);

// The same bytes moved as the conversion reads them: the bound memory puts on it.
void BM_MemcpyOfTheScaledFrame(benchmark::State& state) {
  std::vector<Bytes> scaled;
  for (const auto& frame : frames()) {
    scaled.push_back(video::scale_bgra(frame, kWidth, kHeight));
  }
  // The scaled frames share one size, so a buffer sized from the first fits each of them.
  Bytes copy(scaled.front().size());
  int f = 0;
  for (auto _ : state) {
    const Bytes& from = scaled[f++ % kFrames];
    std::memcpy(copy.data(), from.data(), from.size());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_MemcpyOfTheScaledFrame)->Unit(benchmark::kMillisecond);

void BM_I420Split(benchmark::State& state) {
  const auto nv12 = nv12_frames();
  const std::size_t luma = std::size_t{kWidth} * kHeight;
  // Each chroma plane has half the width and half the height: 1,440,000 luma bytes give two planes
  // of 360,000, or 2,160,000 bytes in all.
  const std::size_t quarter = luma / 4;
  Bytes i420(luma + 2 * quarter);
  int f = 0;
  for (auto _ : state) {
    const Bytes& from = nv12[f++ % kFrames];
    std::memcpy(i420.data(), from.data(), luma);
    for (std::size_t i = 0; i < quarter; ++i) {
      // NV12 interleaves chroma as U, V pairs after the luma. For i = 0, byte 1,440,000 goes to
      // the start of the U plane and byte 1,440,001 to the start of the V plane at 1,800,000.
      i420[luma + i] = from[luma + 2 * i];
      i420[luma + quarter + i] = from[luma + 2 * i + 1];
    }
    benchmark::DoNotOptimize(i420.data());
  }
}
BENCHMARK(BM_I420Split)->Unit(benchmark::kMillisecond);

// OpenH264 alone on the I420 pictures of the same frames.
void BM_EncodeAlone(benchmark::State& state) {
  ISVCEncoder* encoder = nullptr;
  WelsCreateSVCEncoder(&encoder);
  SEncParamBase param{};
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = kWidth;
  param.iPicHeight = kHeight;
  param.iTargetBitrate = 6'000'000;
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = 30;
  encoder->Initialize(&param);
  std::vector<Bytes> i420;
  const std::size_t luma = std::size_t{kWidth} * kHeight;
  for (const auto& nv12 : nv12_frames()) {
    // The planes are laid out before timing starts: luma first, then the U bytes, then the V
    // bytes, so the split is not counted in the encode figure.
    Bytes planar(nv12.begin(), nv12.begin() + static_cast<std::ptrdiff_t>(luma));
    for (std::size_t i = 0; i < luma / 4; ++i) {
      planar.push_back(nv12[luma + 2 * i]);
    }
    for (std::size_t i = 0; i < luma / 4; ++i) {
      planar.push_back(nv12[luma + 2 * i + 1]);
    }
    i420.push_back(std::move(planar));
  }
  long long stamp = 0;
  int f = 0;
  for (auto _ : state) {
    Bytes& planar = i420[f++ % kFrames];
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iStride[0] = kWidth;
    // A chroma row is 800 bytes, half a luma row. The three plane pointers below lead into the one
    // planar buffer at offsets 0, luma and luma + luma / 4.
    picture.iStride[1] = picture.iStride[2] = kWidth / 2;
    picture.pData[0] = planar.data();
    picture.pData[1] = planar.data() + luma;
    picture.pData[2] = planar.data() + luma + luma / 4;
    picture.iPicWidth = kWidth;
    picture.iPicHeight = kHeight;
    picture.uiTimeStamp = stamp;
    // Timestamps are in milliseconds, and 33 is about one frame at 30 frames a second. They keep
    // rising even when the pictures repeat.
    stamp += 33;
    SFrameBSInfo info{};
    encoder->EncodeFrame(&picture, &info);
    benchmark::DoNotOptimize(info);
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}
BENCHMARK(BM_EncodeAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The reporter keys times by full name, and MinTime(3.0) adds "/min_time:3.000" to it. Changing
  // MinTime on either benchmark means changing its lookup here, or the summary line silently
  // disappears.
  const auto path = reporter.time_of("BM_WorkerFramePath/min_time:3.000");
  const auto scale = reporter.time_of("BM_Scale");
  const auto nv12 = reporter.time_of("BM_Nv12");
  const auto i420 = reporter.time_of("BM_I420Split");
  const auto encode = reporter.time_of("BM_EncodeAlone/min_time:3.000");
  const auto memcpy_time = reporter.time_of("BM_MemcpyOfTheScaledFrame");
  if (path && scale && nv12 && i420 && encode) {
    // The figures can be added because each benchmark reports in milliseconds. If a command-line
    // filter leaves out one of the five, this line is not printed.
    const double stages = *scale + *nv12 + *i420 + *encode;
    std::printf("\nworker frame path %.3f ms against its stages alone %.3f ms "
                "(scale %.3f + NV12 %.3f + I420 %.3f + encode %.3f): %.2fx (target at most 1.2x)\n",
                *path, stages, *scale, *nv12, *i420, *encode, *path / stages);
  }
  if (nv12 && memcpy_time) {
    std::printf("bgra_to_nv12 1600x900 %.3f ms against a memcpy of the frame %.3f ms: %.2fx\n",
                *nv12, *memcpy_time, *nv12 / *memcpy_time);
  }
  benchmark::Shutdown();
  return 0;
}
