// The OpenH264 driver against the real library: what it encodes is decoded again by the
// library's own decoder.
#include "keltopc_host/logic/openh264.hpp"

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "keltopc_host/logic/encode.hpp"
#include "keltopc_host/logic/video.hpp"

namespace keltopc_host::logic {
namespace {

using encode::EncodedOutput;
using encode::EncoderConfig;
using encode::HostError;
using support::Bytes;

struct Decoder {
  Decoder() {
    EXPECT_EQ(WelsCreateDecoder(&decoder), 0);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    EXPECT_EQ(decoder->Initialize(&param), 0);
  }
  ~Decoder() {
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
  }

  struct Picture {
    int width = 0;
    int height = 0;
    Bytes luma;
  };

  // The picture one access unit decodes to, if it completes one.
  std::optional<Picture> decode(const Bytes& unit) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    const DECODING_STATE state = decoder->DecodeFrameNoDelay(
        unit.data(), static_cast<int>(unit.size()), planes, &info);
    if (state != dsErrorFree || info.iBufferStatus != 1) {
      return std::nullopt;
    }
    Picture picture;
    picture.width = info.UsrData.sSystemBuffer.iWidth;
    picture.height = info.UsrData.sSystemBuffer.iHeight;
    const int stride = info.UsrData.sSystemBuffer.iStride[0];
    for (int y = 0; y < picture.height; ++y) {
      picture.luma.insert(picture.luma.end(), planes[0] + y * stride,
                          planes[0] + y * stride + picture.width);
    }
    return picture;
  }

  ISVCDecoder* decoder = nullptr;
};

// Coloured bars and a white square that moves by 8 pixels a frame.
Bytes pattern_nv12(std::uint32_t w, std::uint32_t h, int frame) {
  video::CapturedFrame bgra{Bytes(std::size_t{w} * h * 4), w, h, w * 4};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &bgra.bgra[(std::size_t{y} * w + x) * 4];
      const std::uint32_t bar = x * 4 / w;
      p[0] = bar == 0 || bar == 3 ? 200 : 30;
      p[1] = bar == 1 || bar == 3 ? 180 : 40;
      p[2] = bar == 2 ? 220 : 20;
      p[3] = 255;
      const auto left = static_cast<std::uint32_t>(frame * 8) % (w - 48);
      if (x >= left && x < left + 48 && y >= h / 3 && y < h / 3 + 48) {
        p[0] = p[1] = p[2] = 255;
      }
    }
  }
  return video::bgra_to_nv12(bgra.bgra, w, h);
}

class LinkedOpenH264 final : public encode::EncoderMakers {
 public:
  std::expected<std::unique_ptr<encode::RawEncoder>, HostError> media_foundation(
      const EncoderConfig&, bool) override {
    return std::unexpected(HostError::failed("no Media Foundation here"));
  }
  std::expected<std::unique_ptr<encode::RawEncoder>, HostError> openh264(
      const EncoderConfig& config) override {
    auto encoder = openh264::OpenH264Encoder::create(
        nullptr, {WelsCreateSVCEncoder, WelsDestroySVCEncoder}, config);
    if (!encoder) {
      return std::unexpected(encoder.error());
    }
    return std::unique_ptr<encode::RawEncoder>(std::move(*encoder));
  }
};

TEST(OpenH264, MovingPatternDecodesToTheSameSizeAndPicture) {
  constexpr std::uint32_t kWidth = 320;
  constexpr std::uint32_t kHeight = 180;
  LinkedOpenH264 makers;
  auto encoder = encode::Encoder::create(makers, {kWidth, kHeight, 30, 2'000'000});
  ASSERT_TRUE(encoder) << encoder.error().text();
  EXPECT_EQ(encoder->name(), "openh264");

  Decoder decoder;
  int decoded = 0;
  int keyframes = 0;
  for (int frame = 0; frame < 30; ++frame) {
    const Bytes nv12 = pattern_nv12(kWidth, kHeight, frame);
    const bool force = frame == 0 || frame == 17;
    auto outputs = encoder->encode(nv12, force);
    ASSERT_TRUE(outputs) << outputs.error().text();
    // One access unit per picture.
    ASSERT_LE(outputs->size(), 1U);
    if (outputs->empty()) {
      continue;
    }
    const EncodedOutput& out = outputs->front();
    if (force) {
      EXPECT_TRUE(out.keyframe) << "frame " << frame;
    }
    if (out.keyframe) {
      ++keyframes;
      // A key frame stands on its own: a fresh decoder shows it.
      Decoder fresh;
      EXPECT_TRUE(fresh.decode(out.data).has_value()) << "frame " << frame;
    }
    const auto picture = decoder.decode(out.data);
    ASSERT_TRUE(picture.has_value()) << "frame " << frame;
    ++decoded;
    ASSERT_EQ(picture->width, static_cast<int>(kWidth));
    ASSERT_EQ(picture->height, static_cast<int>(kHeight));
    std::uint64_t difference = 0;
    for (std::size_t i = 0; i < picture->luma.size(); ++i) {
      difference += static_cast<std::uint64_t>(std::abs(int{picture->luma[i]} - int{nv12[i]}));
    }
    EXPECT_LT(difference / picture->luma.size(), 6U) << "frame " << frame;
  }
  EXPECT_GE(decoded, 25);
  EXPECT_GE(keyframes, 2);
}

TEST(OpenH264, ForcedKeyFramesCarryTheirParameterSetsAndStampsAdvanceBy33) {
  auto encoder = openh264::OpenH264Encoder::create(
      nullptr, {WelsCreateSVCEncoder, WelsDestroySVCEncoder}, {64, 64, 60, 500'000});
  ASSERT_TRUE(encoder) << encoder.error().text();
  const Bytes nv12 = pattern_nv12(64, 64, 0);
  auto first = (*encoder)->encode(nv12, true);
  ASSERT_TRUE(first);
  // The library sends the parameter sets as a layer of their own ahead of the IDR slice.
  ASSERT_EQ(first->size(), 2U);
  std::vector<std::uint8_t> types;
  for (const auto& layer : *first) {
    for (const auto unit : video::split_nals(layer)) {
      types.push_back(video::nal_type(unit));
    }
  }
  EXPECT_EQ(types, (std::vector<std::uint8_t>{7, 8, 5}));
  EXPECT_EQ((*encoder)->next_timestamp(), 33U);
  ASSERT_TRUE((*encoder)->encode(nv12, false));
  EXPECT_EQ((*encoder)->next_timestamp(), 66U);
}

TEST(OpenH264, RefusedSettingsAndShortPictures) {
  auto bad = openh264::OpenH264Encoder::create(
      nullptr, {WelsCreateSVCEncoder, WelsDestroySVCEncoder}, {0, 0, 30, 1'000'000});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("ISVCEncoder::Initialize failed: rc="))
      << bad.error().text();

  auto no_encoder = openh264::OpenH264Encoder::create(
      nullptr, {[](ISVCEncoder**) { return 3; }, WelsDestroySVCEncoder}, {64, 64, 30, 1'000});
  ASSERT_FALSE(no_encoder);
  EXPECT_EQ(no_encoder.error().text(), "WelsCreateSVCEncoder failed: rc=3");

  auto encoder = openh264::OpenH264Encoder::create(
      nullptr, {WelsCreateSVCEncoder, WelsDestroySVCEncoder}, {64, 64, 30, 500'000});
  ASSERT_TRUE(encoder);
  EXPECT_FALSE((*encoder)->encode(Bytes(100), false));
}

}  // namespace
}  // namespace keltopc_host::logic
