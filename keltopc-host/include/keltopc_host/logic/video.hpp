// Picture and bitstream functions of the screen stream: the encoded picture size, nearest-
// neighbour scaling of captured BGRA frames, BGRA to NV12 in integer arithmetic (BT.601,
// limited range) and the cutting of an Annex-B stream into NAL units. Pure functions, safe from
// any thread; the `_into` forms reuse the caller's buffer so a stream allocates once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/bytes.hpp"

namespace keltopc_host::logic::video {

// One captured picture: rows from top to bottom, 4 bytes per pixel in the order blue, green,
// red, fourth byte; `stride` bytes per row.
struct CapturedFrame {
  support::Bytes bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;

  bool operator==(const CapturedFrame&) const = default;
};

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const PictureSize&) const = default;
};

// NAL unit types the stream looks at.
inline constexpr std::uint8_t kNalIdr = 5;
inline constexpr std::uint8_t kNalSps = 7;
inline constexpr std::uint8_t kNalPps = 8;

// The encoded picture size for a source of w x h under the long-side limit: even sides (at
// least 2), the aspect ratio kept, 0 x 0 for an empty source.
[[nodiscard]] PictureSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t limit);

// The frame sampled to width x height, packed BGRA. A frame whose bytes do not cover its rows
// gives an all-zero picture, as an empty one does.
[[nodiscard]] support::Bytes scale_bgra(const CapturedFrame& frame, std::uint32_t width,
                                        std::uint32_t height);
void scale_bgra_into(const CapturedFrame& frame, std::uint32_t width, std::uint32_t height,
                     support::Bytes& out);

// The NV12 picture (W x H luma bytes, then W x H / 2 bytes of interleaved Cb, Cr) of a packed
// BGRA picture of width x height. Sides are even for every picture that `fit_size` gives; with
// an odd side the last column or row has luma only. A picture shorter than width x height x 4
// bytes gives an all-zero result.
[[nodiscard]] support::Bytes bgra_to_nv12(support::ByteView bgra, std::uint32_t width,
                                          std::uint32_t height);
void bgra_to_nv12_into(support::ByteView bgra, std::uint32_t width, std::uint32_t height,
                       support::Bytes& out);

// The NAL units of an Annex-B byte stream in order, start codes excluded, as views into `data`.
// Units may be empty (two start codes in a row); bytes before the first start code are skipped.
[[nodiscard]] std::vector<support::ByteView> split_nals(support::ByteView data);

// The type of a non-empty NAL unit.
[[nodiscard]] inline std::uint8_t nal_type(support::ByteView unit) { return unit[0] & 0x1F; }

}  // namespace keltopc_host::logic::video
