// The connection pipeline: admission, the responder handshake, the secure session, the
// session map, and the end of a session. LAN connections come from the accept loop; relay
// connections from the relay responders.
#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>

#include "inner.hpp"
#include "keltopc_host_core/session.hpp"
#include "sarvin_wire/lan.hpp"
#include "support/notify.hpp"
#include "support/timeout.hpp"

namespace keltopc_host_core::host {

namespace asio = boost::asio;
using asio::ip::tcp;
using sarvin_wire::SessionError;

namespace {

// Repeated accept errors (out of handles, say) would otherwise spin a runtime thread.
constexpr int kAcceptErrorsBeforePause = 8;
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

SessionError admission_refused() { return SessionError{SessionError::Closed{}}; }

asio::awaitable<void> serve_lan_connection(std::shared_ptr<Inner> inner, tcp::socket socket,
                                          std::shared_ptr<PipelineLease> lease) {
  // A spawned task starts on the spawning thread; give the accept loop its thread back before
  // the handshake's crypto runs, so that handshakes spread over the runtime's threads.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  auto candidates = inner->lan_candidates();
  auto halves = sarvin_wire::lan::from_tcp(std::move(socket));
  (void)co_await inner->establish_and_serve(std::move(halves), std::move(candidates),
                                            std::move(lease));
}

// Waits for the first record that opens under the session keys: only that proves the peer
// holds them (a replayed first handshake message completes the handshake but can never
// produce one). Records that do not open are dropped; each renews the idle limit, but none
// moves `deadline`, so junk cannot hold the connection open. None when the connection ends,
// falls silent or reaches the deadline first.
asio::awaitable<std::optional<session::Received>> first_authenticated(
    session::Inbox& inbox, std::chrono::milliseconds idle,
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      co_return std::nullopt;
    }
    const auto limit = std::min<std::chrono::steady_clock::duration>(idle, left);
    auto received = co_await support::with_timeout(limit, inbox.next());
    if (!received) {
      co_return std::nullopt;
    }
    session::Received result = std::move(*received);
    if (result) {
      co_return result;
    }
    if (std::holds_alternative<sarvin_wire::CodecError>(result.error().kind)) {
      co_return result;  // opened, just not a frame we can read
    }
    if (!std::holds_alternative<sarvin_wire::CryptoError>(result.error().kind)) {
      co_return std::nullopt;
    }
  }
}

}  // namespace

asio::awaitable<void> Inner::start_lan(tcp::acceptor listener) {
  auto self = shared_from_this();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  int errors_in_a_row = 0;
  for (;;) {
    boost::system::error_code error;
    tcp::socket socket =
        co_await listener.async_accept(runtime, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (error == asio::error::operation_aborted) {
        co_return;
      }
      if (++errors_in_a_row >= kAcceptErrorsBeforePause) {
        errors_in_a_row = 0;
        pause.expires_after(kAcceptErrorPause);
        co_await pause.async_wait(asio::use_awaitable);
      }
      continue;
    }
    errors_in_a_row = 0;
    (void)spawn_pipeline("LAN connection",
                         [self, socket = std::move(socket)](auto lease) mutable {
                           return serve_lan_connection(self, std::move(socket), std::move(lease));
                         });
  }
}

Candidate Inner::paired_candidate() {
  std::weak_ptr<Inner> weak = weak_from_this();
  return Candidate(support::SecretBytes(), [weak](const PeerId& peer, const auto&) {
    auto inner = weak.lock();
    return inner && inner->peers.is_authorized(peer);
  });
}

std::vector<Candidate> Inner::lan_candidates() {
  std::vector<Candidate> candidates;
  if (auto window = pairing.current()) {
    candidates.push_back(pairing_candidate(*window));
  }
  candidates.push_back(paired_candidate());
  return candidates;
}

PipelineLease::~PipelineLease() {
  bool last = false;
  {
    auto pipelines = inner_->pipelines.lock();
    pipelines->erase(id_);
    last = pipelines->empty();
  }
  if (last) {
    inner_->pipelines_ended.notify_one();
  }
}

support::Task<void> Inner::spawn_pipeline(
    std::string name,
    std::move_only_function<asio::awaitable<void>(std::shared_ptr<PipelineLease>)> pipeline) {
  const std::uint64_t id = next_pipeline.fetch_add(1);
  pipelines.lock()->try_emplace(id);
  auto task = support::spawn(runtime, std::move(name),
                             pipeline(std::make_shared<PipelineLease>(shared_from_this(), id)));
  auto pipelines_ = pipelines.lock();
  if (auto it = pipelines_->find(id); it != pipelines_->end() && !it->second.in_session) {
    it->second.task = task.abort_handle();
    // Shutdown sets `stopping` before it aborts the entries under this lock: an entry it did
    // not see yet is aborted here.
    if (stopping.load()) {
      task.abort();
    }
  }
  return task;
}

asio::awaitable<void> Inner::pipelines_gone() {
  for (;;) {
    if (pipelines.lock()->empty()) {
      co_return;
    }
    co_await pipelines_ended.notified();
  }
}

bool Inner::is_connected(const PeerId& peer) { return sessions.lock()->contains(peer); }

void Inner::remove_session(const PeerId& peer, std::uint64_t serial) {
  std::optional<SessionEntry> removed;
  {
    auto sessions_ = sessions.lock();
    if (auto it = sessions_->find(peer); it != sessions_->end() && it->second.serial == serial) {
      removed.emplace(std::move(it->second));
      sessions_->erase(it);
    }
  }
}

asio::awaitable<std::expected<void, SessionError>> Inner::establish_and_serve(
    sarvin_wire::transport::Halves halves, std::vector<Candidate> candidates,
    std::shared_ptr<PipelineLease> lease) {
  auto self = shared_from_this();
  bool admitted = false;
  {
    auto limiter_ = limiter.lock();
    admitted = limiter_->allow();
  }
  if (!admitted) {
    co_await halves.sink->close();
    co_return std::unexpected(admission_refused());
  }

  auto handshake = co_await support::with_timeout(
      config.handshake_timeout,
      sarvin_wire::respond::respond(*halves.sink, *halves.stream, identity, candidates));
  if (!handshake) {
    co_await halves.sink->close();
    co_return std::unexpected(SessionError{SessionError::Closed{}});
  }
  if (!*handshake) {
    SessionError error = std::move(handshake->error());
    const auto* crypto = std::get_if<sarvin_wire::CryptoError>(&error.kind);
    if (crypto != nullptr &&
        std::holds_alternative<sarvin_wire::CryptoError::PairingMismatch>(crypto->kind) &&
        pairing.record_mismatch()) {
      stop_responder(kPairingResponder);
      platform.ui->pairing_changed(std::nullopt);
      set_error(ErrorKind::Pairing,
                fmt::format("Pairing closed after {} attempts with the wrong code. Start "
                            "pairing again for a new code.",
                            pairing::kWrongCodeLimit));
    }
    co_await halves.sink->close();
    co_return std::unexpected(std::move(error));
  }
  sarvin_wire::respond::Incoming incoming = std::move(**handshake);
  candidates.clear();
  const PeerId peer = PeerId(incoming.keys.remote_static_hash);
  const bool relayed = halves.relayed;
  auto [sender, receiver, session_relayed, strand] = sarvin_wire::session::start_with_limits(
      runtime, std::move(incoming.keys), std::move(halves), kVideoLaneFrames, kVideoLaneBytes);
  (void)session_relayed;
  // The reader holds the lease too: shutdown waits for it, since it waits on the connection.
  session::Inbox inbox(strand, std::move(receiver), lease);

  // An older session of this device stays until the new one has shown it holds the keys,
  // which it must do within the handshake limit.
  const auto deadline = std::chrono::steady_clock::now() + config.handshake_timeout;
  auto first = co_await first_authenticated(inbox, config.idle_timeout, deadline);
  if (!first) {
    sender.close();
    co_return std::unexpected(SessionError{SessionError::Closed{}});
  }

  const std::uint64_t serial = next_serial.fetch_add(1);
  std::string name;
  if (auto record = peers.get(peer)) {
    name = record->display_name;
  } else {
    name = peer.fingerprint();
  }
  auto ctx = session::SessionCtx::new_(self, serial, peer, sender,
                                       relayed ? session::Path::Relay : session::Path::Lan);

  // The task exists, and can be stopped, before its entry is in the map; it starts reading
  // only once registered, so that its greeting finds its own entry.
  auto registered = std::make_shared<support::Notify>();
  auto task = support::spawn(
      runtime, "session",
      [](std::shared_ptr<support::Notify> gate, std::shared_ptr<session::SessionCtx> ctx,
         session::Inbox inbox, session::Received first) -> asio::awaitable<void> {
        co_await gate->notified();
        co_await session::SessionCtx::run(std::move(ctx), std::move(inbox), std::move(first));
      }(registered, ctx, std::move(inbox), std::move(*first)));

  std::optional<SessionEntry> replaced;
  bool refused = false;
  {
    auto sessions_ = sessions.lock();
    // Shutdown sets `stopping` before it empties the map under this lock: a connection that
    // finished its handshake while the host was going down adds no session after that. A
    // revocation marks the device revoked before it looks in the map under this lock: a device
    // revoked since its handshake is refused here, or its entry is found there.
    if (stopping.load() || !peers.is_authorized(peer)) {
      refused = true;
    } else {
      SessionEntry entry{std::move(name), sender, serial, task.abort_handle()};
      auto [it, inserted] = sessions_->try_emplace(peer, std::move(entry));
      if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(entry);
      }
      // From here the session's stop comes through the map, and the pipeline must live on to
      // run its teardown.
      auto pipelines_ = pipelines.lock();
      if (auto p = pipelines_->find(lease->id()); p != pipelines_->end()) {
        p->second.in_session = true;
        p->second.task.reset();
      }
    }
  }
  if (refused) {
    task.abort();  // it has not started reading yet
    (void)co_await task.join();
    sender.close();
    co_return std::unexpected(SessionError{SessionError::Closed{}});
  }
  if (replaced) {
    replaced->sender.close();
    if (replaced->task) {
      replaced->task->abort();
    }
    replaced.reset();
  }
  registered->notify_one();
  refresh();

  (void)co_await task.join();
  co_await ctx->teardown();
  remove_session(peer, serial);
  refresh();
  co_return std::expected<void, SessionError>();
}

}  // namespace keltopc_host_core::host
