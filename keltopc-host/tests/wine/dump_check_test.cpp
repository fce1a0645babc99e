// Checks the H.264 stream that the Windows stage's screen test dumped under Wine while the test
// window covered the screen: decoded here by Debian's OpenH264, one access unit per frame the
// stream sent, each one picture of the size `fit_size` gives for the screen, and the last picture
// showing the window's pattern.
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../target/pattern.hpp"
#include "keltopc_host/logic/video.hpp"

namespace {

namespace tw = keltopc_host::test_window;
namespace video = keltopc_host::logic::video;
using support::Bytes;

// Per channel, after the limited-range conversion both ways and the encoder's loss on flat cells.
constexpr int kColourTolerance = 16;

// The stream's access units: each starts with its parameter sets or with its first slice, and
// one picture has one slice here.
std::vector<Bytes> access_units_of(const Bytes& stream) {
  std::vector<Bytes> units;
  bool has_slice = false;
  for (const auto unit : video::split_nals(stream)) {
    if (unit.empty()) {
      continue;
    }
    const auto type = video::nal_type(unit);
    const bool slice = type == 1 || type == video::kNalIdr;
    if (units.empty() || (type == video::kNalSps && has_slice) || (slice && has_slice)) {
      units.emplace_back();
      has_slice = false;
    }
    has_slice |= slice;
    Bytes& current = units.back();
    current.insert(current.end(), {0, 0, 0, 1});
    current.insert(current.end(), unit.begin(), unit.end());
  }
  return units;
}

struct Picture {
  int width = 0;
  int height = 0;
  Bytes y, u, v;  // I420 planes, tightly packed
};

// BT.601 limited range back to RGB, rounded and clamped.
tw::Rgb rgb_at(const Picture& p, int x, int y) {
  const double luma = 1.164 * (p.y[static_cast<std::size_t>(y * p.width + x)] - 16);
  const std::size_t c = static_cast<std::size_t>((y / 2) * (p.width / 2) + x / 2);
  const double cb = p.u[c] - 128.0;
  const double cr = p.v[c] - 128.0;
  const auto channel = [](double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
  };
  return {channel(luma + 1.596 * cr), channel(luma - 0.391 * cb - 0.813 * cr),
          channel(luma + 2.018 * cb)};
}

TEST(WineDump, OnePictureAFrameAtTheFittedSizeShowingTheTestWindow) {
  const std::filesystem::path dump = KELTO_WINE_DUMP;
  if (!std::filesystem::exists(dump)) {
    GTEST_SKIP() << "no stream from the Windows stage at " << dump;
  }
  // "screen-width screen-height limit frames", written by the Windows test after the stream.
  std::ifstream facts(std::filesystem::path(dump).replace_extension(".txt"));
  std::uint32_t screen_width = 0;
  std::uint32_t screen_height = 0;
  std::uint32_t limit = 0;
  std::size_t frames = 0;
  ASSERT_TRUE(facts >> screen_width >> screen_height >> limit >> frames)
      << "the Windows test left no facts beside " << dump;
  const auto size = video::fit_size(screen_width, screen_height, limit);

  std::ifstream file(dump, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto units = access_units_of(stream);
  ASSERT_EQ(units.size(), frames);
  ASSERT_GE(frames, 10U);

  ISVCDecoder* decoder = nullptr;
  ASSERT_EQ(WelsCreateDecoder(&decoder), 0);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  ASSERT_EQ(decoder->Initialize(&param), 0);
  Picture last;
  int pictures = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    const auto state = decoder->DecodeFrameNoDelay(units[i].data(), static_cast<int>(units[i].size()),
                                                   planes, &info);
    EXPECT_EQ(state, dsErrorFree) << "unit " << i;
    if (info.iBufferStatus != 1) {
      ADD_FAILURE() << "unit " << i << " gave no picture";
      continue;
    }
    ++pictures;
    const auto& buffer = info.UsrData.sSystemBuffer;
    EXPECT_EQ(static_cast<std::uint32_t>(buffer.iWidth), size.width) << "unit " << i;
    EXPECT_EQ(static_cast<std::uint32_t>(buffer.iHeight), size.height) << "unit " << i;
    last = {buffer.iWidth, buffer.iHeight, {}, {}, {}};
    for (int row = 0; row < buffer.iHeight; ++row) {
      const auto* y = planes[0] + static_cast<std::ptrdiff_t>(row) * buffer.iStride[0];
      last.y.insert(last.y.end(), y, y + buffer.iWidth);
      if (row % 2 == 0) {
        const auto offset = static_cast<std::ptrdiff_t>(row / 2) * buffer.iStride[1];
        last.u.insert(last.u.end(), planes[1] + offset, planes[1] + offset + buffer.iWidth / 2);
        last.v.insert(last.v.end(), planes[2] + offset, planes[2] + offset + buffer.iWidth / 2);
      }
    }
  }
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
  ASSERT_EQ(pictures, static_cast<int>(frames));

  // The middle of every cell of the window's grid, which covers the whole screen.
  for (int row = 0; row < tw::kCells; ++row) {
    for (int column = 0; column < tw::kCells; ++column) {
      const int x = (2 * column + 1) * last.width / (2 * tw::kCells);
      const int y = (2 * row + 1) * last.height / (2 * tw::kCells);
      const tw::Rgb want = tw::cell_colour(column, row);
      const tw::Rgb got = rgb_at(last, x, y);
      EXPECT_LE(std::abs(got.r - want.r), kColourTolerance) << "cell " << column << "," << row;
      EXPECT_LE(std::abs(got.g - want.g), kColourTolerance) << "cell " << column << "," << row;
      EXPECT_LE(std::abs(got.b - want.b), kColourTolerance) << "cell " << column << "," << row;
    }
  }
}

}  // namespace
