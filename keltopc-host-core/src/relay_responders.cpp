// The relay responders: one per paired device with a rendezvous token and one for the open
// pairing window. Each waits in its relay room, hands an arriving connection to the connection
// pipeline and comes back after a pause.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "inner.hpp"
#include "sarvin_wire/relay.hpp"
#include "support/secret.hpp"
#include "support/timeout.hpp"

namespace keltopc_host_core::host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kResponderTask = "relay responder";
constexpr std::string_view kPairingResponderTask = "pairing responder";
constexpr std::string_view kRelayConnectionTask = "relay connection";

// The relay endpoint chosen at start-up, if any.
std::optional<std::string> relay_endpoint(Inner& inner) {
  return *inner.relay.read();
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// One relay connection's pipeline. It keeps the room's slot until the connection is over.
asio::awaitable<void> serve_connection(std::shared_ptr<Inner> inner,
                                       sarvin_wire::transport::Halves halves,
                                       std::vector<Candidate> candidates, RelaySlot slot,
                                       std::shared_ptr<PipelineLease> lease) {
  (void)co_await inner->establish_and_serve(std::move(halves), std::move(candidates),
                                            std::move(lease));
  (void)slot;
}

// Connects to the room and, when that works, runs the pipeline for the connection. The
// pipeline is a task of its own: aborting the responder while it waits here stops the waiting,
// never the pipeline, so a session that started still ends with its full clean-up (its own
// stop comes through the session map; before the session, shutdown stops the pipeline).
// Owns what connecting uses: when the limit passes first, the connection attempt is left to
// end on its own (a name lookup cannot be stopped) and must not refer to the responder's frame.
asio::awaitable<std::expected<sarvin_wire::transport::Halves, sarvin_wire::TransportError>>
connect_owned(std::string endpoint, support::SecretBytes token) {
  co_return co_await sarvin_wire::relay::connect(std::move(endpoint), token.span());
}

asio::awaitable<void> attempt(const std::shared_ptr<Inner>& inner, const std::string& endpoint,
                              support::ByteView token, RelaySlot slot,
                              std::vector<Candidate> candidates) {
  auto connected = co_await support::run_with_timeout(
      inner->config.handshake_timeout, "relay connect",
      connect_owned(endpoint, support::SecretBytes(token)));
  if (!connected || !*connected) {
    co_return;
  }
  auto pipeline = inner->spawn_pipeline(
      std::string(kRelayConnectionTask),
      [inner, halves = std::move(**connected), candidates = std::move(candidates),
       slot = std::move(slot)](auto lease) mutable {
        return serve_connection(inner, std::move(halves), std::move(candidates), std::move(slot),
                                std::move(lease));
      });
  (void)co_await pipeline.join();
}

Candidate peer_candidate(const std::shared_ptr<Inner>& inner, const PeerId& device) {
  return Candidate(support::SecretBytes(), [inner, device](const PeerId& peer, const auto&) {
    if (peer != device) {
      return false;
    }
    auto record = inner->peers.get(peer);
    return record.has_value() && !record->is_revoked;
  });
}

asio::awaitable<void> peer_responder(std::shared_ptr<Inner> inner, PeerId device,
                                     support::Bytes token) {
  const std::string room = sarvin_wire::relay::hello_text(token);
  for (;;) {
    auto record = inner->peers.get(device);
    if (!record || record->is_revoked) {
      co_return;
    }
    auto endpoint = relay_endpoint(*inner);
    if (!endpoint) {
      co_return;
    }
    if (auto slot = RelaySlot::take(inner, room)) {
      std::vector<Candidate> candidates;
      candidates.push_back(peer_candidate(inner, device));
      co_await attempt(inner, *endpoint, token, std::move(*slot), std::move(candidates));
    }
    co_await pause(inner->config.relay_retry);
  }
}

asio::awaitable<void> pairing_responder(std::shared_ptr<Inner> inner, pairing::Window window) {
  const support::ByteView token = window.payload().rendezvous_token();
  const std::string room = sarvin_wire::relay::hello_text(token);
  while (window.is_open()) {
    auto endpoint = relay_endpoint(*inner);
    if (!endpoint) {
      co_return;
    }
    if (auto slot = RelaySlot::take(inner, room)) {
      std::vector<Candidate> candidates;
      candidates.push_back(inner->pairing_candidate(window));
      co_await attempt(inner, *endpoint, token, std::move(*slot), std::move(candidates));
    }
    if (!window.is_open()) {
      co_return;
    }
    co_await pause(inner->config.relay_retry);
  }
}

}  // namespace

std::optional<RelaySlot> RelaySlot::take(std::shared_ptr<Inner> inner, std::string token) {
  {
    auto slots = inner->relay_slots.lock();
    if (!slots->insert(token).second) {
      return std::nullopt;
    }
  }
  return RelaySlot(std::move(inner), std::move(token));
}

RelaySlot::RelaySlot(std::shared_ptr<Inner> inner, std::string token)
    : inner_(std::move(inner)), token_(std::move(token)) {}

RelaySlot::RelaySlot(RelaySlot&& other) noexcept
    : inner_(std::move(other.inner_)), token_(std::move(other.token_)) {}

RelaySlot::~RelaySlot() {
  if (inner_) {
    auto slots = inner_->relay_slots.lock();
    slots->erase(token_);
  }
}

void Inner::set_responder(std::string key, support::AbortHandle handle) {
  auto responders_ = responders.lock();
  // Checked under the lock that shutdown empties the map under: a responder registered after
  // that would run on unseen.
  if (stopping.load()) {
    handle.abort();
    return;
  }
  auto [it, inserted] = responders_->try_emplace(std::move(key), handle);
  if (!inserted) {
    it->second.abort();
    it->second = std::move(handle);
  }
}

void Inner::stop_responder(std::string_view key) {
  auto responders_ = responders.lock();
  if (auto it = responders_->find(key); it != responders_->end()) {
    it->second.abort();
    responders_->erase(it);
  }
}

void Inner::start_peer_responder(const PeerId& peer, support::Bytes token) {
  // Without a token there is no room to wait in.
  if (token.empty() || stopping.load()) {
    return;
  }
  auto task = support::spawn(runtime, std::string(kResponderTask),
                             peer_responder(shared_from_this(), peer, std::move(token)));
  set_responder(peer.fingerprint(), task.abort_handle());
}

support::AbortHandle Inner::start_pairing_responder(const pairing::Window& window) {
  if (stopping.load()) {
    return {};
  }
  return support::spawn(runtime, std::string(kPairingResponderTask),
                        pairing_responder(shared_from_this(), window))
      .abort_handle();
}

}  // namespace keltopc_host_core::host
