/*
 * Runs a real host against the fake platform and talks to it over TCP as a phone would. The
 * fixture prepares the configuration, writes paired phones into the peer store before the host
 * starts, and takes everything down in a fixed order. A phone session makes the handshake, then
 * sends frames and waits for answers within a limit. The session's writer and raw test records
 * share one locked sink, so they cannot mix on the wire. Port and host key come from the running
 * host, so it has to be started before a phone connects.
 */
#include "testing/host_harness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "sarvin_wire/lan.hpp"
#include "support/async_mutex.hpp"
#include "support/encoding.hpp"
#include "support/random.hpp"
#include "support/timeout.hpp"
#include "testing/host_probe.hpp"
#include "testing/phone.hpp"

namespace testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using sarvin_wire::SessionError;

PhoneKeys PhoneKeys::generate() {
  auto identity = sarvin_wire::identity::Identity::generate();
  if (!identity) {
    ADD_FAILURE() << identity.error();
    std::abort();
  }
  const auto id = sarvin_wire::identity::PeerId::of(identity->public_key());
  return PhoneKeys{std::move(*identity), id};
}

// --- PhoneSession ----------------------------------------------------------------------------

// The transport's sink behind a lock, so that the session's writer and send_raw take turns.
class PhoneSession::SharedSink {
 public:
  explicit SharedSink(std::unique_ptr<sarvin_wire::transport::RecordSink> sink)
      : sink_(std::move(sink)) {}

  asio::awaitable<std::expected<void, sarvin_wire::TransportError>> send(support::Bytes record) {
    // The guard lives across the wait for the send, so a second record starts only after the first
    // has finished. A std::mutex would not do, as the coroutine may resume on another thread.
    auto guard = co_await mutex_.lock();
    co_return co_await sink_->send(std::move(record));
  }

  asio::awaitable<void> close() {
    auto guard = co_await mutex_.lock();
    co_await sink_->close();
  }

 private:
  support::AsyncMutex mutex_;
  std::unique_ptr<sarvin_wire::transport::RecordSink> sink_;
};

namespace {

// What the session's writer holds: the shared sink.
class WriterSink final : public sarvin_wire::transport::RecordSink {
 public:
  // The session wants sole ownership of its sink; this wrapper gives it that while PhoneSession
  // keeps the same shared sink for send_raw().
  explicit WriterSink(std::shared_ptr<PhoneSession::SharedSink> shared)
      : shared_(std::move(shared)) {}

  asio::awaitable<std::expected<void, sarvin_wire::TransportError>> send(
      support::Bytes record) override {
    co_return co_await shared_->send(std::move(record));
  }
  asio::awaitable<void> close() override { co_await shared_->close(); }

 private:
  std::shared_ptr<PhoneSession::SharedSink> shared_;
};

}  // namespace

asio::awaitable<std::expected<PhoneSession, SessionError>> PhoneSession::over(
    sarvin_wire::transport::Halves halves, const PhoneKeys& phone,
    const sarvin_wire::identity::PublicKey& host_public, support::ByteView prologue) {
  auto keys = co_await phone_handshake(*halves.sink, *halves.stream, phone.identity.secret(),
                                       host_public, prologue);
  if (!keys) {
    co_return std::unexpected(std::move(keys.error()));
  }
  auto executor = co_await asio::this_coro::executor;
  auto sink = std::make_shared<SharedSink>(std::move(halves.sink));
  // The real sink has just moved into the shared one, so the wrapper must take its place before
  // start() consumes the halves.
  halves.sink = std::make_unique<WriterSink>(sink);
  auto session = sarvin_wire::session::start(executor, std::move(*keys), std::move(halves));
  co_return PhoneSession(std::move(session.sender), std::move(session.receiver), std::move(sink));
}

asio::awaitable<std::expected<PhoneSession, SessionError>> PhoneSession::connect(
    std::uint16_t port, const PhoneKeys& phone, const sarvin_wire::identity::PublicKey& host_public,
    support::ByteView prologue) {
  co_return co_await connect(asio::ip::address_v4::loopback(), port, phone, host_public,
                             prologue);
}

asio::awaitable<std::expected<PhoneSession, SessionError>> PhoneSession::connect(
    asio::ip::address address, std::uint16_t port, const PhoneKeys& phone,
    const sarvin_wire::identity::PublicKey& host_public, support::ByteView prologue) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code error;
  // redirect_error turns a refused connection into a value, so it goes back as a SessionError,
  // like a failed handshake, and not as an exception.
  co_await socket.async_connect(tcp::endpoint(address, port),
                                asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return std::unexpected(SessionError{sarvin_wire::lan::io(error)});
  }
  co_return co_await over(sarvin_wire::lan::from_tcp(std::move(socket)), phone, host_public,
                          prologue);
}

bool PhoneSession::send(const sarvin_wire::Frame& frame) { return sender_.send(frame).has_value(); }

// Goes round the session's sender: the bytes reach the transport as given, so a test can send a
// record the session itself would not produce.
asio::awaitable<bool> PhoneSession::send_raw(support::Bytes record) {
  auto sent = co_await sink_->send(std::move(record));
  co_return sent.has_value();
}

asio::awaitable<std::optional<std::expected<sarvin_wire::Frame, SessionError>>> PhoneSession::recv(
    std::chrono::milliseconds limit) {
  // There are three outcomes: an empty optional when the limit runs out, a session error inside
  // it, or a frame.
  auto received = co_await support::with_timeout(limit, receiver_.recv());
  if (!received) {
    co_return std::nullopt;
  }
  co_return std::move(*received);
}

asio::awaitable<std::optional<sarvin_wire::ControlFrame>> PhoneSession::next_control(
    std::chrono::milliseconds limit) {
  // One deadline covers the whole call, so skipped frames do not prolong it: with a limit of 500
  // ms and some other frame after 200 ms, the next recv() gets about 300. The cast cuts off
  // fractions, so with less than a millisecond left, or a limit of zero, it gives up without
  // reading.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      co_return std::nullopt;
    }
    auto received = co_await recv(left);
    if (!received) {
      co_return std::nullopt;
    }
    if (!*received) {
      // Only a transport error counts as the end; after another session error the loop reads on.
      // The caller cannot tell this end from a timeout.
      if (std::holds_alternative<sarvin_wire::TransportError>(received->error().kind)) {
        co_return std::nullopt;
      }
      continue;
    }
    if (auto* control = std::get_if<sarvin_wire::ControlFrame>(&**received)) {
      co_return std::move(*control);
    }
  }
}

// Takes the next control frame as the reply without matching it to the request, so one left unread
// from earlier would be returned in its place.
asio::awaitable<std::optional<sarvin_wire::ControlFrame>> PhoneSession::ask(
    sarvin_wire::ControlFrame request, std::chrono::milliseconds limit) {
  if (!send(sarvin_wire::Frame(std::move(request)))) {
    co_return std::nullopt;
  }
  co_return co_await next_control(limit);
}

asio::awaitable<std::optional<sarvin_wire::Hello>> PhoneSession::greet(std::string name,
                                                                       std::uint32_t caps,
                                                                       std::uint8_t os) {
  sarvin_wire::Hello hello;
  hello.name = std::move(name);
  hello.app_version = "1.0";
  hello.caps = caps;
  hello.os = os;
  auto reply = co_await ask(sarvin_wire::ControlFrame(std::move(hello)));
  if (!reply) {
    co_return std::nullopt;
  }
  if (auto* host_hello = std::get_if<sarvin_wire::Hello>(&*reply)) {
    co_return std::move(*host_hello);
  }
  co_return std::nullopt;
}

// Reads and throws away whatever still arrives until a transport error shows the end, so frames a
// test cares about have to be read first.
asio::awaitable<bool> PhoneSession::closed_within(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      co_return false;
    }
    auto received = co_await recv(left);
    if (!received) {
      co_return false;
    }
    if (!*received &&
        std::holds_alternative<sarvin_wire::TransportError>(received->error().kind)) {
      co_return true;
    }
  }
}

// --- HostFixture -----------------------------------------------------------------------------

namespace {

}  // namespace

HostFixture::HostFixture(std::function<void(keltopc_host_core::config::HostConfig&)> adjust) {
  config = keltopc_host_core::config::HostConfig::new_(dir_ / "data", "Test PC", 3);
  config.app_version = "0.1.0-test";
  config.relay_endpoints = {closed_relay(), closed_relay(), closed_relay() + "retired"};
  config.relay_override = closed_relay();
  config.mdns_enabled = false;
  // A phone's handshake and first record must come within this, on a machine however busy; a
  // test of the cut itself sets its own.
  config.handshake_timeout = std::chrono::seconds(30);
  config.relay_retry = std::chrono::milliseconds(200);
  config.relay_probe_timeout = std::chrono::milliseconds(200);
  // Runs last, so a test can override each value set above; an empty function keeps them as they
  // are.
  if (adjust) {
    adjust(config);
  }
}

HostFixture::~HostFixture() {
  shutdown();
  // A real agent host keeps its coordinator's loop waiting on the runtime for as long as it
  // lives: it goes first, or the runtime's threads would never run out of work.
  agent.reset();
  runtime.stop();
}

// Writes straight to the store file, without a pairing exchange. Both this and start() go by
// config.data_dir, so a test that changes the directory has to do so before pairing.
PhoneKeys HostFixture::pair_phone(std::string name, bool with_token) {
  EXPECT_FALSE(host_) << "pair phones before the host starts";
  PhoneKeys phone = PhoneKeys::generate();
  std::filesystem::create_directories(config.data_dir);
  auto store = keltopc_host_core::peers::PeerStore::load(
      config.data_dir / keltopc_host_core::peers::kFileName, *fake.secrets);
  EXPECT_TRUE(store.has_value());
  std::array<std::uint8_t, 16> token{};
  if (with_token) {
    (void)support::fill_random(token);
  }
  // Without a token the store gets an empty view, not the sixteen zero bytes of the unfilled
  // array.
  auto added = store->add_paired(phone.id, phone.identity.public_key(),
                                 with_token ? support::ByteView(token) : support::ByteView(),
                                 std::nullopt, *fake.secrets);
  EXPECT_TRUE(added.has_value());
  if (!name.empty()) {
    (void)store->update_from_hello(phone.id, name, "iOS", *fake.secrets);
  }
  return phone;
}

keltopc_host_core::host::Host& HostFixture::start() {
  auto bundle = fake.bundle();
  if (agent) {
    bundle.agent = agent;
  }
  auto started =
      run(keltopc_host_core::host::Host::start(runtime.executor(), config, std::move(bundle)));
  if (!started) {
    ADD_FAILURE() << "host did not start: " << started.error().text();
    std::abort();
  }
  host_.emplace(std::move(*started));
  return *host_;
}

// Needs a started host. If the host has no LAN port, this records a test failure and returns 0.
std::uint16_t HostFixture::lan_port() {
  auto port = host_->state().lan_port;
  EXPECT_TRUE(port.has_value());
  return port.value_or(0);
}

sarvin_wire::identity::PublicKey HostFixture::host_public() {
  return HostProbe(*host_).public_key();
}

// Ends the process when the connection fails; a test that expects a refusal can call
// PhoneSession::connect() itself and look at the error.
PhoneSession HostFixture::connect(const PhoneKeys& phone) {
  auto session = run(PhoneSession::connect(lan_port(), phone, host_public()));
  if (!session) {
    ADD_FAILURE() << "phone could not connect: " << session.error().message();
    std::abort();
  }
  return std::move(*session);
}

void HostFixture::shutdown() {
  if (!host_ || shut_down_) {
    return;
  }
  shut_down_ = true;
  run(host_->shutdown());
  // The pipelines of aborted sessions finish on their own; wait until each has let go of the
  // host, so that nothing is still running when the fakes go away.
  std::weak_ptr<keltopc_host_core::host::Inner> inner = host_->inner();
  // The weak pointer taken above does not keep the shared state alive, so with the fixture's own
  // host gone it expires once the last session lets go.
  host_.reset();
  // A session context or task still holding the host after its session ended is a leak.
  EXPECT_TRUE(eventually([&] { return inner.expired(); }, std::chrono::seconds(10)))
      << "the host's shared state outlived its shutdown";
}

// Tries the condition before looking at the clock, so even a limit of zero gives it one chance.
// With 12 ms the checks fall at about 0, 5, 10 and 15 ms: the last sleep may overrun the limit,
// but the condition gets a final look after it.
bool HostFixture::eventually(const std::function<bool()>& condition,
                             std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testing
