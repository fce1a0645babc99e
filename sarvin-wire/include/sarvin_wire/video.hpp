// Video frames: one chunk of an encoded H.264 access unit each, the stream parameters that
// control frames carry, and the split of an encoded frame into chunks. A decoded chunk owns
// its bytes; everything here is a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sarvin_wire/binary.hpp"
#include "sarvin_wire/error.hpp"
#include "support/bytes.hpp"

namespace sarvin_wire {

struct VideoChunk {
  std::uint32_t frame_id = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  bool keyframe = false;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  support::Bytes data;

  bool operator==(const VideoChunk&) const = default;
};

// The 13-byte stream request record; zero means "not given" for the limits, the display and
// the bit rate.
struct StreamParams {
  std::uint16_t max_width = 0;
  std::uint16_t max_height = 0;
  std::uint8_t fps = 0;
  std::uint32_t display = 0;
  std::uint32_t bitrate_kbps = 0;

  bool operator==(const StreamParams&) const = default;
};

namespace video {

inline constexpr std::size_t kStreamParamsSize = 13;
// The bytes of a chunk's payload in front of its data.
inline constexpr std::size_t kChunkHeaderSize = 13;

[[nodiscard]] CodecResult<StreamParams> read_stream_params(binary::Reader& reader);
void write_stream_params(const StreamParams& params, binary::Writer& writer);

// Reads a video payload; every byte after the fixed fields is the chunk's data.
[[nodiscard]] CodecResult<VideoChunk> read_chunk(binary::Reader& reader);
void write_chunk(const VideoChunk& chunk, binary::Writer& writer);
// The fixed fields alone, kChunkHeaderSize bytes: what write_chunk puts before the data.
void write_chunk_header(const VideoChunk& chunk, binary::Writer& writer);

// Index and count are 16-bit on the wire: a frame has at most this many chunks.
inline constexpr std::size_t kMaxChunks = 65535;

// Splits one encoded frame into chunks of at most `max_chunk` data bytes (0 counts as 1), in
// index order; an empty frame gives one empty chunk. PayloadTooLarge (the frame's length and
// the most kMaxChunks chunks can carry) when it would take more than kMaxChunks chunks.
[[nodiscard]] CodecResult<std::vector<VideoChunk>> chunk(std::uint32_t frame_id,
                                                         support::ByteView data, bool keyframe,
                                                         std::uint16_t width, std::uint16_t height,
                                                         std::size_t max_chunk);

}  // namespace video
}  // namespace sarvin_wire
