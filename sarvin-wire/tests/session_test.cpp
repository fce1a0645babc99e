#include "sarvin_wire/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sarvin_wire/channel.hpp"
#include "sarvin_wire/lan.hpp"
#include "sarvin_wire/respond.hpp"
#include "secure_testing.hpp"
#include "support/channel.hpp"
#include "testing/memory_transport.hpp"
#include "testing/phone.hpp"
#include "transport_testing.hpp"

namespace sarvin_wire {
namespace {

namespace asio = boost::asio;
using support::Bytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using transport_testing::matching_keys;
using transport_testing::Pool;

constexpr std::size_t kTwoMiB = 2 * 1024 * 1024;

VideoChunk chunk(std::uint32_t frame, std::uint16_t index, std::uint16_t count, bool key,
                 std::size_t size) {
  return VideoChunk{.frame_id = frame,
                    .index = index,
                    .count = count,
                    .keyframe = key && index == 0,
                    .width = 64,
                    .height = 48,
                    .data = Bytes(size, static_cast<std::uint8_t>(frame + index))};
}

// One frame of `count` chunks of `size` bytes each.
std::vector<VideoChunk> video_frame(std::uint32_t id, bool key, std::uint16_t count = 1,
                                    std::size_t size = 100) {
  std::vector<VideoChunk> chunks;
  for (std::uint16_t i = 0; i < count; ++i) {
    chunks.push_back(chunk(id, i, count, key, size));
  }
  return chunks;
}

Frame ping(std::uint32_t value) {
  return ControlFrame{control::Ping{.value = value}};
}

// ---------------------------------------------------------------------------------------------
// The video lane's policy

TEST(VideoLane, OverflowDropsEverythingUntilTheNextKeyFrame) {
  session::VideoLane lane;
  for (std::uint32_t id = 0; id < 4; ++id) {
    EXPECT_FALSE(lane.push(video_frame(id, false), 4, kTwoMiB));
  }
  EXPECT_EQ(lane.frame_count(), 4u);
  EXPECT_EQ(lane.bytes(), 400u);
  EXPECT_TRUE(lane.push(video_frame(4, false), 4, kTwoMiB));
  EXPECT_EQ(lane.frame_count(), 0u);
  EXPECT_EQ(lane.bytes(), 0u);
  EXPECT_TRUE(lane.need_keyframe());
  EXPECT_TRUE(lane.push(video_frame(5, false), 4, kTwoMiB));
  EXPECT_FALSE(lane.push(video_frame(6, true), 4, kTwoMiB));
  EXPECT_FALSE(lane.need_keyframe());
  EXPECT_EQ(lane.take()->frame_id, 6u);
}

TEST(VideoLane, ByteLimitAllowsExactlyMaxBytes) {
  session::VideoLane lane;
  EXPECT_FALSE(lane.push(video_frame(1, false, 1, kTwoMiB - 100), 4, kTwoMiB));
  EXPECT_FALSE(lane.push(video_frame(2, false, 1, 100), 4, kTwoMiB));
  EXPECT_EQ(lane.bytes(), kTwoMiB);
  EXPECT_TRUE(lane.push(video_frame(3, false, 1, 1), 4, kTwoMiB));
  EXPECT_TRUE(lane.need_keyframe());
}

TEST(VideoLane, KeyFrameIsAlwaysTakenWholeAndReplacesTheQueue) {
  session::VideoLane lane;
  EXPECT_FALSE(lane.push(video_frame(1, false), 4, kTwoMiB));
  EXPECT_FALSE(lane.push(video_frame(2, false), 4, kTwoMiB));
  EXPECT_FALSE(lane.push(video_frame(3, true, 3, 1024 * 1024), 4, kTwoMiB));
  EXPECT_EQ(lane.frame_count(), 1u);
  EXPECT_EQ(lane.bytes(), 3u * 1024 * 1024);
  for (std::uint16_t i = 0; i < 3; ++i) {
    auto taken = lane.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->frame_id, 3u);
    EXPECT_EQ(taken->index, i);
  }
  EXPECT_FALSE(lane.take());
  EXPECT_EQ(lane.bytes(), 0u);
}

TEST(VideoLane, ClearEndsTheWaitForAKeyFrame) {
  session::VideoLane lane;
  // The very first frame need not be a key frame.
  EXPECT_FALSE(lane.push(video_frame(1, false), 1, kTwoMiB));
  EXPECT_TRUE(lane.push(video_frame(2, false), 1, kTwoMiB));
  EXPECT_TRUE(lane.need_keyframe());
  lane.clear();
  EXPECT_FALSE(lane.need_keyframe());
  EXPECT_FALSE(lane.push(video_frame(3, false), 1, kTwoMiB));
}

TEST(VideoLane, FramesWithoutChunksAreQueuedAndSkipped) {
  session::VideoLane lane;
  EXPECT_FALSE(lane.push({}, 4, kTwoMiB));
  EXPECT_FALSE(lane.push({}, 4, kTwoMiB));
  EXPECT_FALSE(lane.push(video_frame(9, false, 2), 4, kTwoMiB));
  EXPECT_EQ(lane.frame_count(), 3u);
  EXPECT_EQ(lane.take()->index, 0u);
  EXPECT_EQ(lane.take()->index, 1u);
  EXPECT_FALSE(lane.take());
  EXPECT_EQ(lane.frame_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The writer, against a sink the test steps through record by record

// Hands every record to the test and, when gated, finishes a send only when the test allows it,
// so the test knows exactly which record the writer is busy with.
class SteppedSink final : public transport::RecordSink {
 public:
  struct Log {
    support::Channel<Bytes> records{100000};
    support::Channel<int> permits{100000};
    support::Channel<int> closed{1};
    std::atomic<bool> gated{true};
    std::atomic<bool> fail{false};
    // The connection's strand, and the sends made anywhere else.
    std::optional<transport::Strand> strand;
    std::atomic<int> off_strand{0};
  };
  explicit SteppedSink(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  asio::awaitable<std::expected<void, TransportError>> send(Bytes record) override {
    if (log_->fail) {
      co_return std::unexpected(TransportError{TransportError::Closed{}});
    }
    if (log_->strand && !log_->strand->running_in_this_thread()) {
      ++log_->off_strand;
    }
    (void)log_->records.try_send(std::move(record));
    if (log_->gated) {
      (void)co_await log_->permits.receive();
    }
    co_return std::expected<void, TransportError>();
  }
  asio::awaitable<void> close() override {
    (void)log_->closed.try_send(1);
    co_return;
  }

 private:
  std::shared_ptr<Log> log_;
};

class NeverStream final : public transport::RecordStream {
 public:
  asio::awaitable<std::expected<Bytes, TransportError>> recv() override {
    support::Channel<int> never(1);
    (void)co_await never.receive();
    co_return std::unexpected(TransportError{TransportError::Closed{}});
  }
};

class SessionWriter : public ::testing::Test {
 protected:
  void SetUp() override { start(4, kTwoMiB); }

  void start(std::size_t max_frames, std::size_t max_bytes,
             std::chrono::milliseconds grace = session::kDefaultCloseGrace) {
    auto [host, phone] = matching_keys();
    transport::Halves halves;
    halves.sink = std::make_unique<SteppedSink>(log_);
    halves.stream = std::make_unique<NeverStream>();
    log_->strand.emplace(asio::make_strand(pool_.executor()));
    halves.executor = log_->strand;
    session_.emplace(session::start_with_limits(pool_.executor(), std::move(host),
                                                std::move(halves), max_frames, max_bytes, grace));
    opener_.emplace(phone.receive_key, phone.receive_nonce_prefix);
  }

  // The next frame the writer handed to the sink, opened as the peer would.
  Frame next() {
    Bytes record = pool_.run(log_->records.receive()).value();
    auto plaintext = opener_->open(record);
    EXPECT_TRUE(plaintext.has_value());
    auto frame = frame::decode(*plaintext);
    EXPECT_TRUE(frame.has_value());
    return *frame;
  }
  void release(int sends = 1) {
    for (int i = 0; i < sends; ++i) {
      ASSERT_TRUE(log_->permits.try_send(1).has_value());
    }
  }
  static std::string describe(const Frame& frame) {
    if (auto* c = std::get_if<VideoChunk>(&frame)) {
      return "v" + std::to_string(c->frame_id) + "." + std::to_string(c->index);
    }
    if (auto* c = std::get_if<ControlFrame>(&frame)) {
      if (auto* p = std::get_if<control::Ping>(c)) {
        return "ping" + std::to_string(p->value);
      }
    }
    return "other";
  }
  // The next `n` frames, each released as soon as it has been seen.
  std::vector<std::string> take(int n) {
    std::vector<std::string> seen;
    for (int i = 0; i < n; ++i) {
      seen.push_back(describe(next()));
      release();
    }
    return seen;
  }
  const session::SessionSender& sender() { return session_->sender; }

  Pool pool_;
  std::shared_ptr<SteppedSink::Log> log_ = std::make_shared<SteppedSink::Log>();
  std::optional<session::Session> session_;
  std::optional<channel::Opener> opener_;
};

TEST_F(SessionWriter, ControlFrameGoesOutBetweenTwoChunksOfAFrame) {
  EXPECT_FALSE(sender().push_video(video_frame(1, true, 10)));
  EXPECT_EQ(describe(next()), "v1.0");  // the writer is now busy with this chunk
  ASSERT_TRUE(sender().send(ping(7)).has_value());
  release();
  EXPECT_THAT(take(10), ElementsAre("ping7", "v1.1", "v1.2", "v1.3", "v1.4", "v1.5", "v1.6", "v1.7",
                                    "v1.8", "v1.9"));
}

// The writer runs on the strand the connection names, so a transport needs no hop of its own
// to keep one connection on one thread at a time.
TEST_F(SessionWriter, RunsOnTheConnectionsStrand) {
  EXPECT_TRUE(session_->executor == *log_->strand);
  EXPECT_FALSE(sender().push_video(video_frame(1, true, 3)));
  ASSERT_TRUE(sender().send(ping(1)).has_value());
  EXPECT_EQ(take(4).size(), 4U);
  EXPECT_EQ(log_->off_strand.load(), 0);
}

TEST_F(SessionWriter, EveryQueuedControlFrameGoesBeforeVideoInOrder) {
  ASSERT_TRUE(sender().send(ping(1)).has_value());
  EXPECT_EQ(describe(next()), "ping1");
  EXPECT_FALSE(sender().push_video(video_frame(1, false, 2)));
  EXPECT_FALSE(sender().push_video(video_frame(2, false, 1)));
  for (std::uint32_t i = 2; i <= 4; ++i) {
    ASSERT_TRUE(sender().send(ping(i)).has_value());
  }
  release();
  EXPECT_THAT(take(6), ElementsAre("ping2", "ping3", "ping4", "v1.0", "v1.1", "v2.0"));
}

TEST_F(SessionWriter, KeyFrameReplacesOlderFramesExceptTheChunkInFlight) {
  EXPECT_FALSE(sender().push_video(video_frame(1, false, 3)));
  EXPECT_EQ(describe(next()), "v1.0");
  EXPECT_FALSE(sender().push_video(video_frame(2, false)));
  EXPECT_FALSE(sender().push_video(video_frame(3, false)));
  EXPECT_FALSE(sender().push_video(video_frame(4, true, 2)));
  release();
  EXPECT_THAT(take(2), ElementsAre("v4.0", "v4.1"));
  ASSERT_TRUE(sender().send(ping(9)).has_value());
  EXPECT_THAT(take(1), ElementsAre("ping9"));
}

TEST_F(SessionWriter, ClearingTheLaneStopsAFramePartWay) {
  EXPECT_FALSE(sender().push_video(video_frame(1, true, 5)));
  EXPECT_EQ(describe(next()), "v1.0");
  sender().clear_video();
  EXPECT_FALSE(sender().push_video(video_frame(2, false)));
  release();
  EXPECT_THAT(take(1), ElementsAre("v2.0"));
}

TEST_F(SessionWriter, OverflowWhileBusyResumesAtTheKeyFrame) {
  EXPECT_FALSE(sender().push_video(video_frame(1, true, 3)));
  EXPECT_EQ(describe(next()), "v1.0");
  // Frame 1 still counts as queued: 1 + 3 frames fill the lane.
  for (std::uint32_t id = 2; id <= 4; ++id) {
    EXPECT_FALSE(sender().push_video(video_frame(id, false)));
  }
  EXPECT_TRUE(sender().push_video(video_frame(5, false)));
  EXPECT_TRUE(sender().push_video(video_frame(6, false)));
  EXPECT_FALSE(sender().push_video(video_frame(7, true, 2)));
  release();
  EXPECT_THAT(take(2), ElementsAre("v7.0", "v7.1"));
}

// Several frames without chunks in a row, pushed while the writer is busy, must not leave the
// frame behind them waiting for another wake-up.
TEST_F(SessionWriter, FramesWithoutChunksDoNotHoldBackTheFramesBehindThem) {
  ASSERT_TRUE(sender().send(ping(1)).has_value());
  EXPECT_EQ(describe(next()), "ping1");
  EXPECT_FALSE(sender().push_video({}));
  EXPECT_FALSE(sender().push_video({}));
  EXPECT_FALSE(sender().push_video(video_frame(3, false)));
  release();
  EXPECT_THAT(take(1), ElementsAre("v3.0"));
}

TEST_F(SessionWriter, AFailedSendEndsTheWriterAndLaterSendsAreClosed) {
  log_->fail = true;
  ASSERT_TRUE(sender().send(ping(1)).has_value());
  EXPECT_EQ(pool_.run(log_->closed.receive()), 1);
  // The lane is released before the sink is closed.
  EXPECT_EQ(sender().send(ping(2)), std::unexpected(SessionError{SessionError::Closed{}}));
  // The video lane keeps working, bounded, with nothing sent.
  EXPECT_FALSE(sender().push_video(video_frame(1, false)));
}

TEST_F(SessionWriter, CloseStopsTheWriterAfterTheRecordInFlight) {
  EXPECT_FALSE(sender().push_video(video_frame(1, true, 3)));
  EXPECT_EQ(describe(next()), "v1.0");
  sender().close();
  release();
  EXPECT_EQ(pool_.run(log_->closed.receive()), 1);
  EXPECT_EQ(sender().send(ping(2)), std::unexpected(SessionError{SessionError::Closed{}}));
  EXPECT_FALSE(log_->records.try_receive().has_value());
}

TEST_F(SessionWriter, DroppingEveryHandleClosesTheSession) {
  session_.reset();
  EXPECT_EQ(pool_.run(log_->closed.receive()), 1);
}

TEST_F(SessionWriter, EncodingFailureQueuesNothing) {
  const Frame too_long = ControlFrame{control::Forget{.text = std::string(70000, 'x')}};
  auto sent = sender().send(too_long);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(std::holds_alternative<CodecError>(sent.error().kind));
  ASSERT_TRUE(sender().send(ping(3)).has_value());
  EXPECT_THAT(take(1), ElementsAre("ping3"));
}

// A peer that sends but never reads: the writer is stuck in a send that never finishes, and the
// control lane may not grow without bound.
TEST_F(SessionWriter, TooManyUnsentControlBytesCloseTheSession) {
  ASSERT_TRUE(sender().send(ping(0)).has_value());
  EXPECT_EQ(describe(next()), "ping0");  // and never released
  const Frame big = ControlFrame{control::Forget{.text = std::string(60000, 'x')}};
  std::size_t accepted = 0;
  std::expected<void, SessionError> sent;
  while ((sent = sender().send(big))) {
    ++accepted;
  }
  EXPECT_EQ(sent, std::unexpected(SessionError{SessionError::Closed{}}));
  const auto big_wire = frame::encode(big);
  ASSERT_TRUE(big_wire.has_value());
  EXPECT_EQ(accepted, session::kMaxUnsentControlBytes / big_wire->size());
  // The stuck send is cut and the sink closed.
  EXPECT_EQ(pool_.run(log_->closed.receive()), 1);
  EXPECT_EQ(sender().send(ping(1)), std::unexpected(SessionError{SessionError::Closed{}}));
}

// A writer stuck in a send that never finishes (a peer or relay that stopped reading) does not
// outlive its session: once the session has been closed for the grace period the send is cut
// and the sink closed.
class SessionWriterGrace : public SessionWriter {
 protected:
  void SetUp() override { start(4, kTwoMiB, std::chrono::milliseconds(20)); }
};

TEST_F(SessionWriterGrace, ClosingCutsAStuckSend) {
  ASSERT_TRUE(sender().send(ping(0)).has_value());
  EXPECT_EQ(describe(next()), "ping0");  // and never released
  sender().close();
  EXPECT_EQ(pool_.run(log_->closed.receive()), 1);
  EXPECT_EQ(sender().send(ping(1)), std::unexpected(SessionError{SessionError::Closed{}}));
}

TEST_F(SessionWriterGrace, DroppingEveryHandleCutsAStuckSend) {
  ASSERT_TRUE(sender().send(ping(0)).has_value());
  EXPECT_EQ(describe(next()), "ping0");  // and never released
  session_.reset();
  EXPECT_EQ(pool_.run(log_->closed.receive()), 1);
}

// ---------------------------------------------------------------------------------------------
// Receiving, over the in-memory transport

class SessionPair : public ::testing::Test {
 protected:
  SessionPair() {
    auto connection = testing::memory_connection(64);
    auto [host_keys, phone_keys] = matching_keys();
    phone_sink_ = std::move(connection.phone.sink);
    phone_stream_ = std::move(connection.phone.stream);
    sealer_.emplace(phone_keys.send_key, phone_keys.send_nonce_prefix);
    opener_.emplace(phone_keys.receive_key, phone_keys.receive_nonce_prefix);
    host_.emplace(
        session::start(pool_.executor(), std::move(host_keys), std::move(connection.host)));
  }

  void phone_sends(const Bytes& plaintext) {
    auto record = sealer_->seal(plaintext);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(pool_.run(phone_sink_->send(std::move(*record))).has_value());
  }

  Pool pool_;
  std::unique_ptr<transport::RecordSink> phone_sink_;
  std::unique_ptr<transport::RecordStream> phone_stream_;
  std::optional<channel::Sealer> sealer_;
  std::optional<channel::Opener> opener_;
  std::optional<session::Session> host_;
};

TEST_F(SessionPair, BadRecordsAreReportedAndLeaveTheSessionOpen) {
  phone_sends(frame::encode(ping(1)).value());
  // A record with one flipped bit, a plaintext that is not a frame, then a good frame.
  auto record = sealer_->seal(frame::encode(ping(2)).value()).value();
  record.back() ^= 1;
  ASSERT_TRUE(pool_.run(phone_sink_->send(std::move(record))).has_value());
  phone_sends(Bytes{0xee, 0xee});
  phone_sends(frame::encode(ping(3)).value());

  pool_.run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await host_->receiver.recv(), ping(1));
    EXPECT_EQ(co_await host_->receiver.recv(),
              std::unexpected(SessionError{secure_testing::kAuthenticationFailed}));
    auto garbled = co_await host_->receiver.recv();
    EXPECT_TRUE(!garbled && std::holds_alternative<CodecError>(garbled.error().kind));
    EXPECT_EQ(co_await host_->receiver.recv(), ping(3));
  }());
  // Still open: the host's frames reach the phone.
  ASSERT_TRUE(host_->sender.send(ping(4)).has_value());
  auto got = pool_.run(phone_stream_->recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(frame::decode(opener_->open(*got).value()), ping(4));
}

TEST_F(SessionPair, TransportEndClosesTheSessionAndStopsTheWriter) {
  phone_sink_.reset();
  auto ended = pool_.run(host_->receiver.recv());
  EXPECT_EQ(ended, std::unexpected(SessionError{TransportError{TransportError::Closed{}}}));
  // The writer stopped and closed its sink: the phone reads the end.
  EXPECT_EQ(pool_.run(phone_stream_->recv()),
            std::unexpected(TransportError{TransportError::Closed{}}));
  EXPECT_EQ(host_->sender.send(ping(1)), std::unexpected(SessionError{SessionError::Closed{}}));
}

// Many threads queue control and video frames while the writer runs; the peer sees each
// producer's control frames in order and each frame's chunks in order.
TEST_F(SessionPair, ManyProducersAtOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 300;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([this, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(host_->sender.send(ping(static_cast<std::uint32_t>(p * 100000 + i))));
        (void)host_->sender.push_video(
            video_frame(static_cast<std::uint32_t>(p * 100000 + i), i % 10 == 0, 3, 50));
        if (i % 50 == 49) {
          host_->sender.clear_video();
        }
      }
    });
  }
  std::vector<int> next_ping(kProducers, 0);
  pool_.run([&]() -> asio::awaitable<void> {
    std::optional<VideoChunk> last;
    int pings = 0;
    while (pings < kProducers * kPerProducer) {
      auto record = co_await phone_stream_->recv();
      EXPECT_TRUE(record.has_value());
      auto frame = frame::decode(opener_->open(*record).value()).value();
      if (auto* c = std::get_if<ControlFrame>(&frame)) {
        const auto value = std::get<control::Ping>(*c).value;
        EXPECT_EQ(static_cast<int>(value % 100000), next_ping[value / 100000]++);
        ++pings;
      } else {
        auto& video = std::get<VideoChunk>(frame);
        if (last && last->frame_id == video.frame_id) {
          EXPECT_EQ(video.index, last->index + 1);
        }
        last = video;
      }
    }
  }());
  for (auto& t : producers) {
    t.join();
  }
}

// ---------------------------------------------------------------------------------------------
// Over loopback TCP, after the phone's handshake with the host

std::vector<VideoChunk> large_frame(std::uint32_t id, bool key, std::uint16_t count) {
  return video_frame(id, key, count, 60000);
}

class LanSession : public ::testing::Test {
 protected:
  // Connects over loopback with small socket buffers (so that a flood of video backs up into
  // the session at once), runs the phone's handshake against the host's responder, and starts
  // both ends' sessions.
  void connect(std::size_t max_frames, std::size_t max_bytes) {
    auto [host_socket, phone_socket] = transport_testing::loopback_pair(pool_.executor());
    host_socket.set_option(asio::socket_base::send_buffer_size(32 * 1024));
    phone_socket.set_option(asio::socket_base::receive_buffer_size(32 * 1024));
    auto host_halves = lan::from_tcp(std::move(host_socket));
    auto phone_halves = lan::from_tcp(std::move(phone_socket));

    auto host_identity = identity::Identity::generate().value();
    auto phone_identity = identity::Identity::generate().value();
    std::vector<respond::Candidate> candidates;
    candidates.emplace_back(
        support::SecretBytes{},
        [](const identity::PeerId&, const identity::PublicKey&) { return true; });
    auto responding =
        asio::co_spawn(asio::make_strand(pool_.executor()),
                       Pool::as_optional(respond::respond(*host_halves.sink, *host_halves.stream,
                                                          host_identity, candidates)),
                       asio::use_future);
    auto phone_keys = pool_.run(testing::phone_handshake(*phone_halves.sink, *phone_halves.stream,
                                                         phone_identity.secret(),
                                                         host_identity.public_key(), {}));
    auto incoming = std::move(*responding.get());
    ASSERT_TRUE(phone_keys.has_value());
    ASSERT_TRUE(incoming.has_value());
    EXPECT_EQ(incoming->keys.remote_static_hash, identity::PeerId::of(phone_identity.public_key()));
    host_.emplace(session::start_with_limits(pool_.executor(), std::move(incoming->keys),
                                             std::move(host_halves), max_frames, max_bytes));
    phone_.emplace(session::start_with_limits(pool_.executor(), std::move(*phone_keys),
                                              std::move(phone_halves), max_frames, max_bytes));
  }

  Pool pool_;
  std::optional<session::Session> host_;
  std::optional<session::Session> phone_;
};

TEST_F(LanSession, FramesTravelBothWaysAfterTheHandshake) {
  connect(4, kTwoMiB);
  EXPECT_FALSE(host_->relayed);
  ASSERT_TRUE(host_->sender.send(ping(1)).has_value());
  ASSERT_TRUE(phone_->sender.send(ping(2)).has_value());
  EXPECT_FALSE(phone_->sender.push_video(video_frame(3, true, 2)));
  EXPECT_EQ(pool_.run(phone_->receiver.recv()), ping(1));
  EXPECT_EQ(pool_.run(host_->receiver.recv()), ping(2));
  EXPECT_EQ(pool_.run(host_->receiver.recv()), Frame(chunk(3, 0, 2, true, 100)));
  EXPECT_EQ(pool_.run(host_->receiver.recv()), Frame(chunk(3, 1, 2, true, 100)));
  host_->sender.close();
  EXPECT_EQ(pool_.run(phone_->receiver.recv()),
            std::unexpected(SessionError{TransportError{TransportError::Closed{}}}));
}

TEST_F(LanSession, ControlFrameOvertakesAFloodOfVideo) {
  constexpr std::uint32_t kFrames = 40;
  constexpr std::uint16_t kChunks = 5;
  connect(kFrames + 1, 1024 * 1024 * 1024);
  for (std::uint32_t id = 0; id < kFrames; ++id) {
    EXPECT_FALSE(host_->sender.push_video(large_frame(id, id == 0, kChunks)));
  }
  ASSERT_TRUE(host_->sender.send(ping(77)).has_value());
  std::size_t before = 0;
  std::size_t after = 0;
  bool seen = false;
  while (before + after < kFrames * kChunks) {
    auto frame = pool_.run(phone_->receiver.recv());
    ASSERT_TRUE(frame.has_value());
    if (std::holds_alternative<ControlFrame>(*frame)) {
      EXPECT_EQ(*frame, ping(77));
      seen = true;
    } else {
      // Every chunk whole and in order: each is sealed in its own buffer and read into the
      // buffer of the one before it.
      const std::size_t n = before + after;
      const auto id = static_cast<std::uint32_t>(n / kChunks);
      EXPECT_EQ(*frame, Frame(chunk(id, static_cast<std::uint16_t>(n % kChunks), kChunks,
                                    id == 0, 60000)));
      ++(seen ? after : before);
    }
  }
  EXPECT_TRUE(seen);
  // Only what the socket buffers and the chunk in flight held went ahead of it.
  EXPECT_LT(before, std::size_t{kFrames * kChunks / 4});
}

TEST_F(LanSession, VideoLaneSkipsToTheNextKeyFrame) {
  connect(4, kTwoMiB);
  // The phone does not read yet: the writer backs up inside frame 1.
  EXPECT_FALSE(host_->sender.push_video(large_frame(1, true, 10)));
  for (std::uint32_t id = 2; id <= 4; ++id) {
    EXPECT_FALSE(host_->sender.push_video(large_frame(id, false, 1)));
  }
  EXPECT_TRUE(host_->sender.push_video(large_frame(5, false, 1)));
  EXPECT_TRUE(host_->sender.push_video(large_frame(6, false, 1)));
  EXPECT_FALSE(host_->sender.push_video(large_frame(7, true, 3)));
  // Something after the key frame, to know when everything has arrived.
  ASSERT_TRUE(host_->sender.send(ping(1)).has_value());

  std::vector<std::string> seen;
  std::uint16_t next_index = 0;
  while (seen.size() < 4) {
    auto frame = pool_.run(phone_->receiver.recv());
    ASSERT_TRUE(frame.has_value());
    if (auto* c = std::get_if<VideoChunk>(&*frame); c && c->frame_id == 1) {
      EXPECT_EQ(c->index, next_index++);  // the part of frame 1 already under way
      continue;
    }
    seen.push_back(std::holds_alternative<ControlFrame>(*frame)
                       ? "ping"
                       : "v" + std::to_string(std::get<VideoChunk>(*frame).frame_id) + "." +
                             std::to_string(std::get<VideoChunk>(*frame).index));
  }
  EXPECT_LT(next_index, 10);
  // The ping may pass the key frame's chunks, but no video but frame 7 follows frame 1.
  std::erase(seen, "ping");
  EXPECT_THAT(seen, ElementsAre("v7.0", "v7.1", "v7.2"));
}

// The phone end is a raw socket here, to put bytes on the wire that no sink would send.
TEST(LanSessionFraming, EmptyRecordIsRefusedAndOversizePrefixEndsTheSession) {
  Pool pool;
  auto [host_socket, phone] = transport_testing::loopback_pair(pool.executor());
  auto [host_keys, phone_keys] = matching_keys();
  auto host =
      session::start(pool.executor(), std::move(host_keys), lan::from_tcp(std::move(host_socket)));
  const Bytes wire{0, 0, 0, 0, 0, 1, 0, 1};
  asio::write(phone, asio::buffer(wire));
  auto empty = pool.run(host.receiver.recv());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), SessionError{CryptoError{CryptoError::MalformedRecord{}}});
  auto oversize = pool.run(host.receiver.recv());
  EXPECT_EQ(oversize,
            std::unexpected(SessionError{TransportError{TransportError::TooLarge{65537, 65536}}}));
  // The session closed: its writer shut the connection's sending direction.
  Bytes rest;
  boost::system::error_code error;
  asio::read(phone, asio::dynamic_buffer(rest), error);
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace sarvin_wire
