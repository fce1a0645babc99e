/*
 * Checks the video codec at three levels: stream parameters read and written directly, video
 * chunks carried through the general frame encoder and decoder, and whole encoded pictures split
 * into chunks. Expected wire bytes are mostly spelled out by hand, so a mistake made identically
 * in encoding and decoding still shows up. The splitting tests feed in patterned data and join the
 * pieces again to prove that order and content survive.
 */
#include "sarvin_wire/video.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "codec_testing.hpp"
#include "sarvin_wire/frame.hpp"

namespace sarvin_wire {
namespace {

using testing_codec::bytes;
using testing_codec::framed;
using testing_codec::join;
using testing_codec::must_decode;
using testing_codec::must_encode;
using testing_codec::truncated;

support::Bytes counting(std::size_t n) {
  support::Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The `i / 251` term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte
    // 256 is 1792 + 1 = 1793, stored as 1. Data taken from the wrong offset is therefore likely to
    // fail a comparison.
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  return data;
}

TEST(StreamParams, WireForm) {
  // Big-endian: 0x0500 is 1280, 0x02D0 is 720, 0x1E is 30, then four bytes each for display and
  // bitrate (0x0FA0 is 4000), 13 bytes in all.
  const auto wire =
      bytes({0x05, 0x00, 0x02, 0xD0, 0x1E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xA0});
  binary::Reader r(wire);
  auto params = video::read_stream_params(r);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(
      *params,
      (StreamParams{
          .max_width = 1280, .max_height = 720, .fps = 30, .display = 1, .bitrate_kbps = 4000}));
  binary::Writer w;
  video::write_stream_params(*params, w);
  EXPECT_EQ(w.take(), wire);

  // Dropping the last byte leaves three of the bitrate's four, hence `truncated(4, 3)`.
  binary::Reader short_reader(support::ByteView(wire).first(12));
  auto refused = video::read_stream_params(short_reader);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), truncated(4, 3));
}

TEST(VideoChunk, RoundTripAndWireForm) {
  const VideoChunk chunk{.frame_id = 0x01020304,
                         .index = 1,
                         .count = 2,
                         .keyframe = true,
                         .width = 1920,
                         .height = 1080,
                         .data = bytes({0, 0, 0, 1, 0x65})};
  const support::Bytes wire = must_encode(Frame{chunk});
  // The data follows the height with no length of its own, so it runs to the end of the payload.
  EXPECT_EQ(
      wire,
      framed(3, 0, bytes({1, 2, 3, 4, 0, 1, 0, 2, 1, 0x07, 0x80, 0x04, 0x38, 0, 0, 0, 1, 0x65})));
  EXPECT_EQ(must_decode(wire), Frame{chunk});
}

TEST(VideoChunk, DecodingDetails) {
  // Flags 0xFE sets every bit except bit 0, so a decoder testing for nonzero would wrongly report
  // a keyframe; 0x03 below covers the opposite case.
  const auto fixed = bytes({0, 0, 0, 9, 0, 0, 0, 1, 0xFE, 0, 16, 0, 9});
  struct Case {
    std::string name;
    int opcode;
    support::Bytes payload;
    bool keyframe;
    std::size_t data_size;
  };
  const std::vector<Case> cases = {
      {"exactly the fixed fields", 0, fixed, false, 0},
      {"any opcode byte", 0xA7, join(fixed, bytes({1, 2})), false, 2},
      {"only bit 0 of the flags counts", 0,
       join(bytes({0, 0, 0, 9, 0, 0, 0, 1, 0x03}), bytes({0, 16, 0, 9})), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame = must_decode(framed(3, c.opcode, c.payload));
    auto* chunk = std::get_if<VideoChunk>(&frame);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->frame_id, 9u);
    EXPECT_EQ(chunk->width, 16);
    EXPECT_EQ(chunk->height, 9);
    EXPECT_EQ(chunk->keyframe, c.keyframe);
    EXPECT_EQ(chunk->data.size(), c.data_size);
  }

  auto short_chunk = frame::decode(framed(3, 0, support::Bytes(fixed.begin(), fixed.end() - 1)));
  ASSERT_FALSE(short_chunk.has_value());
  // One byte is left for the two-byte height.
  EXPECT_EQ(short_chunk.error(), truncated(2, 1));

  const VideoChunk any_chunk{};
  const support::Bytes wire = must_encode(Frame{any_chunk});
  // Decoding accepts any opcode, as the 0xA7 case shows, but encoding must stay fixed.
  EXPECT_EQ(wire[2], 0) << "video frames always go out with opcode 0";
}

TEST(VideoChunking, SplitsIntoBoundedChunksInOrder) {
  struct Case {
    std::size_t length;
    std::size_t max_chunk;
    std::vector<std::size_t> sizes;
  };
  // An exact multiple gets no empty trailing chunk, empty data still yields one empty chunk, and a
  // limit of 0 acts as 1.
  const std::vector<Case> cases = {
      {2 * 60000 + 1, 60000, {60000, 60000, 1}},
      {120000, 60000, {60000, 60000}},
      {0, 60000, {0}},
      {59999, 60000, {59999}},
      {3, 0, {1, 1, 1}},
      {0, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " by " + std::to_string(c.max_chunk));
    const support::Bytes data = counting(c.length);
    const auto chunked = video::chunk(77, data, true, 640, 480, c.max_chunk);
    ASSERT_TRUE(chunked.has_value());
    const auto& chunks = *chunked;
    // Must be fatal, since the loop indexes `c.sizes` by chunk number.
    ASSERT_EQ(chunks.size(), c.sizes.size());
    support::Bytes joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].frame_id, 77u);
      EXPECT_EQ(chunks[i].index, i);
      EXPECT_EQ(chunks[i].count, chunks.size());
      EXPECT_TRUE(chunks[i].keyframe);
      EXPECT_EQ(chunks[i].width, 640);
      EXPECT_EQ(chunks[i].height, 480);
      EXPECT_EQ(chunks[i].data.size(), c.sizes[i]);
      joined.insert(joined.end(), chunks[i].data.begin(), chunks[i].data.end());
    }
    EXPECT_EQ(joined, data);
  }
}

TEST(VideoChunking, FullChunksFitInOneFrame) {
  const auto chunks = video::chunk(1, counting(60000), false, 1, 1, 60000).value();
  ASSERT_EQ(chunks.size(), 1u);
  const support::Bytes wire = must_encode(Frame{chunks[0]});
  // Frame header, fixed chunk fields, then data.
  EXPECT_EQ(wire.size(), 5u + 13u + 60000u);
  EXPECT_EQ(must_decode(wire), Frame{chunks[0]});
}

// Index and count are 16-bit: a frame that would need more chunks is refused, not wrapped.
TEST(VideoChunking, MoreChunksThanTheWireCanNumberAreRefused) {
  // With one-byte chunks the length equals the chunk count: 65535 still fits, while 65536 would
  // wrap to 0 in 16 bits.
  const support::Bytes data(65536, 1);
  auto most = video::chunk(1, support::ByteView(data).first(65535), false, 1, 1, 1);
  ASSERT_TRUE(most.has_value());
  EXPECT_EQ(most->size(), 65535u);
  EXPECT_EQ(most->back().index, 65534);
  EXPECT_EQ(most->back().count, 65535);
  EXPECT_EQ(video::chunk(1, data, false, 1, 1, 1),
            std::unexpected(CodecError{CodecError::PayloadTooLarge{65536, 65535}}));
}

}  // namespace
}  // namespace sarvin_wire
