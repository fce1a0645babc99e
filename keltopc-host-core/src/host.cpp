/*
 * Starts, runs and stops the host, and reports its state to the user interface. Start loads the
 * identity and the paired devices, chooses a relay, opens the LAN listener when enabled and spawns
 * the background tasks, whose abort handles are kept for shutdown. Host is a thin handle over the
 * shared Inner, whose fields each have a lock of their own. Changes end in a refresh, which takes
 * a snapshot of the state, sets the keep-awake request from it and hands it to the interface.
 */
#include "keltopc_host_core/host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "inner.hpp"
#include "keltopc_host_core/identity.hpp"
#include "listener_options.hpp"
#include "support/blocking.hpp"
#include "support/timeout.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::host {

namespace asio = boost::asio;
using asio::ip::tcp;

// --- Errors ----------------------------------------------------------------------------------

void Errors::set(ErrorKind kind, std::string message) {
  // Each kind has at most one entry, and setting it again moves it to the end. That keeps the most
  // recently set message last: after setting A, B and A again the entries are B, A.
  std::erase_if(entries_, [kind](const auto& entry) { return entry.first == kind; });
  entries_.emplace_back(kind, std::move(message));
}

void Errors::resolve() {
  // A discovery error stays, because a connection that works says nothing about whether the host
  // can be found on the LAN.
  std::erase_if(entries_, [](const auto& entry) { return entry.first != ErrorKind::Discovery; });
}

std::optional<std::string> Errors::last() const {
  if (entries_.empty()) {
    return std::nullopt;
  }
  return entries_.back().second;
}

// --- Inner -----------------------------------------------------------------------------------

Inner::Inner(asio::any_io_executor runtime_, config::HostConfig config_,
             platform::Platform platform_, sarvin_wire::identity::Identity identity_,
             peers::PeerStore peers_, sarvin_wire::Hello hello_)
    : runtime(std::move(runtime_)),
      config(std::move(config_)),
      platform(std::move(platform_)),
      identity(std::move(identity_)),
      peers(std::move(peers_)),
      pairing(config.pairing_lifetime),
      hello(std::move(hello_)),
      limiter("limiter", config.handshake_burst, config.handshake_refill_per_second) {}

void Inner::set_error(ErrorKind kind, std::string message) {
  // The lock lasts for this statement alone. It must be free before the refresh, which locks the
  // errors again to read the last message.
  err.lock()->set(kind, std::move(message));
  refresh();
}

void Inner::resolve_error() { err.lock()->resolve(); }

// The agent's status and the paired count are read before the session lock is taken. The relay,
// LAN and error locks are then taken while it is held, so code that holds one of those must not go
// on to lock the sessions, or the two could deadlock.
HostState Inner::state() {
  const platform::AgentStatus status = platform.agent->status();
  HostState state;
  // The store's snapshot, read without waiting for a save and without holding "sessions".
  state.paired_count = peers.active_count();
  {
    auto sessions_ = sessions.lock();
    state.connected.reserve(sessions_->size());
    for (const auto& [peer, entry] : *sessions_) {
      state.connected.push_back(entry.name);
    }
    state.pairing_open = pairing.current().has_value();
    state.relay_url = *relay.read();
    state.lan_port = *lan.lock();
    state.last_error = err.lock()->last();
  }
  state.agent_running = status.running;
  state.agent_paused = status.paused;
  return state;
}

void Inner::refresh() {
  HostState snapshot = state();
  std::optional<std::string_view> reason;
  // After shutdown has begun a late refresh must not take the keep-awake request again.
  if (stopping.load()) {
  } else if (snapshot.agent_running) {
    // A running agent task takes precedence over connected sessions as the reason; with neither,
    // the empty reason drops the request.
    reason = kAgentTaskReason;
  } else if (!snapshot.connected.empty()) {
    reason = kRemoteSessionReason;
  }
  platform.power->set(reason);
  platform.ui->state_changed(std::move(snapshot));
}

// Revokes in the store first, then cuts the device off, tells the agent and refreshes. The result
// of the save is returned at the end, so the caller still learns of a failure after the device has
// been disconnected.
asio::awaitable<std::expected<bool, HostError>> Inner::revoke(PeerId peer) {
  auto self = shared_from_this();
  // Saving peers.dat blocks; it stays off the runtime's threads.
  // The work owns what it uses: cancelling this wait does not stop the save.
  auto save = [self, peer] { return self->peers.revoke(peer, *self->platform.secrets); };
  auto revoked = co_await support::run_blocking(std::move(save));
  // A save that failed has still revoked the device in memory: it must not stay connected or
  // reachable through its responder while the store says it is revoked.
  stop_responder(peer.fingerprint());
  {
    // This scope releases the session lock before the wait on the agent below; a lock held across
    // a suspension could block other tasks.
    auto sessions_ = sessions.lock();
    if (auto it = sessions_->find(peer); it != sessions_->end()) {
      it->second.sender.close();
      if (it->second.task) {
        it->second.task->abort();
      }
      sessions_->erase(it);
    }
  }
  co_await platform.agent->peer_revoked(peer);
  refresh();
  co_return revoked;
}

// Sets the stopping flag, aborts the tasks, closes the sessions, withdraws the advertisement and
// stops the agent, then waits for the pipelines. The wait has to follow the aborts, since it is
// those that make the pipelines end.
asio::awaitable<void> Inner::shutdown() {
  auto self = shared_from_this();
  stopping.store(true);
  {
    // Connections not yet in the session map; the sessions in it are stopped below.
    auto pipelines_ = pipelines.lock();
    for (auto& [id, entry] : *pipelines_) {
      if (entry.task) {
        entry.task->abort();
      }
    }
  }
  {
    std::map<std::string, support::AbortHandle, std::less<>> taken;
    auto responders_ = responders.lock();
    // Swapping leaves the shared map empty. The local map is declared before the lock, so it is
    // destroyed after the lock is released.
    taken.swap(*responders_);
    for (auto& [key, handle] : taken) {
      handle.abort();
    }
  }
  {
    std::vector<support::AbortHandle> taken;
    auto bg_ = bg.lock();
    taken.swap(*bg_);
    for (auto& handle : taken) {
      handle.abort();
    }
  }
  SessionMap taken_sessions;
  // The sessions are taken out in one step and closed without the lock, so a teardown that needs
  // the session map is not held up.
  sessions.lock()->swap(taken_sessions);
  for (auto& [peer, entry] : taken_sessions) {
    entry.sender.close();
    if (entry.task) {
      entry.task->abort();
    }
  }
  // Cleared here because the local map would otherwise live in the coroutine frame, and keep the
  // entries alive, through the waits below.
  taken_sessions.clear();
  {
    auto adv_ = adv.lock();
    adv_->reset();
  }
  // The keep-awake request goes even when the agent does not stop in time: the caller bounds
  // this whole operation, and a host that is going away must not keep the machine awake.
  platform.power->set(std::nullopt);
  co_await platform.agent->shutdown();
  // Repeated because a refresh that passed the stopping check just before the flag was set may
  // have made the request again in the meantime.
  platform.power->set(std::nullopt);
  // The stopped pipelines end meanwhile. Each, with its session's teardown, has to end while
  // the runtime still runs: a wait left parked on a connection's channels when the runtime goes
  // away is never destroyed (the waiter owns those channels), and an io_context on Windows
  // waits for it without end. Last, so that a slow teardown cannot keep the agent running.
  co_await pipelines_gone();
}

// --- Host ------------------------------------------------------------------------------------

PairingView Host::start_pairing() const { return inner_->start_pairing(); }

void Host::stop_pairing() const { inner_->stop_pairing(); }

std::vector<peers::PeerRecord> Host::peers() const { return inner_->peers.active(); }

HostState Host::state() const { return inner_->state(); }

asio::awaitable<std::expected<bool, HostError>> Host::revoke(PeerId peer) const {
  return inner_->revoke(std::move(peer));
}

asio::awaitable<void> Host::shutdown() const { return inner_->shutdown(); }

// Yields nothing when no pairing window is current.
std::optional<std::string> Host::pairing_url() const {
  if (auto window = inner_->pairing.current()) {
    return window->payload().to_url();
  }
  return std::nullopt;
}

void Host::set_agent_paused(bool paused) const {
  inner_->platform.agent->set_paused(paused);
  // Refreshed at once, so the interface shows the new pause state without waiting for the ticker.
  inner_->refresh();
}

sarvin_wire::discovery::TxtPairs txt_record(std::uint8_t os_kind) {
  std::string os;
  switch (os_kind) {
    case 1:
      os = "mac";
      break;
    case 2:
      os = "win";
      break;
    case 3:
      os = "linux";
      break;
    default:
      os = "other";
      break;
  }
  return {{"os", std::move(os)}, {"v", "1"}};
}

namespace {

// Text that is blank after trimming counts as not set, so an empty override or saved relay falls
// through to the next choice. Invalid UTF-8 is replaced before the trim, which works on the
// repaired text.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  std::string valid = support::utf8::replace_invalid(*text);
  std::string_view inner = support::utf8::trim_white_space(valid);
  if (inner.empty()) {
    return std::nullopt;
  }
  return std::string(inner);
}

// "host:port" of an endpoint: the text after "://" up to the next "/", with the scheme's
// default port when it names none.
std::string probe_address(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    rest = rest.substr(0, slash);
  }
  if (rest.find(':') != std::string_view::npos) {
    return std::string(rest);
  }
  const bool tls = endpoint.substr(0, 6) == "wss://";
  return fmt::format("{}:{}", rest, tls ? 443 : 80);
}

asio::awaitable<bool> tcp_reachable(std::string address) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:443" gives
  // the port "443" and the host "[::1]", whose brackets are removed below because the resolver
  // takes a bare address.
  const auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  boost::system::error_code error;
  auto endpoints =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return false;
  }
  tcp::socket socket(executor);
  // Tries the resolved endpoints in turn until one accepts; the error is that of the last attempt
  // when none does.
  co_await asio::async_connect(socket, endpoints,
                               asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return false;
  }
  // The connection was made just to learn that it can be, so an error on closing does not change
  // the answer.
  socket.close(error);
  co_return true;
}

bool is_wss(std::string_view endpoint) {
  if (endpoint.size() < 6) {
    return false;
  }
  std::string scheme(endpoint.substr(0, 6));
  std::ranges::transform(scheme, scheme.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return scheme == "wss://";
}

// The refresh ticker: a refresh now and then at every interval, until aborted.
asio::awaitable<void> refresh_ticker(std::shared_ptr<Inner> inner) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Comes before the first wait, so the first refresh does not take a whole interval to arrive.
    inner->refresh();
    timer.expires_after(inner->config.refresh_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// The command line wins, then a saved relay that is not one of the built-in endpoints. A saved
// built-in endpoint is not treated as a choice: it leads to the probe, which lets a host that
// saved the retired one move on.
asio::awaitable<std::string> choose_relay(const config::HostConfig& config) {
  std::string chosen;
  if (auto command_line = trimmed(config.relay_override)) {
    chosen = std::move(*command_line);
  } else if (auto saved = trimmed(config.saved_relay);
             saved && !config.relay_endpoints.contains(*saved)) {
    chosen = std::move(*saved);
  } else {
    const std::string& preferred = config.relay_endpoints.default_;
    // A task of its own: a name lookup does not stop when cancelled, and the limit must hold
    // however long it takes.
    auto reached = co_await support::run_with_timeout(
        config.relay_probe_timeout, "relay probe", tcp_reachable(probe_address(preferred)));
    // A probe that timed out and one that was refused both lead to the fallback, which is taken
    // without a probe of its own.
    chosen = reached && *reached ? preferred : config.relay_endpoints.fallback;
  }
  if (!is_wss(chosen)) {
    std::fprintf(stderr, "host: the relay endpoint %s is not wss://; relayed records cross the "
                 "network without TLS\n", chosen.c_str());
  }
  co_return chosen;
}

// Steps that can fail the start come before the accept loop, the responders and the ticker are
// spawned, so an early return leaves none of those running. The relay is chosen before the
// listener opens, so an unreachable default relay can delay the start by up to the probe's time
// limit.
asio::awaitable<std::expected<Host, HostError>> Host::start(asio::any_io_executor runtime,
                                                            config::HostConfig config,
                                                            platform::Platform platform) {
  std::error_code fs_error;
  std::filesystem::create_directories(config.data_dir, fs_error);
  if (fs_error) {
    co_return std::unexpected(HostError::failed(fmt::format("data dir: {}", fs_error.message())));
  }
  auto identity = identity::load_or_create(*platform.secrets);
  if (!identity) {
    co_return std::unexpected(std::move(identity.error()));
  }
  auto store = peers::PeerStore::load(config.data_dir / peers::kFileName, *platform.secrets);
  if (!store) {
    co_return std::unexpected(std::move(store.error()));
  }
  sarvin_wire::Hello hello;
  hello.name = config.host_name;
  hello.app_version = config.app_version;
  // Worked out while the platform is still here; it is moved into Inner below. An override
  // replaces the derived bits as a whole rather than adding to them.
  hello.caps = config.caps_override ? *config.caps_override : config::host_capabilities(platform);
  hello.os = config.os_kind;
  hello.byte_a = 1;
  hello.byte_b = 1;

  // Config and platform are moved from here on and must be reached through Inner.
  auto inner = std::make_shared<Inner>(runtime, std::move(config), std::move(platform),
                                       std::move(*identity), std::move(*store), std::move(hello));
  std::string relay = co_await choose_relay(inner->config);
  *inner->relay.write() = std::move(relay);

  if (inner->config.lan_enabled) {
    tcp::resolver resolver(runtime);
    boost::system::error_code error;
    auto addresses = co_await resolver.async_resolve(
        "0.0.0.0", std::to_string(inner->config.lan_port),
        asio::redirect_error(asio::use_awaitable, error));
    std::optional<tcp::acceptor> listener;
    if (!error) {
      // The first address that opens, binds and listens is used. A candidate that fails at one
      // step skips the rest and is closed at the end of its turn, with its error kept for the
      // message below.
      for (const auto& address : addresses) {
        tcp::acceptor candidate(runtime);
        candidate.open(address.endpoint().protocol(), error);
        if (!error) {
          detail::claim_port(candidate, error);
          candidate.bind(address.endpoint(), error);
        }
        if (!error) {
          candidate.listen(asio::socket_base::max_listen_connections, error);
        }
        if (!error) {
          listener.emplace(std::move(candidate));
          break;
        }
      }
    }
    if (!listener) {
      co_return std::unexpected(
          HostError::failed(fmt::format("LAN listener: {}", error.message())));
    }
    // Asks for the port actually bound, which differs from the configured one when that is 0 and
    // the system picks a free port. The state and the advertisement both use this value.
    const auto local = listener->local_endpoint(error);
    if (error) {
      co_return std::unexpected(HostError::failed(error.message()));
    }
    *inner->lan.lock() = local.port();
    if (inner->config.mdns_enabled) {
      auto advertiser =
          inner->config.advertiser
              ? inner->config.advertiser(inner->config.host_name, local.port(),
                                         txt_record(inner->config.os_kind))
              : std::expected<std::unique_ptr<config::Advertisement>, std::string>(
                    std::unexpect, "no advertiser");
      if (advertiser) {
        *inner->adv.lock() = std::move(*advertiser);
      } else {
        // Missing discovery does not fail the start: the listener works without it, and the error
        // is shown in the state instead.
        inner->set_error(ErrorKind::Discovery,
                         fmt::format("LAN discovery unavailable: {}", advertiser.error()));
      }
    }
    auto accept_loop =
        support::spawn(runtime, "LAN accept loop", inner->start_lan(std::move(*listener)));
    // Without the stored handle shutdown could not end the accept loop.
    inner->bg.lock()->push_back(accept_loop.abort_handle());
  }

  for (const auto& record : inner->peers.active()) {
    auto peer = record.id();
    auto token = record.token();
    // A record whose id or token cannot be obtained is skipped, so one bad entry does not keep the
    // other devices from getting their responders.
    if (peer && token) {
      inner->start_peer_responder(*peer, std::move(*token));
    }
  }

  auto ticker = support::spawn(runtime, "host refresh", refresh_ticker(inner));
  inner->bg.lock()->push_back(ticker.abort_handle());

  if (inner->config.auto_pair) {
    (void)inner->start_pairing();
  }
  // Gives the interface a state that includes the LAN port, the relay and a pairing window opened
  // just above.
  inner->refresh();
  co_return Host(std::move(inner));
}

}  // namespace keltopc_host_core::host
