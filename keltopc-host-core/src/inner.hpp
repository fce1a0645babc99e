// The host's shared state, private to the core: every host task holds the same `Inner`. Its
// locks are named, taken one at a time (or in the documented order) and never held across a
// wait. Tests look at it only through testing::HostProbe.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keltopc_host_core/config.hpp"
#include "keltopc_host_core/host.hpp"
#include "keltopc_host_core/host_error.hpp"
#include "keltopc_host_core/pairing.hpp"
#include "keltopc_host_core/peers.hpp"
#include "keltopc_host_core/platform.hpp"
#include "sarvin_wire/control.hpp"
#include "sarvin_wire/discovery.hpp"
#include "sarvin_wire/identity.hpp"
#include "sarvin_wire/rate.hpp"
#include "sarvin_wire/respond.hpp"
#include "sarvin_wire/session.hpp"
#include "sarvin_wire/session_error.hpp"
#include "sarvin_wire/transport.hpp"
#include "support/bytes.hpp"
#include "support/named_lock.hpp"
#include "support/notify.hpp"
#include "support/task.hpp"

namespace keltopc_host_core::host {

using sarvin_wire::respond::Candidate;

// The responder key of the pairing window's relay responder.
inline constexpr std::string_view kPairingResponder = "pairing";
inline constexpr std::string_view kAgentTaskReason = "agent task";
inline constexpr std::string_view kRemoteSessionReason = "remote session";
// At most this many video frames and bytes wait in a session's video lane.
inline constexpr std::size_t kVideoLaneFrames = 4;
inline constexpr std::size_t kVideoLaneBytes = 2097152;

enum class ErrorKind : std::uint8_t { Discovery = 0, Pairing = 1 };

// The host's error list: at most one message per kind, the most recently set last.
class Errors {
 public:
  // Removes every entry of `kind`, then appends it with `message`.
  void set(ErrorKind kind, std::string message);
  // Removes every entry that is not of the discovery kind.
  void resolve();
  [[nodiscard]] std::optional<std::string> last() const;
  [[nodiscard]] const std::vector<std::pair<ErrorKind, std::string>>& entries() const {
    return entries_;
  }

 private:
  std::vector<std::pair<ErrorKind, std::string>> entries_;
};

// One device's entry in the session map.
struct SessionEntry {
  std::string name;
  sarvin_wire::session::SessionSender sender;
  std::uint64_t serial = 0;
  // Present from insertion: a session can always be stopped once it is in the map.
  std::optional<support::AbortHandle> task;
};

using SessionMap = std::unordered_map<PeerId, SessionEntry>;

// One connection pipeline (LAN or relay) from its start to its end. Until its session is in the
// map, shutdown stops it through `task`; from then on the session's stop comes through the map
// and the pipeline runs the session's teardown to its end.
struct PipelineEntry {
  std::optional<support::AbortHandle> task;  // set just after the spawn; gone once in the map
  bool in_session = false;
};

// A running pipeline's hold on its entry: the pipeline and the reader of its session's frames
// each keep one, and the entry goes with the last of them, however they end (finished, aborted,
// or destroyed with the runtime).
class PipelineLease {
 public:
  PipelineLease(std::shared_ptr<class Inner> inner, std::uint64_t id)
      : inner_(std::move(inner)), id_(id) {}
  PipelineLease(const PipelineLease&) = delete;
  PipelineLease& operator=(const PipelineLease&) = delete;
  ~PipelineLease();

  [[nodiscard]] std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<Inner> inner_;
  std::uint64_t id_;
};

// A reservation of one rendezvous token for one relay connection; dropping it frees the token.
class RelaySlot {
 public:
  // None when another connection holds the token.
  [[nodiscard]] static std::optional<RelaySlot> take(std::shared_ptr<class Inner> inner,
                                                     std::string token);
  RelaySlot(RelaySlot&& other) noexcept;
  RelaySlot& operator=(RelaySlot&&) = delete;
  RelaySlot(const RelaySlot&) = delete;
  ~RelaySlot();

 private:
  RelaySlot(std::shared_ptr<Inner> inner, std::string token);
  std::shared_ptr<Inner> inner_;
  std::string token_;
};

class Inner : public std::enable_shared_from_this<Inner> {
 public:
  Inner(boost::asio::any_io_executor runtime, config::HostConfig config,
        platform::Platform platform, sarvin_wire::identity::Identity identity,
        peers::PeerStore peers, sarvin_wire::Hello hello);
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  // The multi-threaded runtime every host task is spawned on (each on a strand of its own).
  const boost::asio::any_io_executor runtime;
  const config::HostConfig config;
  const platform::Platform platform;
  const sarvin_wire::identity::Identity identity;
  peers::PeerStore peers;
  pairing::Pairing pairing;
  support::NamedMutex<SessionMap> sessions{"sessions"};
  support::NamedRwLock<std::optional<std::string>> relay{"relay"};
  support::NamedMutex<std::map<std::string, support::AbortHandle, std::less<>>> responders{
      "responders"};
  support::NamedMutex<std::set<std::string, std::less<>>> relay_slots{"relay slots"};
  support::NamedMutex<std::unique_ptr<config::Advertisement>> adv{"adv"};
  support::NamedMutex<std::vector<support::AbortHandle>> bg{"bg"};
  const sarvin_wire::Hello hello;
  support::NamedMutex<Errors> err{"err"};
  std::atomic<std::uint64_t> next_serial{1};
  support::NamedMutex<sarvin_wire::rate::RateLimiter> limiter;
  support::NamedMutex<std::optional<std::uint16_t>> lan{"lan"};
  // Set when shutdown begins: from then on no responder or pairing window starts.
  std::atomic<bool> stopping{false};
  // The pipelines running now. Shutdown waits until every one has ended: a pipeline left
  // waiting on its connection's channels when the runtime goes away is never destroyed (it
  // owns those channels), and an io_context on Windows waits for it without end.
  // Taken alone, or inside "sessions" when a session goes into the map.
  support::NamedMutex<std::map<std::uint64_t, PipelineEntry>> pipelines{"pipelines"};
  std::atomic<std::uint64_t> next_pipeline{1};
  // Signalled whenever the last running pipeline ends.
  support::Notify pipelines_ended;

  // --- Connection pipeline
  // Accepts LAN connections until aborted; each runs the pipeline in a task of its own.
  [[nodiscard]] boost::asio::awaitable<void> start_lan(boost::asio::ip::tcp::acceptor listener);
  [[nodiscard]] std::vector<Candidate> lan_candidates();
  // The candidate that admits paired, non-revoked devices.
  [[nodiscard]] Candidate paired_candidate();
  // Starts the coroutine that `pipeline` makes as a connection pipeline, which shutdown stops
  // (until its session is in the map) and waits for. The coroutine keeps the lease it is given
  // to its end. Once shutdown has begun it is aborted at once (and still waited for).
  [[nodiscard]] support::Task<void> spawn_pipeline(
      std::string name,
      std::move_only_function<boost::asio::awaitable<void>(std::shared_ptr<PipelineLease>)>
          pipeline);
  // Admission, handshake, session and its end, for one connection, in the pipeline of `lease`.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, sarvin_wire::SessionError>>
  establish_and_serve(sarvin_wire::transport::Halves halves, std::vector<Candidate> candidates,
                      std::shared_ptr<PipelineLease> lease);
  [[nodiscard]] bool is_connected(const PeerId& peer);

  // --- Relay responders
  void set_responder(std::string key, support::AbortHandle handle);
  void stop_responder(std::string_view key);
  void start_peer_responder(const PeerId& peer, support::Bytes token);
  [[nodiscard]] support::AbortHandle start_pairing_responder(const pairing::Window& window);

  // --- Pairing
  [[nodiscard]] Candidate pairing_candidate(const pairing::Window& window);
  [[nodiscard]] boost::asio::awaitable<void> complete_pairing(PeerId peer, support::Bytes token);
  // The view of a newly opened window; an empty view, and no window, once shutdown has begun.
  [[nodiscard]] PairingView start_pairing();
  void stop_pairing();
  // Closes `window` when its lifetime is over; shutdown stops the timer.
  void start_closing_timer(const pairing::Window& window);

  // --- State and errors
  void set_error(ErrorKind kind, std::string message);
  void resolve_error();
  [[nodiscard]] HostState state();
  void refresh();

  // --- Revocation and shutdown
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, HostError>> revoke(PeerId peer);
  [[nodiscard]] boost::asio::awaitable<void> shutdown();

 private:
  // Takes out the session entry of `peer` only when it is still `serial`'s.
  void remove_session(const PeerId& peer, std::uint64_t serial);
  // Waits until no pipeline runs.
  [[nodiscard]] boost::asio::awaitable<void> pipelines_gone();
};

}  // namespace keltopc_host_core::host
