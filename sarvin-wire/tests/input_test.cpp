/*
 * Checks the payloads of input frames (domain 1) and action frames (domain 2). Sample lists with
 * one value of each kind go through encoding and decoding, while tables of raw payloads cover
 * field layout, optional trailing bytes and refusals. The raw payloads get a header from a shared
 * helper and pass through the whole frame decoder, except in the last test, which calls the action
 * decoder directly. Action payloads begin with a 16-byte id, followed by the fields of the action.
 */
#include "sarvin_wire/input.hpp"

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

// The bytes all differ, so a reordered or shifted id would not compare equal.
const support::Uuid kId{{0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF}};
const support::Bytes kIdWire(kId.bytes.begin(), kId.bytes.end());

CodecResult<Frame> decode(int domain, int opcode, const support::Bytes& payload) {
  return frame::decode(framed(domain, opcode, payload));
}

// Uses EXPECT_GE because the ASSERT macros return without a value and so cannot be used in a
// function that returns one.
support::Bytes payload_of(const Frame& frame) {
  support::Bytes wire = must_encode(frame);
  EXPECT_GE(wire.size(), frame::kHeaderSize);
  return support::Bytes(wire.begin() + frame::kHeaderSize, wire.end());
}

// A new alternative in InputFrame needs an entry here, or the count at the end of the round-trip
// test fails. The values include negative and extreme numbers, non-ASCII text and both zero and
// nonzero optional bytes.
std::vector<InputFrame> one_of_each_input() {
  using namespace input;
  return {
      PointerDelta{.dx = -300, .dy = 32767},
      ButtonDown{.button = MouseButton::Right, .aux = 4},
      ButtonUp{.button = MouseButton::Middle, .aux = 0},
      Click{.button = MouseButton::Left, .count = 2},
      Scroll{.dx = -1, .dy = -32768, .phase = 6},
      KeyDown{.key = 0x7E, .modifiers = 0xFF},
      KeyUp{.key = 0xFFFF, .modifiers = modifier::kCommand},
      Text{.text = "héllo ✓"},
      Modifiers{.modifiers = modifier::kShift | modifier::kOption},
      PointerAt{.x = 65535, .y = 0},
      HidKeyDown{.usage = 0xE3, .modifiers = modifier::kControl},
      HidKeyUp{.usage = 0x04, .modifiers = 0},
  };
}

// MediaKey and SystemControl are written with their namespaces because each name exists both as an
// action and as an enum in sarvin_wire, and the using directive would make the bare name
// ambiguous. As with the input list, a new alternative needs an entry here.
std::vector<TileAction> one_of_each_action() {
  using namespace action;
  return {
      Launch{.target = "https://example.invalid/x"},
      RunShortcut{.name = "Focus"},
      action::MediaKey{.key = sarvin_wire::MediaKey::Unassigned7},
      action::SystemControl{.control = sarvin_wire::SystemControl::ShowDesktop},
      FocusWindow{.app_id = "notepad.exe", .window = 0x00010203},
      HideApp{.app_id = "a"},
      QuitApp{.app_id = "b"},
      CloseWindow{.window = 0xFFFFFFFF},
  };
}

TEST(InputFrame, EveryKindSurvivesARoundTrip) {
  std::set<std::size_t> kinds;
  for (const InputFrame& original : one_of_each_input()) {
    SCOPED_TRACE(original.index());
    kinds.insert(original.index());
    const support::Bytes wire = must_encode(Frame{original});
    ASSERT_GE(wire.size(), 5u);
    EXPECT_EQ(wire[1], 1);
    // The opcode is the position of the alternative in the variant, so reordering or inserting
    // alternatives changes the wire format.
    EXPECT_EQ(wire[2], original.index());
    EXPECT_EQ(must_decode(wire), Frame{original});
  }
  // A set ignores repeats, so this size matches only when each alternative appeared at least once.
  EXPECT_EQ(kinds.size(), std::variant_size_v<InputFrame>);
}

TEST(ActionFrame, EveryKindSurvivesARoundTrip) {
  std::set<std::size_t> kinds;
  for (const TileAction& action : one_of_each_action()) {
    SCOPED_TRACE(action.index());
    kinds.insert(action.index());
    const Frame original = ActionFrame{.id = kId, .action = action};
    const support::Bytes wire = must_encode(original);
    ASSERT_GE(wire.size(), frame::kHeaderSize + kIdWire.size());
    // The id sits directly after the header, ahead of the fields that depend on the opcode.
    const auto id_at = wire.begin() + frame::kHeaderSize;
    EXPECT_EQ(wire[1], 2);
    EXPECT_EQ(wire[2], action.index());
    EXPECT_EQ(support::Bytes(id_at, id_at + kIdWire.size()), kIdWire);
    EXPECT_EQ(must_decode(wire), original);
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<TileAction>);
}

// Numbers are big-endian and signed ones use two's complement: -2 becomes FF FE and 258, which is
// 0x0102, becomes 01 02.
TEST(InputFrame, FieldsOnTheWire) {
  EXPECT_EQ(payload_of(InputFrame{input::PointerDelta{.dx = -2, .dy = 258}}),
            bytes({0xFF, 0xFE, 0x01, 0x02}));
  EXPECT_EQ(payload_of(InputFrame{input::KeyDown{.key = 0x0102, .modifiers = 9}}),
            bytes({0x01, 0x02, 9}));
  EXPECT_EQ(payload_of(InputFrame{input::Click{.button = MouseButton::Right, .count = 0}}),
            bytes({1, 0}))
      << "count is always written";
}

// The aux byte of a button and the phase byte of a scroll may be missing and then read as 0. The
// encoder leaves them out when they are 0, so re-encoding can be shorter than the input: 1, 0
// comes back as just 1. Phases 7 and 9 are turned into 0 instead of being refused, whereas 6
// survives in the round-trip test.
TEST(InputFrame, OptionalTrailingBytes) {
  struct Case {
    std::string name;
    int opcode;
    support::Bytes payload;
    InputFrame expected;
    support::Bytes reencoded;
  };
  const std::vector<Case> cases = {
      {"button down without aux", 1, bytes({0}),
       input::ButtonDown{.button = MouseButton::Left, .aux = 0}, bytes({0})},
      {"button up with aux", 2, bytes({2, 7}),
       input::ButtonUp{.button = MouseButton::Middle, .aux = 7}, bytes({2, 7})},
      {"explicit zero aux is dropped", 1, bytes({1, 0}),
       input::ButtonDown{.button = MouseButton::Right, .aux = 0}, bytes({1})},
      {"scroll without phase", 4, bytes({0, 1, 0xFF, 0xFF}),
       input::Scroll{.dx = 1, .dy = -1, .phase = 0}, bytes({0, 1, 0xFF, 0xFF})},
      {"scroll with phase", 4, bytes({0, 1, 0, 2, 4}), input::Scroll{.dx = 1, .dy = 2, .phase = 4},
       bytes({0, 1, 0, 2, 4})},
      {"scroll phase 9 reads as 0", 4, bytes({0, 0, 0, 0, 9}),
       input::Scroll{.dx = 0, .dy = 0, .phase = 0}, bytes({0, 0, 0, 0})},
      {"scroll phase 7 reads as 0", 4, bytes({0, 0, 0, 0, 7}),
       input::Scroll{.dx = 0, .dy = 0, .phase = 0}, bytes({0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decode(1, c.opcode, c.payload);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    EXPECT_EQ(*frame, Frame{c.expected});
    EXPECT_EQ(payload_of(*frame), c.reencoded);
  }
}

// Fields are checked in wire order, so the first bad one decides the error: click 3 without a
// count reports the unknown button, not the missing byte. In the text case the prefix of 2 matches
// the bytes that follow, so the length is fine and the refusal comes from ED A0, which begins a
// surrogate and is not valid UTF-8. Opcode 12 is one past the last input kind.
TEST(InputFrame, Refusals) {
  struct Case {
    std::string name;
    int opcode;
    support::Bytes payload;
    CodecError error;
  };
  const std::vector<Case> cases = {
      {"click without count", 3, bytes({0}), truncated(1, 0)},
      {"button up 3", 2, bytes({3}), no_case("MouseButton", 3)},
      {"button down 255 with aux", 1, bytes({255, 1}), no_case("MouseButton", 255)},
      {"click 3 without count", 3, bytes({3}), no_case("MouseButton", 3)},
      {"button without a byte", 1, {}, truncated(1, 0)},
      {"key down without modifiers", 5, bytes({0, 4}), truncated(1, 0)},
      {"hid key up without modifiers", 11, bytes({0, 4}), truncated(1, 0)},
      {"scroll without dy", 4, bytes({0, 1, 0}), truncated(2, 1)},
      {"pointer at without y", 9, bytes({0, 1}), truncated(2, 0)},
      {"text not utf-8", 7, bytes({0, 2, 0xED, 0xA0}), CodecError{CodecError::InvalidUtf8{}}},
      {"opcode 12", 12, {}, unsupported(1, 12)},
      {"opcode 255", 255, bytes({1, 2, 3}), unsupported(1, 255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decode(1, c.opcode, c.payload);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), c.error);
  }
}

// The payload is the 16-byte id, the text with its length prefix, then the window as four
// big-endian bytes.
TEST(ActionFrame, FieldsOnTheWire) {
  const Frame focus =
      ActionFrame{.id = kId, .action = action::FocusWindow{.app_id = "ab", .window = 0x01020304}};
  EXPECT_EQ(payload_of(focus), join(kIdWire, text("ab"), bytes({1, 2, 3, 4})));
}

// An unknown opcode is refused before the payload is read, so opcode 8 with nothing behind it is
// unsupported rather than 16 bytes short. After a complete id, the counts in truncated refer to
// the field being read: two of four handle bytes give (4, 2).
TEST(ActionFrame, Refusals) {
  struct Case {
    std::string name;
    int opcode;
    support::Bytes payload;
    CodecError error;
  };
  const std::vector<Case> cases = {
      {"media key 8", 2, join(kIdWire, bytes({8})), no_case("MediaKey", 8)},
      {"system control 5", 3, join(kIdWire, bytes({5})), no_case("SystemControl", 5)},
      {"opcode 8 before the id is read", 8, {}, unsupported(2, 8)},
      {"short id", 0, bytes({1, 2, 3}), truncated(16, 3)},
      {"close window without handle", 7, join(kIdWire, bytes({0, 0})), truncated(4, 2)},
      {"focus window without handle", 4, join(kIdWire, text("app")), truncated(4, 0)},
      {"launch without text", 0, kIdWire, truncated(2, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decode(2, c.opcode, c.payload);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), c.error);
  }
}

// 7 and 4 are the highest values accepted for these two enums; the refusal table above tries 8 and
// 5, one past each.
TEST(ActionFrame, EdgeValuesAreAccepted) {
  auto media = decode(2, 2, join(kIdWire, bytes({7})));
  ASSERT_TRUE(media.has_value());
  const Frame expected_media =
      ActionFrame{.id = kId, .action = action::MediaKey{.key = MediaKey::Unassigned7}};
  EXPECT_EQ(*media, expected_media);

  auto control = decode(2, 3, join(kIdWire, bytes({4})));
  ASSERT_TRUE(control.has_value());
  const Frame expected_control = ActionFrame{
      .id = kId, .action = action::SystemControl{.control = SystemControl::ShowDesktop}};
  EXPECT_EQ(*control, expected_control);
}

// Calling decode_action directly shows that it checks the opcode itself and does not rely on
// frame::decode having done so. The reader is empty, so the error must come from the opcode alone.
TEST(ActionFrame, DecoderRefusesOpcodesPastTheLastKindOnItsOwn) {
  const support::Bytes empty;
  binary::Reader r(empty);
  auto action = frame::decode_action(9, r);
  ASSERT_FALSE(action.has_value());
  EXPECT_EQ(action.error(), unsupported(2, 9));
}

}  // namespace
}  // namespace sarvin_wire
