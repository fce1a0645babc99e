// The video stream of a session: start, update in place, key frames, stop, capture errors,
// the lane skipping to the next key frame under load, and the status push on desktop switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "keltopc_host_core/platform.hpp"
#include "session_test_util.hpp"
#include "support/json.hpp"

namespace {

using namespace session_test;
using keltopc_host_core::HostError;
using keltopc_host_core::platform::ScreenEvent;
using keltopc_host_core::platform::StreamRequest;
using sarvin_wire::StreamParams;
using sarvin_wire::VideoChunk;

ScreenEvent frame_of(std::size_t size, bool keyframe, std::uint8_t fill = 0x42) {
  return ScreenEvent::Frame{support::Bytes(size, fill), 1920, 1080, keyframe};
}

// The next video chunk, skipping control frames.
std::optional<VideoChunk> next_chunk(testing::HostFixture& host, testing::PhoneSession& phone) {
  for (;;) {
    auto received = host.run(phone.recv());
    if (!received || !*received) {
      return std::nullopt;
    }
    if (auto* chunk = std::get_if<VideoChunk>(&**received)) {
      return std::move(*chunk);
    }
  }
}

class SessionVideo : public ::testing::Test {
 protected:
  SessionVideo() : keys_(host_.pair_phone()) { host_.start(); }

  testing::HostFixture host_;
  testing::PhoneKeys keys_;
};

TEST_F(SessionVideo, StartsUpdatesInPlaceAndStops) {
  auto phone = greeted(host_, keys_);
  send_and_settle(host_, phone, ControlFrame(control::StartVideo{0, std::nullopt}));
  auto stream = host_.fake.screen->latest_stream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->request(), (StreamRequest{0, 0, 0, 0, 30}));

  // 120001 bytes travel as three chunks of frame 1.
  ASSERT_TRUE(stream->emit(frame_of(120001, true)));
  for (std::uint16_t index = 0; index < 3; ++index) {
    const auto chunk = next_chunk(host_, phone);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->frame_id, 1U);
    EXPECT_EQ(chunk->index, index);
    EXPECT_EQ(chunk->count, 3);
    EXPECT_TRUE(chunk->keyframe);
    EXPECT_EQ(chunk->data.size(), index < 2 ? 60000U : 1U);
  }

  const StreamParams params{1280, 720, 5, 0, 4000};
  send_and_settle(host_, phone, ControlFrame(control::UpdateStream{params, 200}));
  EXPECT_EQ(host_.fake.screen->streams().size(), 1U);
  EXPECT_EQ(stream->updates(), (std::vector<StreamRequest>{{0, 4000, 1280, 720, 60}}));
  EXPECT_EQ(stream->keyframe_requests(), 1U);

  // Frame ids keep counting across the update; an empty frame is one empty chunk.
  ASSERT_TRUE(stream->emit(frame_of(0, false)));
  const auto chunk = next_chunk(host_, phone);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->frame_id, 2U);
  EXPECT_EQ(chunk->count, 1);
  EXPECT_TRUE(chunk->data.empty());

  send_and_settle(host_, phone, ControlFrame(control::RequestKeyframe{}));
  EXPECT_EQ(stream->keyframe_requests(), 2U);

  const auto status = ask(host_, phone, ControlFrame(control::GetStatus{}));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(std::holds_alternative<control::Status>(*status));
  EXPECT_NE(std::get<control::Status>(*status).json.find(
                R"("streaming":{"active":true,"displayId":0,"encoder":"fake","fps":60,)"
                R"("height":1080,"width":1920})"),
            std::string::npos)
      << std::get<control::Status>(*status).json;

  send_and_settle(host_, phone, ControlFrame(control::StopVideo{}));
  EXPECT_TRUE(testing::HostFixture::eventually([&] { return stream->stopped(); }));
  EXPECT_FALSE(stream->emit(frame_of(10, true)));
}

TEST_F(SessionVideo, FrameRateComesFromTheFrameByte) {
  auto phone = greeted(host_, keys_);
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> rates = {
      {1, 1}, {60, 60}, {61, 60}, {200, 60}};
  for (const auto& [rate, fps] : rates) {
    const StreamParams params{800, 600, 99, 0, 0};
    send_and_settle(host_, phone, ControlFrame(control::StartVideo{rate, params}));
    ASSERT_NE(host_.fake.screen->latest_stream(), nullptr);
    EXPECT_EQ(host_.fake.screen->latest_stream()->request().fps, fps) << int{rate};
  }
}

TEST_F(SessionVideo, FailedUpdateStartsAFreshStream) {
  auto phone = greeted(host_, keys_);
  send_and_settle(host_, phone, ControlFrame(control::StartVideo{30, std::nullopt}));
  auto first = host_.fake.screen->latest_stream();
  ASSERT_NE(first, nullptr);
  first->fail_updates(HostError::failed("the capture thread has already exited"));

  send_and_settle(host_, phone,
                  ControlFrame(control::UpdateStream{StreamParams{640, 480, 0, 0, 0}, 15}));
  ASSERT_EQ(host_.fake.screen->streams().size(), 2U);
  auto second = host_.fake.screen->latest_stream();
  EXPECT_EQ(second->request(), (StreamRequest{0, 0, 640, 480, 15}));
  EXPECT_TRUE(testing::HostFixture::eventually([&] { return first->stopped(); }));
  EXPECT_FALSE(second->stopped());

  // The new stream's frames count from 1 again.
  ASSERT_TRUE(second->emit(frame_of(5, true)));
  const auto chunk = next_chunk(host_, phone);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->frame_id, 1U);
}

TEST_F(SessionVideo, FailedStartIsReportedWithItsOwnCodes) {
  auto phone = greeted(host_, keys_);
  struct Case {
    HostError error;
    std::uint8_t code;
  };
  const std::vector<Case> cases = {
      {HostError{HostError::Reserved, "r"}, 7},
      {HostError::unsupported("no capture here"), 6},  // 9 elsewhere, 6 for a capture
      {HostError::not_found("no display with id 4"), 6},
      {HostError::failed("failed to spawn capture thread: x"), 6},
  };
  for (const auto& c : cases) {
    host_.fake.screen->fail_start(c.error);
    const auto reply = ask(host_, phone, ControlFrame(control::StartVideo{0, std::nullopt}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply,
              ControlFrame(control::Error{c.code, "screen capture failed: " + c.error.message}));
  }
  EXPECT_TRUE(host_.fake.screen->streams().empty());
  const auto status = ask(host_, phone, ControlFrame(control::GetStatus{}));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(std::get<control::Status>(*status).json.find(R"("streaming":{"active":false})"),
            std::string::npos);
}

TEST_F(SessionVideo, CaptureErrorStopsTheStream) {
  auto phone = greeted(host_, keys_);
  send_and_settle(host_, phone, ControlFrame(control::StartVideo{0, std::nullopt}));
  auto stream = host_.fake.screen->latest_stream();
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->emit(ScreenEvent::Error{"device lost \xff"}));
  const auto reply = next_control(host_, phone);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply,
            ControlFrame(control::Error{6, "screen capture failed: device lost \xef\xbf\xbd"}));
  EXPECT_TRUE(testing::HostFixture::eventually([&] { return stream->stopped(); }));
  // A new start after the error opens a new stream.
  send_and_settle(host_, phone, ControlFrame(control::StartVideo{0, std::nullopt}));
  EXPECT_EQ(host_.fake.screen->streams().size(), 2U);
}

// Stopping waits until the capture has been let go of: a device that starts and stops streams
// in a loop gets no answer until the capture it ended is gone, so captures cannot pile up.
TEST_F(SessionVideo, StopWaitsUntilTheCaptureIsReleased) {
  auto phone = greeted(host_, keys_);
  send_and_settle(host_, phone, ControlFrame(control::StartVideo{0, std::nullopt}));
  auto stream = host_.fake.screen->latest_stream();
  ASSERT_NE(stream, nullptr);
  auto& disposal = host_.fake.screen->disposal;
  disposal.hold();
  ASSERT_TRUE(phone.send(Frame(ControlFrame(control::StopVideo{}))));
  ASSERT_TRUE(phone.send(Frame(ControlFrame(control::Ping{1}))));
  ASSERT_TRUE(testing::HostFixture::eventually([&] { return disposal.waiting() == 1; }));
  // Nothing is answered while the capture is still being let go of.
  EXPECT_FALSE(host_.run(phone.recv(std::chrono::milliseconds(300))).has_value());
  disposal.release();
  EXPECT_EQ(next_control(host_, phone), ControlFrame(control::Pong{1}));
  EXPECT_TRUE(stream->stopped());
}

// Status pushes on a desktop switch go only to phones that announced bit 1. The capture error
// that follows is a fence: the pump handles events in order, so any status comes before it.
class SessionVideoSwitch : public SessionVideo,
                           public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(SessionVideoSwitch, PushesStatusOnlyWithBitOne) {
  const std::uint32_t caps = GetParam();
  auto phone = greeted(host_, keys_, caps);
  send_and_settle(host_, phone, ControlFrame(control::StartVideo{0, std::nullopt}));
  auto stream = host_.fake.screen->latest_stream();
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->emit(ScreenEvent::DesktopSwitched{true}));
  ASSERT_TRUE(stream->emit(ScreenEvent::Error{"fence"}));

  auto reply = next_control(host_, phone);
  ASSERT_TRUE(reply.has_value());
  if ((caps & 2U) != 0) {
    ASSERT_TRUE(std::holds_alternative<control::Status>(*reply));
    const auto status = support::parse_strict(std::get<control::Status>(*reply).json);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["streaming"]["active"], true);
    reply = next_control(host_, phone);
    ASSERT_TRUE(reply.has_value());
  }
  EXPECT_EQ(*reply, ControlFrame(control::Error{6, "screen capture failed: fence"}));
  EXPECT_GE(stream->keyframe_requests(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Caps, SessionVideoSwitch, ::testing::Values(0U, 2U, 0xFFFFFFFDU, 3U));

// A capture far faster than the link: the lane drops frames, asks for a key frame, and takes
// nothing but a key frame after a drop.
TEST_F(SessionVideo, LaneSkipsToTheNextKeyFrameUnderLoad) {
  auto phone = greeted(host_, keys_);
  send_and_settle(host_, phone, ControlFrame(control::StartVideo{0, std::nullopt}));
  auto stream = host_.fake.screen->latest_stream();
  ASSERT_NE(stream, nullptr);

  constexpr std::uint32_t kFrames = 80;
  ASSERT_TRUE(stream->emit(frame_of(300000, true)));
  for (std::uint32_t i = 2; i < kFrames; ++i) {
    ASSERT_TRUE(stream->emit(frame_of(300000, false)));
  }
  EXPECT_TRUE(testing::HostFixture::eventually([&] { return stream->keyframe_requests() > 0; }));
  ASSERT_TRUE(stream->emit(frame_of(1000, true)));  // frame kFrames

  std::vector<std::pair<std::uint32_t, bool>> frames;  // id and key-frame flag, in arrival order
  for (;;) {
    const auto chunk = next_chunk(host_, phone);
    ASSERT_TRUE(chunk.has_value()) << "the last key frame never arrived";
    if (chunk->index == 0) {
      frames.emplace_back(chunk->frame_id, chunk->keyframe);
    }
    if (chunk->frame_id == kFrames) {
      break;
    }
  }
  // On a slow machine even the first frame may be dropped before the lane sends anything, so
  // the stream's start counts as a gap too.
  EXPECT_LT(frames.size(), kFrames) << "nothing was dropped";
  std::uint32_t previous = 0;
  for (const auto& [id, keyframe] : frames) {
    EXPECT_GT(id, previous);
    if (id != previous + 1) {
      EXPECT_TRUE(keyframe) << "frame " << id << " follows a gap";
    }
    previous = id;
  }
}

}  // namespace
