/*
 * Reads and writes stream parameters and video chunks, and cuts an encoded frame into numbered
 * chunks. Readers and writers agree on field order and width by hand, so a change to one side
 * needs the same change in the other. The chunk header is written by its own function, which lets
 * a caller send the data from a separate buffer.
 */
#include "sarvin_wire/video.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include "fields.hpp"

namespace sarvin_wire::video {

CodecResult<StreamParams> read_stream_params(binary::Reader& reader) {
  StreamParams p;
  auto ok = fields::read_all(reader,
                             std::tie(p.max_width, p.max_height, p.fps, p.display, p.bitrate_kbps));
  if (!ok) {
    return std::unexpected(std::move(ok).error());
  }
  return p;
}

void write_stream_params(const StreamParams& params, binary::Writer& writer) {
  writer.u16(params.max_width);
  writer.u16(params.max_height);
  writer.u8(params.fps);
  writer.u32(params.display);
  writer.u32(params.bitrate_kbps);
}

CodecResult<VideoChunk> read_chunk(binary::Reader& reader) {
  VideoChunk c;
  std::uint8_t flags = 0;
  auto ok =
      fields::read_all(reader, std::tie(c.frame_id, c.index, c.count, flags, c.width, c.height));
  if (!ok) {
    return std::unexpected(std::move(ok).error());
  }
  // Only bit 0 counts; the other flag bits are ignored, so flags of 3 still read as a key frame.
  c.keyframe = (flags & 1) != 0;
  // The one copy a chunk costs: straight from the record into the chunk's own buffer.
  const auto data = reader.rest();
  c.data.assign(data.begin(), data.end());
  return c;
}

void write_chunk(const VideoChunk& chunk, binary::Writer& writer) {
  write_chunk_header(chunk, writer);
  writer.raw(chunk.data);
}

// The fields take 4 + 2 + 2 + 1 + 2 + 2 = 13 bytes, in the order read_chunk expects.
void write_chunk_header(const VideoChunk& chunk, binary::Writer& writer) {
  writer.u32(chunk.frame_id);
  writer.u16(chunk.index);
  writer.u16(chunk.count);
  writer.u8(chunk.keyframe ? 1 : 0);
  writer.u16(chunk.width);
  writer.u16(chunk.height);
}

CodecResult<std::vector<VideoChunk>> chunk(std::uint32_t frame_id, support::ByteView data,
                                           bool keyframe, std::uint16_t width,
                                           std::uint16_t height, std::size_t max_chunk) {
  // A limit of zero is taken as one byte, which keeps the division below defined.
  const std::size_t m = max_chunk == 0 ? 1 : max_chunk;
  const std::size_t length = data.size();
  // Rounds up without adding to length, which could overflow: 2500 bytes at 1000 each give 2 + 1 =
  // 3. Empty data gives 0, raised to 1, so it still yields one empty chunk.
  const std::size_t n = std::max<std::size_t>(1, length / m + (length % m != 0 ? 1 : 0));
  if (n > kMaxChunks) {
    // Index and count would wrap: the receiver could not put the frame together.
    const std::size_t cap = m <= SIZE_MAX / kMaxChunks ? m * kMaxChunks : SIZE_MAX;
    return std::unexpected(CodecError{CodecError::PayloadTooLarge{length, cap}});
  }
  std::vector<VideoChunk> chunks;
  chunks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // With 2500 bytes and m = 1000 the ranges are 0-1000, 1000-2000 and 2000-2500; the last is cut
    // at length.
    const std::size_t begin = std::min(length, i * m);
    const std::size_t end = std::min(length, begin + m);
    chunks.push_back(VideoChunk{
        .frame_id = frame_id,
        .index = static_cast<std::uint16_t>(i),
        .count = static_cast<std::uint16_t>(n),
        .keyframe = keyframe,
        .width = width,
        .height = height,
        .data = support::Bytes(data.begin() + begin, data.begin() + end),
    });
  }
  return chunks;
}

}  // namespace sarvin_wire::video
