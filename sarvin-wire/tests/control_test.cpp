/*
 * Pins the payload layout of control frames, the frames of domain 0, for each opcode. The helpers
 * wrap a payload in a frame header, run it through the general frame decoder or encoder, and
 * return the control frame, the error or the bare payload. A table with one value of every kind
 * drives the round trip, and further tests feed hand-written bytes. Decoding is forgiving in
 * chosen places: optional trailing groups, out-of-range codes and surplus bytes are accepted. A
 * group that has begun must be complete, and the encoder writes most groups in full.
 */
#include "sarvin_wire/control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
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
using testing_codec::no_case;
using testing_codec::text;
using testing_codec::truncated;
using testing_codec::unsupported;

// 13 bytes in field order: width 0x0500 is 1280, height 0x02D0 is 720, fps 0x1E is 30, then a
// four-byte display of 1 and a four-byte bitrate, 0x0FA0 being 4000.
const support::Bytes kParamsWire =
    bytes({0x05, 0x00, 0x02, 0xD0, 0x1E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xA0});
const StreamParams kParams{
    .max_width = 1280, .max_height = 720, .fps = 30, .display = 1, .bitrate_kbps = 4000};

// For payloads that must decode. A failure is recorded and a default frame returned, so the
// caller's comparison still runs.
ControlFrame decode_control_frame(int opcode, const support::Bytes& payload) {
  Frame frame = must_decode(framed(0, opcode, payload));
  auto* control = std::get_if<ControlFrame>(&frame);
  EXPECT_NE(control, nullptr);
  return control ? *control : ControlFrame{};
}

// For payloads that must be refused; returns the error so a test can compare its exact contents. A
// frame that decodes after all fails the test and gives a default error.
CodecError control_error(int opcode, const support::Bytes& payload) {
  auto frame = frame::decode(framed(0, opcode, payload));
  EXPECT_FALSE(frame.has_value());
  return frame ? CodecError{} : frame.error();
}

// The payload a control frame encodes to, header checked and stripped.
support::Bytes payload_of(const ControlFrame& frame) {
  // Goes through the whole frame encoder, then cuts off the header so tests can state the payload
  // alone.
  support::Bytes wire = must_encode(Frame{frame});
  EXPECT_GE(wire.size(), frame::kHeaderSize);
  EXPECT_EQ(wire[2], static_cast<std::uint8_t>(frame.opcode()));
  return support::Bytes(wire.begin() + frame::kHeaderSize, wire.end());
}

// One value of every kind, with every field away from its default where the wire allows.
std::vector<ControlFrame> one_of_each_kind() {
  using namespace control;
  // A new kind needs an entry here, or the count in the round-trip test fails. Values must be ones
  // the decoder keeps: Error code 9 and TaskEvent kind 5 survive, while 10 and 6 would come back
  // as 0 and 1 and break the round trip.
  return {
      Hello{.name = "Desk",
            .app_version = "1.2.3",
            .caps = 0x80000101,
            .byte_a = 3,
            .byte_b = 4,
            .os = 2},
      ActionResult{.status = 7},
      Error{.code = 9, .message = "nope"},
      Ping{.value = 42},
      Pong{.value = 0xFFFFFFFF},
      StartVideo{.rate = 30, .params = kParams},
      StopVideo{},
      RunTask{.prompt = "tidy up", .flag = true, .workspace = "home", .level = 2},
      TaskEvent{.kind = 5, .text = "done"},
      StopTasks{},
      AnswerTask{.answer = "yes", .card_id = "c1", .remember = true},
      SetProvider{.provider = "claude", .model = "m"},
      GetProviders{},
      Providers{.active = "grok", .json = "[]"},
      GetMemory{},
      Memory{.json = "{}"},
      Forget{.text = "k"},
      GetHistory{},
      History{.json = "[1]"},
      GetSchedules{},
      Schedules{.json = "[2]"},
      UpsertSchedule{.json = "{\"a\":1}"},
      RemoveSchedule{.text = "s1"},
      Remember{.key = "k", .value = "v"},
      GetWorkspaces{},
      Workspaces{.json = "[3]"},
      GetBriefings{},
      Briefings{.json = "[4]"},
      GetSnapshot{},
      Snapshot{.json = "[5]"},
      GetFollowups{},
      Followups{.json = "[6]"},
      UpsertFollowup{.id = "f1", .text = "call back", .done = true},
      RemoveFollowup{.text = "f1"},
      GetPolicy{},
      Policy{.json = "{\"p\":0}"},
      UpdatePolicy{.json = "{\"p\":1}"},
      GetStatus{},
      Status{.json = "{\"s\":1}"},
      RequestKeyframe{},
      UpdateStream{.params = kParams, .rate = 60},
      GetDisplays{},
      Displays{.json = "[7]"},
      GetApps{},
      Apps{.json = "[8]"},
      GetWindows{.app_id = "com.example.app"},
      Windows{.json = "[9]"},
      GetThumbnail{.kind = ThumbnailKind::Window, .id = "1234"},
      Thumbnail{.kind = ThumbnailKind::Window, .id = "1234", .image = bytes({0x89, 'P', 0})},
      ClipboardData{.kind = ClipboardKind::Text, .sequence = 77, .data = bytes({'h', 'i'})},
      GetPeers{},
      Peers{.json = "[10]"},
      RemovePeer{.peer_id = std::string(64, 'a')},
      AgentText65{.text = "sixty-five"},
      HostText66{.text = "sixty-six"},
      AgentValue67{.value = 67},
      AgentValueText68{.value = 68, .text = "t"},
      AgentPair69{.first = 1, .second = 0x01020304},
      AgentValue70{.value = 70},
  };
}

TEST(ControlFrame, EveryKindSurvivesARoundTrip) {
  std::set<int> opcodes;
  for (const ControlFrame& original : one_of_each_kind()) {
    const int opcode = static_cast<int>(original.opcode());
    SCOPED_TRACE(opcode);
    // A set, so two entries with the same opcode count once and cannot hide a kind that is
    // missing.
    opcodes.insert(opcode);
    EXPECT_EQ(original.opcode(), static_cast<ControlOpcode>(opcode));
    const support::Bytes wire = must_encode(Frame{original});
    ASSERT_GE(wire.size(), 5u);
    EXPECT_EQ(wire[1], 0);
    EXPECT_EQ(wire[2], opcode);
    EXPECT_EQ(must_decode(wire), Frame{original});
  }
  EXPECT_EQ(opcodes.size(), std::variant_size_v<control::Kinds>) << "a kind is missing";
}

TEST(ControlOpcode, FromU8KnowsExactlyTheKinds) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // 50 opcodes from 0, three from 51 and six from 65, 59 in all. The gaps at 50 and 54 to 64
    // must stay unknown.
    const bool known = b <= 49 || (b >= 51 && b <= 53) || (b >= 65 && b <= 70);
    const auto opcode = control_opcode::from_u8(static_cast<std::uint8_t>(b));
    ASSERT_EQ(opcode.has_value(), known);
    if (known) {
      EXPECT_EQ(static_cast<int>(*opcode), b);
    } else {
      // The payload is empty, so the refusal comes from the opcode alone and names both domain and
      // opcode.
      EXPECT_EQ(control_error(b, {}), unsupported(0, b));
    }
  }
}

TEST(ControlFrame, PingAndPongOnTheWire) {
  // Version 1, domain 0, opcode 3, payload length 4, then the value 0x2A, which is 42.
  const auto ping = bytes({0x01, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A});
  EXPECT_EQ(must_decode(ping), Frame{ControlFrame{control::Ping{.value = 42}}});
  EXPECT_EQ(must_encode(Frame{ControlFrame{control::Pong{.value = 42}}}),
            bytes({0x01, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A}));
}

TEST(ControlFrame, HelloTrailingGroup) {
  // The part of Hello that must be present: two texts and the four caps bytes, here 256. The three
  // single bytes after it form the optional group.
  const auto head = join(text("Phone"), text("2.0"), bytes({0, 0, 1, 0}));

  // With the group absent, byte_a and byte_b become 1 and os becomes 0, so a missing group is not
  // the same as three zero bytes.
  auto short_hello = decode_control_frame(0, head);
  const ControlFrame expected = control::Hello{
      .name = "Phone", .app_version = "2.0", .caps = 256, .byte_a = 1, .byte_b = 1, .os = 0};
  EXPECT_EQ(short_hello, expected);

  EXPECT_EQ(control_error(0, join(head, bytes({1}))), truncated(1, 0))
      << "once the group begins, every byte of it is required";

  // Explicit zeros are kept: byte_a reads 0 here, not the 1 it gets when the group is missing.
  auto ios = decode_control_frame(0, join(head, bytes({0, 0, 4})));
  EXPECT_EQ(std::get<control::Hello>(ios).os, 4);
  EXPECT_EQ(std::get<control::Hello>(ios).byte_a, 0);

  // 7 is the highest os value kept; 8 and above fall back to 0 instead of failing the frame.
  for (int os : {8, 9, 255}) {
    auto unknown_os = decode_control_frame(0, join(head, bytes({1, 1, os})));
    EXPECT_EQ(std::get<control::Hello>(unknown_os).os, 0) << os;
  }
  auto browser = decode_control_frame(0, join(head, bytes({1, 1, 7})));
  EXPECT_EQ(std::get<control::Hello>(browser).os, 7);

  EXPECT_EQ(payload_of(short_hello), join(head, bytes({1, 1, 0})))
      << "the encoder always writes the group";
}

TEST(ControlFrame, StartVideoParametersAreOptional) {
  const ControlFrame bare = control::StartVideo{.rate = 30, .params = std::nullopt};
  const ControlFrame with_params = control::StartVideo{.rate = 30, .params = kParams};
  EXPECT_EQ(decode_control_frame(5, bytes({30})), bare);
  // Of the five bytes after the rate, width and height take two each and fps one. The display then
  // needs 4 bytes and finds none, so a partial group is an error, not an absent one.
  EXPECT_EQ(control_error(5, bytes({30, 1, 2, 3, 4, 5})), truncated(4, 0));
  EXPECT_EQ(decode_control_frame(5, join(bytes({30}), kParamsWire)), with_params);

  // Unlike Hello, an absent group stays absent on encoding.
  EXPECT_EQ(payload_of(bare), bytes({30}));
  EXPECT_EQ(payload_of(with_params), join(bytes({30}), kParamsWire));
}

TEST(ControlFrame, UpdateStreamNeedsBothFields) {
  const ControlFrame expected = control::UpdateStream{.params = kParams, .rate = 24};
  EXPECT_EQ(decode_control_frame(40, join(kParamsWire, bytes({24}))), expected);
  // The parameters come first here, so what is missing at the end is the single rate byte.
  EXPECT_EQ(control_error(40, kParamsWire), truncated(1, 0));
}

TEST(ControlFrame, RunTaskSecondGroup) {
  // The first group alone: the prompt and its flag byte.
  const auto head = join(text("go"), bytes({1}));
  const auto two_fields = decode_control_frame(7, head);
  const ControlFrame expected =
      control::RunTask{.prompt = "go", .flag = true, .workspace = "", .level = 0};
  EXPECT_EQ(two_fields, expected);
  EXPECT_EQ(payload_of(two_fields), join(head, text(""), bytes({0})))
      << "re-encoding writes all four fields";

  // The workspace text begins the second group, which makes the level byte after it compulsory.
  EXPECT_EQ(control_error(7, join(head, text("ws"))), truncated(1, 0));
  // A level of 3 is out of range and reads as 0; 2, below, is the highest one shown to be kept.
  EXPECT_EQ(
      std::get<control::RunTask>(decode_control_frame(7, join(head, text("ws"), bytes({3})))).level,
      0);
  EXPECT_EQ(
      std::get<control::RunTask>(decode_control_frame(7, join(head, text("ws"), bytes({2})))).level,
      2);
}

TEST(ControlFrame, FullGroupsCanPushARelayedFrameOverTheCap) {
  // A two-field RunTask at the cap decodes, but written out with its second group it no longer
  // fits in one frame; the encoder refuses it rather than sending a truncated frame.
  const auto at_cap = join(text(std::string(65504, 'p')), bytes({0}));
  // Two prefix bytes, 65504 of text and one flag byte. Encoding adds an empty workspace, two bytes
  // of prefix, and one level byte, which gives the 65510 in the error below.
  ASSERT_EQ(at_cap.size(), 65507u);
  const ControlFrame decoded = decode_control_frame(7, at_cap);
  auto wire = frame::encode(Frame{decoded});
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error(), (CodecError{CodecError::PayloadTooLarge{65510, 65507}}));
}

TEST(ControlFrame, AnswerTaskSecondGroup) {
  const ControlFrame answer_only =
      control::AnswerTask{.answer = "yes", .card_id = "", .remember = false};
  EXPECT_EQ(decode_control_frame(10, text("yes")), answer_only);
  // A card id without the flag byte behind it is a group cut short.
  EXPECT_EQ(control_error(10, join(text("yes"), text("card"))), truncated(1, 0));
  EXPECT_EQ(payload_of(answer_only), join(text("yes"), text(""), bytes({0})));
}

TEST(ControlFrame, LenientValues) {
  struct Case {
    std::string name;
    int opcode;
    support::Bytes payload;
    ControlFrame expected;
  };
  // Error codes above 9 fall to 0 and task event kinds above 5 to 1. Each limit is tested on both
  // sides, so moving it by one breaks a row.
  const std::vector<Case> cases = {
      {"error code above 9", 2, join(bytes({12}), text("m")),
       control::Error{.code = 0, .message = "m"}},
      {"error code 10", 2, join(bytes({10}), text("m")), control::Error{.code = 0, .message = "m"}},
      {"error code 9 kept", 2, join(bytes({9}), text("m")),
       control::Error{.code = 9, .message = "m"}},
      {"task event kind 200", 8, join(bytes({200}), text("t")),
       control::TaskEvent{.kind = 1, .text = "t"}},
      {"task event kind 6", 8, join(bytes({6}), text("t")),
       control::TaskEvent{.kind = 1, .text = "t"}},
      {"task event kind 5 kept", 8, join(bytes({5}), text("t")),
       control::TaskEvent{.kind = 5, .text = "t"}},
      {"any non-zero flag is true", 32, join(text("i"), text("t"), bytes({0x80})),
       control::UpsertFollowup{.id = "i", .text = "t", .done = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_control_frame(c.opcode, c.payload), c.expected);
  }
  const ControlFrame done = control::UpsertFollowup{.id = "i", .text = "t", .done = true};
  // A true flag is written as 1, so a frame that arrived with 0x80 does not come back byte for
  // byte.
  EXPECT_EQ(payload_of(done), join(text("i"), text("t"), bytes({1})));
}

TEST(ControlFrame, StrictValues) {
  // Kinds backed by an enum are refused when unknown, unlike the numeric codes in the lenient
  // cases, which are replaced.
  EXPECT_EQ(control_error(47, join(bytes({2}), text("x"))), no_case("ThumbnailKind", 2));
  EXPECT_EQ(control_error(47, bytes({2})), no_case("ThumbnailKind", 2))
      << "the kind byte is judged before the text is read";
  EXPECT_EQ(control_error(48, join(bytes({7}), text("x"), text(""))), no_case("ThumbnailKind", 7));
  // The kind byte is followed by a four-byte sequence number and then the data; ClipboardKind
  // refuses 1.
  EXPECT_EQ(control_error(49, join(bytes({1, 0, 0, 0, 1}), text("x"))),
            no_case("ClipboardKind", 1));
}

TEST(ControlFrame, MalformedFields) {
  // The code byte is there, but the message lacks its two-byte length prefix.
  EXPECT_EQ(control_error(2, bytes({4})), truncated(2, 0));
  EXPECT_EQ(control_error(3, bytes({0, 0, 1})), truncated(4, 3));
  // 0xFF cannot occur in valid UTF-8. The bad text is the second one, so the first was read
  // without trouble.
  EXPECT_EQ(control_error(0, join(text("Phone"), bytes({0, 1, 0xFF}))),
            CodecError{CodecError::InvalidUtf8{}});
  // Kind 0, sequence 1 and a data length of 9, with a single byte behind it.
  EXPECT_EQ(control_error(49, bytes({0, 0, 0, 0, 1, 0, 9, 'x'})), truncated(9, 1));
}

TEST(ControlFrame, StrayBytesAfterTheLastFieldAreIgnored) {
  // StopVideo has no fields, so the entire payload is surplus; below, Ping stops after its four
  // bytes and 0xEE is dropped.
  EXPECT_EQ(decode_control_frame(6, bytes({1, 2, 3})), ControlFrame{control::StopVideo{}});
  EXPECT_EQ(decode_control_frame(3, bytes({0, 0, 0, 1, 0xEE})),
            ControlFrame{control::Ping{.value = 1}});
}

}  // namespace
}  // namespace sarvin_wire
