// One admitted device's session: the state its task and helper tasks share (the device's
// greeting, the running video stream, the input gate, the session's own tasks, the clipboard
// counters), the reader task that owns the receiver, the loop that dispatches the device's
// frames, and the clean-up that runs when it ends. Locks: "input gate" before "video"; the host's "sessions" is released
// before "hello" is taken; none is held across a wait.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keltopc_host_core/input_gate.hpp"
#include "keltopc_host_core/platform.hpp"
#include "sarvin_wire/control.hpp"
#include "sarvin_wire/frame.hpp"
#include "sarvin_wire/identity.hpp"
#include "sarvin_wire/input.hpp"
#include "sarvin_wire/session.hpp"
#include "sarvin_wire/session_error.hpp"
#include "support/bytes.hpp"
#include "support/channel.hpp"
#include "support/named_lock.hpp"
#include "support/task.hpp"
#include "support/uuid.hpp"

namespace keltopc_host_core::host {
class Inner;
}  // namespace keltopc_host_core::host

namespace keltopc_host_core::session {

using platform::PeerId;

// How a session's records travel.
enum class Path : std::uint8_t { Lan = 0, Relay = 1 };

// The result of one receive from the device.
using Received = std::expected<sarvin_wire::Frame, sarvin_wire::SessionError>;

// The device's frames, read by a task of their own on the connection's strand. That task owns
// the receiver and is the only one waiting on the transport, so a read that may hold part of a
// record is never cancelled; the session loop waits on the inbox together with its timers, and
// a wait given up loses nothing. A Transport failure is the last item. Dropping the inbox stops
// the reader: the session is over by then. The reader keeps `hold` until it has ended, so that
// whoever waits for the connection to be over waits for the reader too.
class Inbox {
 public:
  // Records the reader may hold for the loop; a device that sends faster waits on its transport.
  static constexpr std::size_t kCapacity = 8;

  Inbox(const sarvin_wire::transport::Strand& strand,
        sarvin_wire::session::SessionReceiver receiver, std::shared_ptr<void> hold = {});
  ~Inbox();
  Inbox(Inbox&&) noexcept = default;
  Inbox& operator=(Inbox&&) = delete;

  // The next item; once the reader has ended, the transport's Closed.
  [[nodiscard]] boost::asio::awaitable<Received> next();
  // next() for any completion token, with the signature
  // void(error_code, std::expected<Received, support::ChannelError>), completing on `executor`
  // (the waiting coroutine's strand): an error code of operation_aborted means the wait was
  // cancelled and took nothing; ChannelError that the reader has ended (Received: the
  // transport's Closed). A wait without an executor of its own (a bare deferred raced in a
  // parallel group) would be resumed through Asio's system executor, on a thread outside the
  // runtime that can still be at work in the group while the runtime is destroyed.
  template <typename CompletionToken>
  auto async_next(const boost::asio::any_io_executor& executor, CompletionToken&& token) {
    return items_->async_receive(
        boost::asio::bind_executor(executor, std::forward<CompletionToken>(token)));
  }
  // What an item taken through async_next stands for.
  [[nodiscard]] static Received item(std::expected<Received, support::ChannelError> taken);

 private:
  std::shared_ptr<support::Channel<Received>> items_;
  support::AbortHandle reader_;
};

// The running video stream of a session.
struct VideoState {
  std::unique_ptr<platform::VideoStream> stream;
  support::AbortHandle pump;
  platform::StreamRequest request;
  // Tells this stream from the ones before and after it in the session.
  std::uint64_t id = 0;
};

// The error frame for a failed request: the kind's code and the error's display text.
[[nodiscard]] sarvin_wire::ControlFrame error_frame(const HostError& error);
[[nodiscard]] sarvin_wire::ControlFrame error_frame(std::uint8_t code, std::string text);

// The name of a greeting's operating-system kind, as the paired-device store keeps it.
[[nodiscard]] std::string_view os_name(std::uint8_t os_kind);

class SessionCtx : public std::enable_shared_from_this<SessionCtx> {
 public:
  [[nodiscard]] static std::shared_ptr<SessionCtx> new_(std::shared_ptr<host::Inner> inner,
                                                        std::uint64_t serial, PeerId peer,
                                                        sarvin_wire::session::SessionSender sender,
                                                        Path path);

  // The session task: dispatches the device's frames from `inbox` until the device falls
  // silent or the transport fails. `first` is a receive the pipeline already made (the record
  // that proved the device holds the session keys).
  [[nodiscard]] static boost::asio::awaitable<void> run(std::shared_ptr<SessionCtx> ctx,
                                                        Inbox inbox, std::optional<Received> first);

  // Queues a control frame; every failure is dropped.
  void send(const sarvin_wire::ControlFrame& frame) const;
  // The device's announced capability bits; 0 before its greeting.
  [[nodiscard]] std::uint32_t caps();
  [[nodiscard]] platform::PeerCtx peer_ctx();

  // One received frame, by domain.
  [[nodiscard]] boost::asio::awaitable<void> handle(sarvin_wire::Frame frame);
  [[nodiscard]] boost::asio::awaitable<void> handle_control(sarvin_wire::ControlFrame frame);
  [[nodiscard]] boost::asio::awaitable<void> hello_exchange(sarvin_wire::Hello hello);
  [[nodiscard]] boost::asio::awaitable<void> revoke_request(std::string text);
  // Video stopped, keys and buttons released, the session's tasks aborted, the sender closed.
  [[nodiscard]] boost::asio::awaitable<void> teardown();

  // --- Video
  [[nodiscard]] boost::asio::awaitable<void> start_video(
      std::uint8_t rate, std::optional<sarvin_wire::StreamParams> params);
  // The request a StartVideo or UpdateStream frame asks for.
  [[nodiscard]] static platform::StreamRequest stream_request(
      std::uint8_t rate, const std::optional<sarvin_wire::StreamParams>& params);
  // Stops the running stream (only when it is `only`, if given) and waits until its capture
  // has been let go of.
  [[nodiscard]] boost::asio::awaitable<void> stop_video(
      std::optional<std::uint64_t> only = std::nullopt);
  void request_keyframe();

  // --- Input
  void handle_input(const sarvin_wire::InputFrame& event);
  void inject_due_input();
  void inject_held_input();
  void inject(const sarvin_wire::InputFrame& event);
  [[nodiscard]] platform::DisplayGeom geometry();
  [[nodiscard]] std::optional<InputGate::Instant> input_deadline();
  [[nodiscard]] boost::asio::awaitable<void> handle_action(support::Uuid id,
                                                           sarvin_wire::TileAction action);

  // --- Clipboard and agent pushes
  void clipboard_in(std::uint32_t seq, support::Bytes bytes);
  void forward_clipboard();
  void forward_agent_pushes();

  // --- Replies
  [[nodiscard]] std::string status_json();
  [[nodiscard]] platform::Result<std::string> displays_json();
  [[nodiscard]] std::string peers_json();
  void apps_request(sarvin_wire::ControlFrame request);

  // Runs `body` as one of the session's tasks, stopped at teardown.
  void spawn_task(std::string name, boost::asio::awaitable<void> body);

  const std::shared_ptr<host::Inner> inner;
  const std::uint64_t serial;
  const PeerId peer;
  const sarvin_wire::session::SessionSender sender;
  const Path path;
  support::NamedMutex<std::optional<sarvin_wire::Hello>> hello{"hello"};
  support::NamedMutex<std::optional<VideoState>> video{"video"};
  support::NamedMutex<InputGate> input_gate;
  support::NamedMutex<std::vector<support::AbortHandle>> tasks{"tasks"};
  std::atomic<std::uint32_t> clip_in_seq{0};
  std::atomic<std::uint32_t> clip_out_seq{0};
  std::atomic<bool> peer_clipboard{false};
  std::atomic<std::uint64_t> next_stream_id{1};
  // App, window and thumbnail requests being answered now.
  std::atomic<std::size_t> apps_in_flight{0};
  // Set by teardown (under "tasks"): a task spawned afterwards is stopped at once.
  std::atomic<bool> ended{false};

  SessionCtx(std::shared_ptr<host::Inner> inner, std::uint64_t serial, PeerId peer,
             sarvin_wire::session::SessionSender sender, Path path);
};

}  // namespace keltopc_host_core::session
