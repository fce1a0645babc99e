/*
 * Tests the plain value types of the platform layer: error kinds and their codes, the JSON of the
 * records, the limits of a stream request and the choice of frame for a push. Larger tests are
 * tables of cases walked by one loop, so a new rule usually needs just another row. The record
 * tests compare exact text, which fixes key order, number format and left-out keys as well as
 * values. The tests share no state and can run in any order.
 */
#include "keltopc_host_core/platform.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace {

using namespace keltopc_host_core::platform;
using sarvin_wire::ControlFrame;
using sarvin_wire::caps::Capabilities;

// Fills the whole id with one byte, so two ids are equal exactly when their fill bytes are.
PeerId peer_of(std::uint8_t fill) {
  PeerId::Bytes bytes{};
  bytes.fill(fill);
  return PeerId(bytes);
}

TEST(HostError, DisplaysItsMessageAloneWithTheCodeOfItsKind) {
  struct Case {
    HostError error;
    std::uint8_t code;
  };
  // Not-found and failed errors share code 6, so the code alone cannot tell these two kinds apart.
  const Case cases[] = {
      {{HostError::Reserved, "reserved"}, 7},
      {HostError::unsupported("this host has no app switcher"), 9},
      {HostError::not_found("no display with id 4"), 6},
      {HostError::failed("peers.dat: Permission denied"), 6},
  };
  for (const auto& c : cases) {
    // The text is the bare message: neither the kind nor the code may be added to it.
    EXPECT_EQ(c.error.text(), c.error.message);
    EXPECT_EQ(c.error.error_code(), c.code) << c.error.message;
  }
  // Checked on the kind itself, because the codes in the table would not notice if not_found and
  // failed were swapped.
  EXPECT_EQ(HostError::unsupported("x").kind, HostError::Unsupported);
  EXPECT_EQ(HostError::not_found("x").kind, HostError::NotFound);
  EXPECT_EQ(HostError::failed("x").kind, HostError::Failed);
}

TEST(RecordJson, DisplayKeysInOrderAndScaleAsWritten) {
  // The quotes in the name need escaping, and the negative x is a display left of the origin. The
  // scale is the delicate value: 1.1F widened to double would print as 1.100000023841858, but the
  // reply has to say 1.1.
  DisplayInfo display{.id = 3,
                      .name = "DELL \"U2720Q\"",
                      .primary = false,
                      .x = -2560,
                      .y = 0,
                      .width = 2560,
                      .height = 1440,
                      .scale = 1.1F,
                      .streaming = true};
  EXPECT_EQ(support::to_compact(to_json(display)),
            R"({"id":3,"name":"DELL \"U2720Q\"","primary":false,"x":-2560,"y":0,)"
            R"("width":2560,"height":1440,"scale":1.1,"streaming":true})");
  // A whole number keeps its fraction and is written as 1.0, not 1.
  display.scale = 1.0F;
  EXPECT_EQ(to_json(display)["scale"].dump(), "1.0");
  display.scale = 1.25F;
  EXPECT_EQ(to_json(display)["scale"].dump(), "1.25");
}

// JSON has no way to write NaN or an infinity, so the key stays and its value becomes null.
TEST(RecordJson, NonFiniteScaleIsNull) {
  for (const float scale :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity()}) {
    DisplayInfo display;
    display.scale = scale;
    EXPECT_TRUE(to_json(display)["scale"].is_null()) << scale;
  }
}

TEST(RecordJson, WindowsAndApps) {
  // The id is written as a decimal number: 0x00120A4E is 1179648 + 2638 = 1182286. The backslashes
  // of the path must come out doubled.
  const WindowInfo window{.id = 0x00120A4E,
                          .app_id = "C:\\Windows\\notepad.exe",
                          .title = "notes.txt",
                          .minimized = true,
                          .active = false,
                          .display = 2};
  EXPECT_EQ(support::to_compact(to_json(window)),
            R"({"id":1182286,"appId":"C:\\Windows\\notepad.exe","title":"notes.txt",)"
            R"("minimized":true,"active":false,"display":2})");
  const AppInfo app{.id = "notepad",
                    .name = "Notepad",
                    .pid = 4242,
                    .active = true,
                    .hidden = false,
                    .windows = 2};
  EXPECT_EQ(support::to_compact(to_json(app)),
            R"({"id":"notepad","name":"Notepad","pid":4242,"active":true,"hidden":false,)"
            R"("windows":2})");
}

TEST(RecordJson, OptionalKeysAreLeftOutAndTheSidIsNeverWritten) {
  struct Case {
    // An ordered value keeps the order in which to_json inserted the keys. Copying it into a plain
    // nlohmann::json would sort them and hide a change of order.
    nlohmann::ordered_json value;
    std::string expected;
  };
  // An empty hint or reason drops its key instead of writing null. The session row sets a sid that
  // must not show up in the expected text, and the last row relies on the defaults of AgentStatus:
  // false flags and an empty queue.
  const Case cases[] = {
      {to_json(PermissionStatus{.id = "capture", .state = PermissionState::Granted, .hint = {}}),
       R"({"id":"capture","state":"granted"})"},
      {to_json(PermissionStatus{
           .id = "input", .state = PermissionState::Unavailable, .hint = "run elevated"}),
       R"({"id":"input","state":"unavailable","hint":"run elevated"})"},
      {to_json(PermissionStatus{.id = "a", .state = PermissionState::Missing, .hint = {}}),
       R"({"id":"a","state":"missing"})"},
      {to_json(PermissionStatus{.id = "a", .state = PermissionState::Revoked, .hint = {}}),
       R"({"id":"a","state":"revoked"})"},
      {to_json(ConsoleSession{
           .user = "alice", .sid = "S-1-5-21-1-2-3-1001", .signed_in = true, .locked = true}),
       R"({"signedIn":true,"locked":true,"user":"alice"})"},
      {to_json(AgentStatus{.available = true,
                           .running = false,
                           .queued = 3,
                           .paused = false,
                           .provider = "anthropic",
                           .reason = {}}),
       R"({"available":true,"running":false,"queued":3,"paused":false,"provider":"anthropic"})"},
      {to_json(AgentStatus{.provider = "openai", .reason = "no API key"}),
       R"({"available":false,"running":false,"queued":0,"paused":false,"provider":"openai",)"
       R"("reason":"no API key"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::to_compact(c.value), c.expected);
  }
}

TEST(StreamRequest, LimitsFallBackToDefaults) {
  struct Case {
    std::uint16_t max_width, max_height;
    std::uint8_t fps;
    std::uint32_t long_side;
    std::uint8_t frames;
  };
  // The long side is the larger of the two limits, so 720 x 1280 gives 1280, but a zero in either
  // one discards both: 1280 x 0 gives 1600, not 1280. For the rate, 0 means 30 and values above 60
  // are cut to 60, while 1 stays 1.
  const Case cases[] = {
      {0, 0, 0, 1600, 30},     {1280, 720, 15, 1280, 15}, {720, 1280, 60, 1280, 60},
      {1280, 0, 61, 1600, 60}, {0, 900, 255, 1600, 60},   {3840, 3840, 1, 3840, 1},
  };
  for (const auto& c : cases) {
    const StreamRequest request{.max_width = c.max_width, .max_height = c.max_height, .fps = c.fps};
    EXPECT_EQ(request.long_side(), c.long_side) << c.max_width << "x" << c.max_height;
    // A uint8_t would be streamed as a character, so the braces turn it into a readable number.
    EXPECT_EQ(request.frames_per_second(), c.frames) << int{c.fps};
  }
}

TEST(AgentPush, ReachesOnlyTargetedSessionsWithTheBit) {
  const PeerId alice = peer_of(0xA1);
  const PeerId bob = peer_of(0xB0);
  // The two frames differ just in their value, which is what lets the comparison tell the frame
  // from its fallback.
  const ControlFrame frame = sarvin_wire::control::Ping{.value = 1};
  const ControlFrame fallback = sarvin_wire::control::Ping{.value = 2};
  // The same bit number as the 4 in the caps column below; the two have to change together.
  const Capabilities with_bit = Capabilities::with({4});
  const Capabilities without_bit;

  struct Case {
    AgentPush::Target target;
    std::optional<std::uint8_t> caps;
    bool has_fallback;
    PeerId peer;
    std::uint64_t serial;
    Capabilities announced;
    // Null means that the session gets nothing at all. Otherwise this points at the local frame
    // whose contents are expected.
    const ControlFrame* expected;
  };
  // The target is decided first and the bit second. A session outside the target gets nothing even
  // if it announced the bit, and Session{7} goes by the serial, whichever peer holds it.
  const Case cases[] = {
      // No bit: every targeted session gets the frame.
      {AgentPush::All{}, std::nullopt, false, alice, 1, without_bit, &frame},
      {AgentPush::Peer{alice}, std::nullopt, false, alice, 1, without_bit, &frame},
      {AgentPush::Peer{alice}, std::nullopt, false, bob, 2, with_bit, nullptr},
      {AgentPush::Session{7}, std::nullopt, false, bob, 7, without_bit, &frame},
      {AgentPush::Session{7}, std::nullopt, false, bob, 8, with_bit, nullptr},
      // A bit and no fallback: only peers that announced it.
      {AgentPush::All{}, 4, false, alice, 1, with_bit, &frame},
      {AgentPush::All{}, 4, false, bob, 2, without_bit, nullptr},
      // A bit and a fallback: the others get the fallback.
      {AgentPush::All{}, 4, true, bob, 2, without_bit, &fallback},
      {AgentPush::All{}, 4, true, alice, 1, with_bit, &frame},
      // The fallback never reaches a session that is not targeted.
      {AgentPush::Peer{alice}, 4, true, bob, 2, without_bit, nullptr},
  };
  for (const auto& c : cases) {
    const AgentPush push{.caps = c.caps,
                         .target = c.target,
                         .frame = frame,
                         .fallback = c.has_fallback ? std::optional(fallback) : std::nullopt};
    const ControlFrame* chosen = push.frame_for(c.peer, c.serial, c.announced);
    if (c.expected == nullptr) {
      EXPECT_EQ(chosen, nullptr);
    } else {
      // Stops the test here on null, since the next line dereferences the pointer. Contents are
      // compared, not addresses.
      ASSERT_NE(chosen, nullptr);
      EXPECT_EQ(*chosen, *c.expected);
    }
  }
}

}  // namespace
