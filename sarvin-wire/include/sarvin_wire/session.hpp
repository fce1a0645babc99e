// The secure session an admitted device talks through: a sender any task may use to queue
// frames, a receiver for the one task that reads, and a writer task that seals queued frames
// and hands them to the transport. Control frames go first; video follows one chunk at a time
// from a bounded lane that drops to the next key frame when it overflows, so a control frame
// waits behind at most the chunk being written. Sender calls never wait (except for the lane
// lock) and are safe from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/deque.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "sarvin_wire/channel.hpp"
#include "sarvin_wire/frame.hpp"
#include "sarvin_wire/noise.hpp"
#include "sarvin_wire/session_error.hpp"
#include "sarvin_wire/transport.hpp"
#include "sarvin_wire/video.hpp"

namespace sarvin_wire::session {

inline constexpr std::size_t kDefaultMaxFrames = 4;
inline constexpr std::size_t kDefaultMaxBytes = 2 * 1024 * 1024;
// Unsent control frames above this mean a peer that sends but does not read: the session
// closes rather than grow without bound.
inline constexpr std::size_t kMaxUnsentControlBytes = 8 * 1024 * 1024;
// How long a closed session's writer may stay in a send that does not finish (a peer or relay
// that stopped reading) before it is cut, which closes the transport.
inline constexpr std::chrono::milliseconds kDefaultCloseGrace{5000};

// The queue of video frames waiting for the writer, each frame a queue of chunks. Not
// synchronised: the session guards it with its "video lane" lock.
class VideoLane {
 public:
  // Queues one frame; true when it was dropped instead. A key frame (first chunk flagged)
  // replaces everything queued and is always taken; any other frame is refused while a key
  // frame is awaited, and overflows the lane (emptying it and awaiting a key frame) when the
  // lane already holds `max_frames` frames or its data would pass `max_bytes`.
  [[nodiscard]] bool push(std::vector<VideoChunk> chunks, std::size_t max_frames,
                          std::size_t max_bytes);
  // The next chunk to send, oldest frame first; frames without chunks are dropped on the way.
  [[nodiscard]] std::optional<VideoChunk> take();
  // Empties the lane; the next frame is taken whether or not it is a key frame.
  void clear();

  [[nodiscard]] std::size_t frame_count() const { return frames_.size(); }
  // Data bytes (chunk payload, without headers) still queued.
  [[nodiscard]] std::size_t bytes() const { return bytes_; }
  [[nodiscard]] bool need_keyframe() const { return need_keyframe_; }

 private:
  void empty();

  // A frame's chunks in the order they go out; `next` is the first not yet taken.
  struct Frame {
    std::vector<VideoChunk> chunks;
    std::size_t next = 0;
  };
  // Unlike std::deque, an empty queue holds no memory: a session that is not streaming keeps
  // nothing here, and the lane lets go of its blocks whenever it runs empty.
  boost::container::deque<Frame> frames_;
  std::size_t bytes_ = 0;
  bool need_keyframe_ = false;
};

namespace detail {
struct Shared;
struct Link;
}  // namespace detail

struct Session;
Session start_with_limits(const boost::asio::any_io_executor& executor, noise::SessionKeys keys,
                          transport::Halves halves, std::size_t max_frames, std::size_t max_bytes,
                          std::chrono::milliseconds close_grace);

// A shared handle on the session; copies are cheap and may be used from any thread. When every
// copy and the receiver are gone the session closes.
class SessionSender {
 public:
  // Encodes `frame` now and queues it on the control lane. Codec when it cannot be encoded
  // (nothing queued); Closed once the writer has ended or the session closed for too many
  // unsent control bytes.
  [[nodiscard]] std::expected<void, SessionError> send(const Frame& frame) const;
  // Queues one encoded video frame, split into chunks; true when it was dropped.
  [[nodiscard]] bool push_video(std::vector<VideoChunk> chunks) const;
  void clear_video() const;
  // Asks the writer to stop after the record it may be writing.
  void close() const;
  // True once the session has been closed, by close() or because it gave up.
  [[nodiscard]] bool is_closed() const;

 private:
  friend Session start_with_limits(const boost::asio::any_io_executor&, noise::SessionKeys,
                                   transport::Halves, std::size_t, std::size_t,
                                   std::chrono::milliseconds);
  explicit SessionSender(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
  std::shared_ptr<detail::Link> link_;
};

// Reads the peer's frames; one task at a time. A pending recv keeps the part of a record
// already read: await it to completion rather than abandoning it and starting another.
class SessionReceiver {
 public:
  SessionReceiver(SessionReceiver&&) noexcept = default;
  SessionReceiver& operator=(SessionReceiver&&) noexcept = default;

  // The next frame. Transport when the transport fails (the session is then closed); Crypto
  // when a record does not open and Codec when it is not a frame (both leave it open).
  [[nodiscard]] boost::asio::awaitable<std::expected<Frame, SessionError>> recv();

 private:
  friend Session start_with_limits(const boost::asio::any_io_executor&, noise::SessionKeys,
                                   transport::Halves, std::size_t, std::size_t,
                                   std::chrono::milliseconds);
  SessionReceiver(channel::Opener opener, std::unique_ptr<transport::RecordStream> stream,
                  std::shared_ptr<detail::Link> link)
      : opener_(std::move(opener)), stream_(std::move(stream)), link_(std::move(link)) {}

  channel::Opener opener_;
  std::unique_ptr<transport::RecordStream> stream_;
  std::shared_ptr<detail::Link> link_;
};

struct Session {
  SessionSender sender;
  SessionReceiver receiver;
  // The transport's flag: true for a relay connection.
  bool relayed = false;
  // The strand the writer runs on, the connection's own when it has one: the task that reads
  // through `receiver` belongs there too.
  transport::Strand executor;
};

// Takes over the keys (wiped once the sealer and opener hold them) and the transport, and
// starts the writer on the connection's strand (a new strand of `executor` when the transport
// names none). The video lane holds at most `max_frames`
// frames and `max_bytes` data bytes, except that a key frame is always taken whole. From the
// moment the session closes (close(), giving up, or the last handle gone) its writer has
// `close_grace` to finish the record it is sending; then it is cut and the transport closed.
[[nodiscard]] Session start_with_limits(
    const boost::asio::any_io_executor& executor, noise::SessionKeys keys,
    transport::Halves halves, std::size_t max_frames, std::size_t max_bytes,
    std::chrono::milliseconds close_grace = kDefaultCloseGrace);
// start_with_limits with the host's limits: 4 frames, 2 MiB and a grace of 5 s.
[[nodiscard]] Session start(const boost::asio::any_io_executor& executor, noise::SessionKeys keys,
                            transport::Halves halves);

}  // namespace sarvin_wire::session
