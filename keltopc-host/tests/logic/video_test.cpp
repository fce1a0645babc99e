#include "keltopc_host/logic/video.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "keltopc_host/logic/windows_filter.hpp"

namespace keltopc_host::logic::video {
namespace {

using support::Bytes;

CapturedFrame random_frame(std::uint32_t width, std::uint32_t height, std::uint32_t padding,
                           std::mt19937& rng) {
  CapturedFrame frame{{}, width, height, width * 4 + padding};
  frame.bgra.resize(std::size_t{frame.stride} * height);
  std::uniform_int_distribution<int> byte(0, 255);
  std::ranges::generate(frame.bgra, [&] { return static_cast<std::uint8_t>(byte(rng)); });
  return frame;
}

// The conversion written out pixel by pixel, as the formulas read.
Bytes reference_nv12(const Bytes& bgra, std::uint32_t w, std::uint32_t h) {
  Bytes out(std::size_t{w} * h + std::size_t{w} * h / 2, 0);
  auto at = [&](std::uint32_t x, std::uint32_t y, int c) { return int{bgra[(y * w + x) * 4 + c]}; };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const int r = at(x, y, 2);
      const int g = at(x, y, 1);
      const int b = at(x, y, 0);
      out[y * w + x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  for (std::uint32_t j = 0; j < h / 2; ++j) {
    for (std::uint32_t i = 0; i < w / 2; ++i) {
      int sum[3] = {};
      for (int c = 0; c < 3; ++c) {
        sum[c] = (at(2 * i, 2 * j, c) + at(2 * i + 1, 2 * j, c) + at(2 * i, 2 * j + 1, c) +
                  at(2 * i + 1, 2 * j + 1, c)) >>
                 2;
      }
      const int b = sum[0];
      const int g = sum[1];
      const int r = sum[2];
      const std::size_t o = std::size_t{w} * h + std::size_t{j} * w + 2 * i;
      out[o] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      out[o + 1] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
  return out;
}

Bytes reference_scale(const CapturedFrame& f, std::uint32_t tw, std::uint32_t th) {
  Bytes out(std::size_t{tw} * th * 4, 0);
  for (std::uint32_t y = 0; y < th; ++y) {
    const auto sy = std::min<std::uint64_t>(f.height - 1, std::uint64_t{y} * f.height / th);
    for (std::uint32_t x = 0; x < tw; ++x) {
      const auto sx = std::min<std::uint64_t>(f.width - 1, std::uint64_t{x} * f.width / tw);
      std::copy_n(f.bgra.begin() + static_cast<std::ptrdiff_t>(sy * f.stride + sx * 4), 4,
                  out.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * tw + x) * 4));
    }
  }
  return out;
}

TEST(FitSize, KeepsTheAspectWithEvenSides) {
  struct Case {
    std::uint32_t w, h, limit;
    PictureSize want;
  };
  const Case cases[] = {
      {2560, 1440, 1600, {1600, 900}}, {1080, 1920, 1600, {900, 1600}},
      {3840, 2160, 2532, {2532, 1424}}, {1366, 768, 1600, {1366, 768}},
      {1367, 769, 1600, {1366, 768}}, {1, 1, 1600, {2, 2}},
      {0, 1080, 1600, {0, 0}},         {1920, 0, 1600, {0, 0}},
      {1920, 1080, 1920, {1920, 1080}}, {1920, 1080, 1, {2, 2}},
      {4'294'967'295, 3, 1600, {1600, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_size(c.w, c.h, c.limit), c.want) << c.w << "x" << c.h << " limit " << c.limit;
  }
}

TEST(Nv12, KnownColours) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, cb, cr;
  };
  const Case cases[] = {
      {255, 255, 255, 235, 128, 128},  // white
      {0, 0, 0, 16, 128, 128},         // black
      {0, 0, 255, 82, 90, 240},        // red
      {255, 0, 0, 41, 240, 110},       // blue
  };
  for (const auto& c : cases) {
    Bytes bgra;
    for (int i = 0; i < 4; ++i) {
      bgra.insert(bgra.end(), {c.b, c.g, c.r, 0xFF});
    }
    const Bytes nv12 = bgra_to_nv12(bgra, 2, 2);
    EXPECT_EQ(nv12, (Bytes{c.y, c.y, c.y, c.y, c.cb, c.cr}))
        << int{c.r} << "," << int{c.g} << "," << int{c.b};
  }
}

TEST(Nv12, ChromaAveragesTheBlockTruncating) {
  // Two black and two white pixels average to 127 in every component.
  const Bytes bgra = {0, 0, 0, 0, 255, 255, 255, 0, 255, 255, 255, 0, 0, 0, 0, 0};
  const Bytes nv12 = bgra_to_nv12(bgra, 2, 2);
  const int grey = 127;
  EXPECT_EQ(nv12[4], ((-38 * grey - 74 * grey + 112 * grey + 128) >> 8) + 128);
  EXPECT_EQ(nv12[5], ((112 * grey - 94 * grey - 18 * grey + 128) >> 8) + 128);
  EXPECT_EQ(nv12[0], 16);
  EXPECT_EQ(nv12[1], 235);
}

TEST(Nv12, EqualsTheFormulasOnRandomPictures) {
  std::mt19937 rng(7);
  const PictureSize sizes[] = {{2, 2}, {16, 8}, {34, 18}, {66, 2}, {1600, 900}, {130, 98}};
  for (const auto size : sizes) {
    const CapturedFrame frame = random_frame(size.width, size.height, 0, rng);
    EXPECT_EQ(bgra_to_nv12(frame.bgra, size.width, size.height),
              reference_nv12(frame.bgra, size.width, size.height))
        << size.width << "x" << size.height;
  }
}

TEST(Nv12, ReusedBufferAndShortInput) {
  std::mt19937 rng(3);
  Bytes out(5000, 0xEE);
  const CapturedFrame big = random_frame(40, 20, 0, rng);
  bgra_to_nv12_into(big.bgra, 40, 20, out);
  EXPECT_EQ(out, reference_nv12(big.bgra, 40, 20));
  const CapturedFrame small = random_frame(4, 2, 0, rng);
  bgra_to_nv12_into(small.bgra, 4, 2, out);
  EXPECT_EQ(out, reference_nv12(small.bgra, 4, 2));

  // Fewer bytes than the picture needs: nothing is read past them.
  bgra_to_nv12_into(support::ByteView(small.bgra).first(10), 4, 2, out);
  EXPECT_EQ(out, Bytes(12, 0));
  EXPECT_TRUE(bgra_to_nv12({}, 0, 0).empty());
}

TEST(Scale, EqualsNearestNeighbourOnRandomFrames) {
  std::mt19937 rng(11);
  struct Case {
    std::uint32_t w, h, padding, tw, th;
  };
  const Case cases[] = {
      {1367, 769, 0, 1366, 768}, {1920, 1080, 0, 1600, 900}, {64, 48, 12, 30, 22},
      {3, 3, 4, 8, 10},          {100, 1, 0, 2, 2},           {7, 5, 0, 7, 4},
  };
  for (const auto& c : cases) {
    const CapturedFrame frame = random_frame(c.w, c.h, c.padding, rng);
    EXPECT_EQ(scale_bgra(frame, c.tw, c.th), reference_scale(frame, c.tw, c.th))
        << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th;
  }
}

TEST(Scale, SameSizeCopiesEveryByteAndOddEdgesAreDropped) {
  std::mt19937 rng(5);
  const CapturedFrame frame = random_frame(6, 4, 0, rng);
  EXPECT_EQ(scale_bgra(frame, 6, 4), frame.bgra);  // fourth bytes included

  // 1367 x 769 sampled to 1366 x 768 never reads the last column or row.
  CapturedFrame odd = random_frame(1367, 769, 0, rng);
  const Bytes before = scale_bgra(odd, 1366, 768);
  for (std::uint32_t y = 0; y < 769; ++y) {
    std::fill_n(odd.bgra.begin() + (std::size_t{y} * 1367 + 1366) * 4, 4, 0xAB);
  }
  std::fill_n(odd.bgra.begin() + std::size_t{768} * 1367 * 4, 1367 * 4, 0xAB);
  EXPECT_EQ(scale_bgra(odd, 1366, 768), before);
}

TEST(Scale, EmptyOrShortFramesGiveZeros) {
  std::mt19937 rng(9);
  CapturedFrame frame = random_frame(8, 8, 0, rng);
  EXPECT_TRUE(scale_bgra(frame, 0, 4).empty());
  EXPECT_EQ(scale_bgra(CapturedFrame{}, 2, 2), Bytes(16, 0));
  frame.bgra.resize(frame.bgra.size() - 1);
  EXPECT_EQ(scale_bgra(frame, 4, 4), Bytes(64, 0));
  frame = random_frame(8, 8, 0, rng);
  frame.stride = 8;  // shorter than a row
  EXPECT_EQ(scale_bgra(frame, 4, 4), Bytes(64, 0));
}

std::vector<Bytes> units_of(const Bytes& data) {
  std::vector<Bytes> out;
  for (const auto unit : split_nals(data)) {
    out.emplace_back(unit.begin(), unit.end());
  }
  return out;
}

TEST(SplitNals, StartCodesOfThreeAndFourBytes) {
  struct Case {
    Bytes data;
    std::vector<Bytes> want;
  };
  const Case cases[] = {
      {{0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41, 0xBB}, {{0x65, 0xAA}, {0x41, 0xBB}}},
      {{0, 0, 0, 0, 1}, {{}}},
      {{0, 0}, {}},
      {{0x65, 0xAA, 0x12, 0x00, 0x02}, {}},
      {{0x65, 0xAA, 0, 0, 1}, {{}}},
      {{0x09, 0, 0, 1, 0x67, 1, 0, 0, 1}, {{0x67, 1}, {}}},
      {{0, 0, 0, 1}, {{}}},
      {{0, 0, 1, 0, 0, 1, 0x68}, {{}, {0x68}}},
      {{0, 0, 1, 0x65, 0, 0, 2, 0, 0, 3}, {{0x65, 0, 0, 2, 0, 0, 3}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(units_of(c.data), c.want) << ::testing::PrintToString(c.data);
  }
}

TEST(DisplayId, FnvOfTheDeviceNameNeverZero) {
  using windows_filter::display_id;
  EXPECT_EQ(display_id(""), 2166136261U);
  EXPECT_EQ(display_id("a"), 3826002220U);
  EXPECT_EQ(display_id(R"(\\.\DISPLAY1)"), 3229624234U);
  EXPECT_EQ(display_id(R"(\\.\DISPLAY1)"), display_id(R"(\\.\DISPLAY1)"));
  EXPECT_NE(display_id(R"(\\.\DISPLAY1)"), display_id(R"(\\.\display1)"));
  EXPECT_EQ(display_id("amgtda/"), 1U);  // its hash is 0
}

}  // namespace
}  // namespace keltopc_host::logic::video
