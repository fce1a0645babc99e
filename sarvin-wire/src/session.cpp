#include "sarvin_wire/session.hpp"

#include <array>
#include <chrono>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <exception>
#include <mutex>
#include <numeric>
#include <utility>

#include "sarvin_wire/binary.hpp"
#include "support/named_lock.hpp"
#include "support/notify.hpp"
#include "support/task.hpp"

namespace sarvin_wire::session {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// VideoLane

bool VideoLane::push(std::vector<VideoChunk> chunks, std::size_t max_frames,
                     std::size_t max_bytes) {
  const std::size_t length = std::accumulate(
      chunks.begin(), chunks.end(), std::size_t{0},
      [](std::size_t sum, const VideoChunk& chunk) { return sum + chunk.data.size(); });
  const bool keyframe = !chunks.empty() && chunks.front().keyframe;
  if (need_keyframe_ && !keyframe) {
    return true;
  }
  if (keyframe) {
    empty();
    need_keyframe_ = false;
  } else if (frames_.size() >= max_frames || bytes_ + length > max_bytes) {
    // Frames after a gap cannot be decoded: drop everything and resume at a key frame.
    empty();
    need_keyframe_ = true;
    return true;
  }
  bytes_ += length;
  frames_.push_back(Frame{.chunks = std::move(chunks)});
  return false;
}

std::optional<VideoChunk> VideoLane::take() {
  // Every frame without chunks left goes, not only the first: a wake-up was spent on each push,
  // and stopping at an empty frame would leave the frames behind it waiting for the next one.
  while (!frames_.empty() && frames_.front().next == frames_.front().chunks.size()) {
    frames_.pop_front();
  }
  if (frames_.empty()) {
    frames_.shrink_to_fit();
    return std::nullopt;
  }
  Frame& frame = frames_.front();
  VideoChunk chunk = std::move(frame.chunks[frame.next++]);
  bytes_ -= std::min(bytes_, chunk.data.size());
  if (frame.next == frame.chunks.size()) {
    frames_.pop_front();  // the writer's next call finds the lane empty and lets go of it
  }
  return chunk;
}

void VideoLane::clear() {
  empty();
  need_keyframe_ = false;
}

void VideoLane::empty() {
  frames_.clear();
  frames_.shrink_to_fit();
  bytes_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Shared state

namespace detail {

struct ControlLane {
  // Empty between bursts, and then it holds no memory (see VideoLane).
  boost::container::deque<support::Bytes> frames;
  std::size_t bytes = 0;
  // The writer has let go of the lane (or the session gave up on it): nothing more is queued.
  bool ended = false;
};

struct Shared : std::enable_shared_from_this<Shared> {
  Shared(asio::any_io_executor executor_, std::size_t frames, std::size_t bytes,
         std::chrono::milliseconds grace)
      : executor(std::move(executor_)), max_frames(frames), max_bytes(bytes), close_grace(grace) {}

  // Sets `closed` and wakes the writer, which stops at its next cycle; a writer stuck in a send
  // that long is cut once the grace period is over.
  void close() {
    closed.store(true);
    wake.notify_one();
    start_grace();
  }

  support::NamedMutex<ControlLane> control{"control lane"};
  support::NamedMutex<VideoLane> video{"video lane"};
  // One coalescing wake-up for everything the writer waits for: a control frame, a video
  // frame, or closing. The writer looks at all three on every cycle, so one pending signal is
  // enough however many arrived.
  support::Notify wake;
  const asio::any_io_executor executor;
  const std::size_t max_frames;
  const std::size_t max_bytes;
  const std::chrono::milliseconds close_grace;
  std::atomic<bool> closed{false};

  // The writer task, so that a session given up on can cut a send that is not finishing.
  std::mutex writer_mutex;
  support::Task<void> writer;    // guarded by writer_mutex
  bool abort_writer = false;     // guarded by writer_mutex
  bool writer_done = false;      // guarded by writer_mutex
  support::AbortHandle grace;    // guarded by writer_mutex; empty until the session closes
  bool grace_started = false;    // guarded by writer_mutex

  void abort_writer_task() {
    std::lock_guard lock(writer_mutex);
    abort_writer = true;
    writer.abort();
  }

  void start_grace();

  // The writer has closed the sink: no grace period is needed any more.
  void writer_finished() {
    std::lock_guard lock(writer_mutex);
    writer_done = true;
    grace.abort();
  }
};

namespace {

asio::awaitable<void> grace_period(std::weak_ptr<Shared> weak, std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
  if (auto shared = weak.lock()) {
    shared->abort_writer_task();
  }
}

}  // namespace

void Shared::start_grace() {
  std::lock_guard lock(writer_mutex);
  if (grace_started || writer_done) {
    return;
  }
  grace_started = true;
  grace = support::spawn(executor, "session close grace", grace_period(weak_from_this(), close_grace))
              .abort_handle();
}

// What the sender copies and the receiver hold; the last one gone closes the session, so a
// session nobody can use any more does not keep its writer and connection.
struct Link {
  explicit Link(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  ~Link() { shared->close(); }
  std::shared_ptr<Shared> shared;
};

}  // namespace detail

namespace {

using detail::Shared;

std::optional<support::Bytes> take_control(Shared& shared) {
  auto lane = shared.control.lock();
  if (lane->frames.empty()) {
    return std::nullopt;
  }
  support::Bytes frame = std::move(lane->frames.front());
  lane->frames.pop_front();
  lane->bytes -= frame.size();
  if (lane->frames.empty()) {
    lane->frames.shrink_to_fit();
  }
  return frame;
}

// Seals one encoded frame and sends it; false when the writer has to stop.
asio::awaitable<bool> seal_and_send(channel::Sealer& sealer, transport::RecordSink& sink,
                                    const support::Bytes& plaintext) {
  auto record = sealer.seal(plaintext);
  if (!record) {
    co_return false;
  }
  auto sent = co_await sink.send(std::move(*record));
  co_return sent.has_value();
}

// The start of the record of one video chunk before sealing: room for the counter, then the
// frame's header and the chunk's fields exactly as frame::encode writes them. The chunk's data
// follows it on the wire, sealed where it lies, and then the tag: the data is neither copied
// nor given a buffer of its own.
CodecResult<support::Bytes> video_record_head(const VideoChunk& chunk) {
  const std::size_t payload = video::kChunkHeaderSize + chunk.data.size();
  if (payload > frame::kMaxPayload) {
    return std::unexpected(CodecError{CodecError::PayloadTooLarge{payload, frame::kMaxPayload}});
  }
  binary::Writer w(channel::kCounterSize + frame::kHeaderSize + video::kChunkHeaderSize);
  w.raw(std::array<std::uint8_t, channel::kCounterSize>{});
  w.u8(frame::kVersion);
  w.u8(static_cast<std::uint8_t>(Domain::Video));
  w.u8(0);
  w.u16(static_cast<std::uint16_t>(payload));
  video::write_chunk_header(chunk, w);
  return w.take();
}

// The chunk of a well-formed video frame, from the plaintext's first bytes (its frame header
// and the chunk's fields) and the count of bytes behind them: the fields read, the data sized
// but not yet filled in. Nothing when the plaintext is anything else, including a video frame
// that frame::decode would refuse: that path gives the exact result or failure.
std::optional<VideoChunk> video_fields(support::ByteView head, std::size_t rest) {
  constexpr std::size_t kHeaders = frame::kHeaderSize + video::kChunkHeaderSize;
  if (head.size() < kHeaders || head[0] != frame::kVersion ||
      head[1] != static_cast<std::uint8_t>(Domain::Video)) {
    return std::nullopt;
  }
  const std::size_t length = (std::size_t{head[3]} << 8) | head[4];
  if (length > frame::kMaxPayload || length < video::kChunkHeaderSize ||
      frame::kHeaderSize + length > head.size() + rest) {
    return std::nullopt;
  }
  binary::Reader fields(head.subspan(frame::kHeaderSize, video::kChunkHeaderSize));
  auto chunk = video::read_chunk(fields);  // no data behind the fields: nothing copied
  if (!chunk) {
    return std::nullopt;
  }
  chunk->data.resize(length - video::kChunkHeaderSize);
  return std::move(*chunk);
}

// Seals one video chunk and sends it, the chunk's data encrypted in its own buffer; false when
// the writer has to stop.
asio::awaitable<bool> seal_and_send_video(channel::Sealer& sealer, transport::RecordSink& sink,
                                          VideoChunk& chunk) {
  auto head = video_record_head(chunk);
  std::array<std::uint8_t, channel::kTagSize> tag{};
  if (!head || !sealer.seal_in_pieces(*head, chunk.data, tag)) {
    co_return false;
  }
  const std::array<support::ByteView, 3> parts{support::ByteView(*head),
                                               support::ByteView(chunk.data),
                                               support::ByteView(tag)};
  auto sent = co_await sink.send_parts(parts);
  co_return sent.has_value();
}

asio::awaitable<void> run_cycles(Shared& shared, channel::Sealer& sealer,
                                 transport::RecordSink& sink) {
  for (;;) {
    if (shared.closed.load()) {
      co_return;
    }
    // Every control frame present now goes before any video.
    while (auto frame = take_control(shared)) {
      if (!co_await seal_and_send(sealer, sink, *frame)) {
        co_return;
      }
    }
    std::optional<VideoChunk> chunk = shared.video.lock()->take();
    if (chunk) {
      if (!co_await seal_and_send_video(sealer, sink, *chunk)) {
        co_return;
      }
      continue;
    }
    co_await shared.wake.notified();
    // A control frame that arrived during the wait goes before the next look at `closed`.
    if (auto frame = take_control(shared)) {
      if (!co_await seal_and_send(sealer, sink, *frame)) {
        co_return;
      }
    }
  }
}

asio::awaitable<void> writer(std::shared_ptr<Shared> shared, channel::Sealer sealer,
                             std::unique_ptr<transport::RecordSink> sink) {
  std::optional<channel::Sealer> held(std::move(sealer));
  try {
    co_await run_cycles(*shared, *held, *sink);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) {
      std::fprintf(stderr, "session: writer stopped: %s\n", e.what());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session: writer stopped: %s\n", e.what());
  }
  // The control lane ends before the sink is closed, so a send fails with Closed at once
  // rather than after a relay's closing handshake.
  {
    auto lane = shared->control.lock();
    lane->ended = true;
    lane->frames.clear();
    lane->frames.shrink_to_fit();
    lane->bytes = 0;
  }
  // A cut send leaves the coroutine cancelled; closing the sink still has to happen.
  co_await asio::this_coro::reset_cancellation_state();
  try {
    co_await sink->close();
  } catch (...) {
  }
  shared->writer_finished();
  shared->close();
  held.reset();  // the sealer's key schedule is wiped with it
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sender and receiver

std::expected<void, SessionError> SessionSender::send(const Frame& frame) const {
  auto encoded = frame::encode(frame);
  if (!encoded) {
    return std::unexpected(SessionError{std::move(encoded.error())});
  }
  Shared& shared = *link_->shared;
  std::size_t queued = 0;
  {
    auto lane = shared.control.lock();
    if (lane->ended) {
      return std::unexpected(SessionError{SessionError::Closed{}});
    }
    queued = lane->bytes + encoded->size();
    if (queued > kMaxUnsentControlBytes) {
      lane->ended = true;
      lane->frames.clear();
      lane->frames.shrink_to_fit();
      lane->bytes = 0;
    } else {
      lane->bytes = queued;
      lane->frames.push_back(std::move(*encoded));
    }
  }
  if (queued > kMaxUnsentControlBytes) {
    std::fprintf(stderr,
                 "session: closing: the peer has left more than %zu bytes of control frames "
                 "unread\n",
                 kMaxUnsentControlBytes);
    shared.close();
    // The writer may be stuck in a send the peer never reads; cut it.
    shared.abort_writer_task();
    return std::unexpected(SessionError{SessionError::Closed{}});
  }
  shared.wake.notify_one();
  return {};
}

bool SessionSender::push_video(std::vector<VideoChunk> chunks) const {
  Shared& shared = *link_->shared;
  const bool dropped =
      shared.video.lock()->push(std::move(chunks), shared.max_frames, shared.max_bytes);
  if (!dropped) {
    shared.wake.notify_one();
  }
  return dropped;
}

void SessionSender::clear_video() const {
  link_->shared->video.lock()->clear();
}

void SessionSender::close() const {
  link_->shared->close();
}

bool SessionSender::is_closed() const { return link_->shared->closed.load(); }

asio::awaitable<std::expected<Frame, SessionError>> SessionReceiver::recv() {
  auto record = co_await stream_->recv();
  if (!record) {
    link_->shared->close();
    co_return std::unexpected(SessionError{std::move(record.error())});
  }
  // Opened where it lies, the plaintext being the middle of the record; but a video chunk's
  // data is decrypted straight into the chunk's own buffer, so that it is neither copied nor
  // moved down over the headers afterwards.
  std::optional<VideoChunk> chunk;
  auto plaintext = opener_.open_in_place_split(
      *record, frame::kHeaderSize + video::kChunkHeaderSize,
      [&chunk](support::ByteView head, std::size_t rest) -> std::span<std::uint8_t> {
        chunk = video_fields(head, rest);
        return chunk ? std::span<std::uint8_t>(chunk->data) : std::span<std::uint8_t>();
      });
  if (!plaintext) {
    co_return std::unexpected(SessionError{std::move(plaintext.error())});
  }
  if (chunk) {
    // What is left in the record is the headers and ciphertext: its buffer can take the next.
    stream_->recycle(std::move(*record));
    co_return Frame(std::in_place_type<VideoChunk>, std::move(*chunk));
  }
  auto frame = frame::decode(*plaintext);
  if (!frame) {
    co_return std::unexpected(SessionError{std::move(frame.error())});
  }
  co_return std::move(*frame);
}

// ---------------------------------------------------------------------------------------------
// Start

Session start_with_limits(const asio::any_io_executor& executor, noise::SessionKeys keys,
                          transport::Halves halves, std::size_t max_frames, std::size_t max_bytes,
                          std::chrono::milliseconds close_grace) {
  auto shared = std::make_shared<Shared>(executor, max_frames, max_bytes, close_grace);
  channel::Sealer sealer(keys.send_key, keys.send_nonce_prefix);
  channel::Opener opener(keys.receive_key, keys.receive_nonce_prefix);
  {
    // The cipher schedules hold the keys now; the caller's copies go.
    noise::SessionKeys wiped = std::move(keys);
  }
  transport::Strand strand = halves.executor ? std::move(*halves.executor)
                                             : asio::make_strand(executor);
  auto task = support::spawn(strand, "session writer",
                             writer(shared, std::move(sealer), std::move(halves.sink)));
  {
    std::lock_guard lock(shared->writer_mutex);
    shared->writer = std::move(task);
    if (shared->abort_writer) {
      shared->writer.abort();
    }
  }
  auto link = std::make_shared<detail::Link>(shared);
  return Session{SessionSender(link),
                 SessionReceiver(std::move(opener), std::move(halves.stream), link),
                 halves.relayed, std::move(strand)};
}

Session start(const asio::any_io_executor& executor, noise::SessionKeys keys,
              transport::Halves halves) {
  return start_with_limits(executor, std::move(keys), std::move(halves), kDefaultMaxFrames,
                           kDefaultMaxBytes, kDefaultCloseGrace);
}

}  // namespace sarvin_wire::session
