// Pictures of the host's H.264 stream as the tests see them: decoded by Debian's OpenH264 one
// access unit at a time, converted back to RGB, and compared with the test window's grid.
#pragma once

#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../target/pattern.hpp"
#include "support/bytes.hpp"

namespace keltopc_host::test_h264 {

namespace tw = keltopc_host::test_window;

// Per channel, after the limited-range conversion both ways and the encoder's loss on flat cells.
inline constexpr int kColourTolerance = 16;

struct Picture {
  int width = 0;
  int height = 0;
  support::Bytes y, u, v;  // I420 planes, tightly packed
};

// BT.601 limited range back to RGB, rounded and clamped.
inline tw::Rgb rgb_at(const Picture& p, int x, int y) {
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

// One decoder for one stream.
class Decoder {
 public:
  struct Result {
    DECODING_STATE state = dsErrorFree;
    std::optional<Picture> picture;  // when the unit completed one
  };

  Decoder() {
    if (WelsCreateDecoder(&decoder_) != 0 || decoder_ == nullptr) {
      decoder_ = nullptr;
      return;
    }
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (decoder_->Initialize(&param) != 0) {
      WelsDestroyDecoder(decoder_);
      decoder_ = nullptr;
    }
  }
  ~Decoder() {
    if (decoder_ != nullptr) {
      decoder_->Uninitialize();
      WelsDestroyDecoder(decoder_);
    }
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  [[nodiscard]] bool ready() const { return decoder_ != nullptr; }

  // Decodes one access unit (Annex B).
  [[nodiscard]] Result decode(support::ByteView unit) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    Result result;
    result.state = decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()),
                                                planes, &info);
    if (info.iBufferStatus != 1) {
      return result;
    }
    const auto& buffer = info.UsrData.sSystemBuffer;
    Picture picture{buffer.iWidth, buffer.iHeight, {}, {}, {}};
    for (int row = 0; row < buffer.iHeight; ++row) {
      const auto* y = planes[0] + static_cast<std::ptrdiff_t>(row) * buffer.iStride[0];
      picture.y.insert(picture.y.end(), y, y + buffer.iWidth);
      if (row % 2 == 0) {
        const auto offset = static_cast<std::ptrdiff_t>(row / 2) * buffer.iStride[1];
        picture.u.insert(picture.u.end(), planes[1] + offset,
                         planes[1] + offset + buffer.iWidth / 2);
        picture.v.insert(picture.v.end(), planes[2] + offset,
                         planes[2] + offset + buffer.iWidth / 2);
      }
    }
    result.picture = std::move(picture);
    return result;
  }

 private:
  ISVCDecoder* decoder_ = nullptr;
};

// One text for each cell of the test window's grid, which covers the whole screen, whose middle
// is further from the cell's colour than the tolerance allows; empty when the picture shows it.
inline std::vector<std::string> pattern_mismatches(const Picture& picture) {
  std::vector<std::string> faults;
  for (int row = 0; row < tw::kCells; ++row) {
    for (int column = 0; column < tw::kCells; ++column) {
      const int x = (2 * column + 1) * picture.width / (2 * tw::kCells);
      const int y = (2 * row + 1) * picture.height / (2 * tw::kCells);
      const tw::Rgb want = tw::cell_colour(column, row);
      const tw::Rgb got = rgb_at(picture, x, y);
      if (std::abs(got.r - want.r) > kColourTolerance ||
          std::abs(got.g - want.g) > kColourTolerance ||
          std::abs(got.b - want.b) > kColourTolerance) {
        faults.push_back("cell " + std::to_string(column) + "," + std::to_string(row) + ": rgb(" +
                         std::to_string(got.r) + "," + std::to_string(got.g) + "," +
                         std::to_string(got.b) + "), expected rgb(" + std::to_string(want.r) +
                         "," + std::to_string(want.g) + "," + std::to_string(want.b) + ")");
      }
    }
  }
  return faults;
}

}  // namespace keltopc_host::test_h264
