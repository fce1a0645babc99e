/*
 * Checks the frame codec in both directions: a five-byte header of version, domain, opcode and a
 * two-byte big-endian payload length, then the payload. Decoding tests feed raw bytes and compare
 * the exact error, or encode a frame first and decode the result. Encoding tests probe the payload
 * limit from both sides and compare small frames byte for byte. No test depends on another.
 */
#include "sarvin_wire/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_testing.hpp"

namespace sarvin_wire {
namespace {

using testing_codec::bytes;
using testing_codec::concat;
using testing_codec::framed;
using testing_codec::must_decode;
using testing_codec::must_encode;
using testing_codec::truncated;
using testing_codec::unsupported;

// The error carries the full payload length first and the limit second.
CodecError too_large(std::size_t length) {
  return CodecError{CodecError::PayloadTooLarge{length, 65507}};
}

// The expected errors fix the order of the checks: version, missing header bytes, payload limit,
// missing payload bytes, then domain and opcode. A lone 0 is therefore a version error rather than
// a short header, and 65535 bytes announced in domain 9 are too large rather than unsupported. The
// truncated helper takes the bytes needed and the bytes left, so half a length gives (2, 1).
TEST(FrameDecode, HeaderFailuresInOrder) {
  struct Case {
    std::string name;
    support::Bytes input;
    CodecError error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, truncated(1, 0)},
      {"version 2", bytes({2, 0, 6, 0, 0}), CodecError{CodecError::UnsupportedVersion{2}}},
      {"version 0 alone", bytes({0}), CodecError{CodecError::UnsupportedVersion{0}}},
      {"version only", bytes({1}), truncated(1, 0)},
      {"no opcode", bytes({1, 0}), truncated(1, 0)},
      {"no length", bytes({1, 0, 6}), truncated(2, 0)},
      {"half a length", bytes({1, 0, 6, 0}), truncated(2, 1)},
      {"65508 announced, nothing follows", bytes({1, 0, 6, 0xFF, 0xE4}), too_large(65508)},
      {"65535 announced in an unknown domain", bytes({1, 9, 0, 0xFF, 0xFF}), too_large(65535)},
      {"10 announced, 4 follow", bytes({1, 0, 3, 0, 10, 1, 2, 3, 4}), truncated(10, 4)},
      {"unknown domain checked after the length", bytes({1, 4, 9, 0, 5, 1}), truncated(5, 1)},
      {"domain 4", bytes({1, 4, 9, 0, 0}), unsupported(4, 9)},
      {"domain 255", bytes({1, 255, 0, 0, 1, 0}), unsupported(255, 0)},
      {"action opcode 8", bytes({1, 2, 8, 0, 0}), unsupported(2, 8)},
      {"control opcode 50", bytes({1, 0, 50, 0, 0}), unsupported(0, 50)},
      {"video shorter than its fixed fields", bytes({1, 3, 0, 0, 3, 0, 0, 0}), truncated(4, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = frame::decode(c.input);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), c.error);
  }
}

TEST(FrameDecode, EmptyControlFrame) {
  EXPECT_EQ(must_decode(bytes({1, 0, 6, 0, 0})), Frame{ControlFrame{control::StopVideo{}}});
}

TEST(FrameDecode, BytesAfterThePayloadAreIgnored) {
  const Frame ping = ControlFrame{control::Ping{.value = 42}};
  const support::Bytes wire = must_encode(ping);
  // The extra bytes look like a second frame announcing 4 payload bytes; decoding stops at the
  // first frame's announced length and neither reads nor rejects them.
  EXPECT_EQ(must_decode(concat(wire, bytes({1, 0, 4, 0, 4, 9, 9, 9, 9}))), ping);
  EXPECT_EQ(must_decode(concat(wire, bytes({0xFF}))), ping);
}

TEST(FrameDecode, DecodedFrameOwnsItsBytes) {
  const Frame original =
      ActionFrame{.id = support::Uuid{{1, 2, 3}}, .action = action::Launch{.target = "x"}};
  support::Bytes wire = must_encode(original);
  auto text_frame = frame::decode(wire);
  const VideoChunk chunk{.frame_id = 1,
                         .index = 0,
                         .count = 1,
                         .keyframe = false,
                         .width = 2,
                         .height = 2,
                         .data = bytes({5, 6, 7})};
  support::Bytes video_wire = must_encode(Frame{chunk});
  auto video_frame = frame::decode(video_wire);
  // The buffers are overwritten after decoding but before comparing, so a text or data field that
  // still pointed into them would read zeros and fail.
  std::fill(wire.begin(), wire.end(), 0);
  std::fill(video_wire.begin(), video_wire.end(), 0);
  ASSERT_TRUE(text_frame.has_value());
  ASSERT_TRUE(video_frame.has_value());
  EXPECT_EQ(*text_frame, original);
  EXPECT_EQ(*video_frame, Frame{chunk});
}

// A control kind whose only field is a text: its payload is the text plus a 2-byte prefix.
Frame memory_of(std::size_t text_length) {
  return ControlFrame{control::Memory{.json = std::string(text_length, 'j')}};
}

TEST(FrameEncode, PayloadCap) {
  // 65505 characters plus the 2-byte prefix make 65507, the largest payload accepted, written as
  // 0xFF 0xE3 in the length bytes at offsets 3 and 4.
  auto largest = frame::encode(memory_of(65505));
  ASSERT_TRUE(largest.has_value()) << largest.error().message();
  EXPECT_EQ(largest->size(), 5u + 65507u);
  EXPECT_EQ((*largest)[3], 0xFF);
  EXPECT_EQ((*largest)[4], 0xE3);
  EXPECT_EQ(must_decode(*largest), memory_of(65505));

  auto over = frame::encode(memory_of(65506));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), too_large(65508));

  // 65536 is one more than a two-byte prefix can express.
  auto field = frame::encode(memory_of(65536));
  ASSERT_FALSE(field.has_value());
  EXPECT_EQ(field.error(), CodecError{CodecError::FieldTooLong{65536}})
      << "the field limit is reported before the payload cap";

  const Frame big_video = VideoChunk{.frame_id = 0,
                                     .index = 0,
                                     .count = 1,
                                     .keyframe = false,
                                     .width = 0,
                                     .height = 0,
                                     .data = support::Bytes(70000, 1)};
  // The reported 70013 is the 70000 data bytes plus 13 bytes of fixed video fields.
  auto video = frame::encode(big_video);
  ASSERT_FALSE(video.has_value());
  EXPECT_EQ(video.error(), too_large(70013));
}

TEST(FrameEncode, HeaderFields) {
  const Frame input = InputFrame{input::PointerAt{.x = 1, .y = 2}};
  EXPECT_EQ(must_encode(input), framed(1, 9, bytes({0, 1, 0, 2})));
  // A kind without fields still gets the whole header, with a length of zero.
  const Frame get_status = ControlFrame{control::GetStatus{}};
  EXPECT_EQ(must_encode(get_status), bytes({1, 0, 37, 0, 0}));
}

}  // namespace
}  // namespace sarvin_wire
