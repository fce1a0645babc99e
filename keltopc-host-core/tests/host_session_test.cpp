// End-to-end: a real host on the fake platform, phones over loopback TCP.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <atomic>
#include <fstream>
#include <mutex>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include "keltopc_host_core/host.hpp"
#include "keltopc_host_core/session.hpp"
#include "sarvin_wire/lan.hpp"
#include "support/timeout.hpp"
#include "inner.hpp"
#include "testing/host_harness.hpp"
#include "testing/host_probe.hpp"
#include "testing/phone.hpp"
#include "testing/tls/refused_port.hpp"

namespace {

namespace asio = boost::asio;
namespace control = sarvin_wire::control;
using asio::ip::tcp;
using keltopc_host_core::HostError;
using sarvin_wire::ControlFrame;
using testing::HostFixture;
using testing::PhoneSession;
using namespace std::chrono_literals;

ControlFrame error(std::uint8_t code, std::string text) {
  return ControlFrame(control::Error{code, std::move(text)});
}

TEST(HostSession, GreetingsPingsAndStatus) {
  HostFixture fixture;
  auto phone = fixture.pair_phone("Stored name");
  fixture.start();
  auto session = fixture.connect(phone);

  // Registered at the first record; before the device's greeting the entry carries the
  // stored name.
  EXPECT_TRUE(fixture.host().state().connected.empty());
  ASSERT_TRUE(fixture.run(session.ask(ControlFrame(control::Ping{3}))));
  EXPECT_TRUE(HostFixture::eventually(
      [&] { return fixture.host().state().connected == std::vector<std::string>{"Stored name"}; }));

  auto hello = fixture.run(session.greet("  Anna\x01s phone  ", 0, 4));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->name, "Test PC");
  EXPECT_EQ(hello->app_version, "0.1.0-test");
  EXPECT_EQ(hello->os, 3);
  EXPECT_EQ(hello->byte_a, 1);
  EXPECT_EQ(hello->byte_b, 1);
  EXPECT_EQ(hello->caps, testing::HostProbe(fixture.host()).caps());
  // Trimmed, control characters replaced, before the name reaches the host state.
  EXPECT_EQ(fixture.host().state().connected,
            std::vector<std::string>{"Anna\xEF\xBF\xBDs phone"});
  EXPECT_EQ(fixture.host().peers().front().os, "iOS");

  for (std::uint32_t value : {0U, 4294967295U}) {
    auto pong = fixture.run(session.ask(ControlFrame(control::Ping{value})));
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(*pong, ControlFrame(control::Pong{value}));
  }
  auto status = fixture.run(session.ask(ControlFrame(control::GetStatus{})));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(std::holds_alternative<control::Status>(*status));

  // A device's replies and host-side kinds get no answer: the next answer is the Pong.
  session.send(sarvin_wire::Frame(ControlFrame(control::Status{"{}"})));
  auto pong = fixture.run(session.ask(ControlFrame(control::Ping{7})));
  EXPECT_EQ(pong, ControlFrame(control::Pong{7}));
}

TEST(HostSession, StatusRefusedWithoutTheCapability) {
  HostFixture fixture([](auto& config) { config.caps_override = 0; });
  auto phone = fixture.pair_phone();
  fixture.start();
  auto session = fixture.connect(phone);
  auto reply = fixture.run(session.ask(ControlFrame(control::GetStatus{})));
  EXPECT_EQ(reply, error(9, "this host does not report its status"));
}

TEST(HostSession, AgentKindsGoToTheAgentHost) {
  HostFixture fixture;
  auto phone = fixture.pair_phone();
  fixture.fake.agent->set_handler([](const auto& peer, const ControlFrame& frame) {
    std::vector<ControlFrame> replies;
    if (std::holds_alternative<control::GetMemory>(frame)) {
      replies.push_back(ControlFrame(control::Memory{"[]"}));
      replies.push_back(ControlFrame(control::HostText66{peer.name}));
    }
    return replies;
  });
  fixture.start();
  auto session = fixture.connect(phone);
  ASSERT_TRUE(fixture.run(session.greet("Anna", 1U << 3)));

  EXPECT_EQ(fixture.run(session.ask(ControlFrame(control::GetMemory{}))),
            ControlFrame(control::Memory{"[]"}));
  EXPECT_EQ(fixture.run(session.next_control()), ControlFrame(control::HostText66{"Anna"}));
  // An empty answer sends nothing: the next frame is the Pong.
  ASSERT_TRUE(session.send(sarvin_wire::Frame(ControlFrame(control::StopTasks{}))));
  EXPECT_EQ(fixture.run(session.ask(ControlFrame(control::Ping{1}))),
            ControlFrame(control::Pong{1}));
  const auto handled = fixture.fake.agent->handled();
  ASSERT_EQ(handled.size(), 2U);
  EXPECT_EQ(handled[0].peer.name, "Anna");
  EXPECT_EQ(handled[0].peer.peer, phone.id);
  EXPECT_EQ(handled[0].peer.caps, 1U << 3);
}

TEST(HostSession, NewerSessionReplacesTheOlderOnlyOnceItHasSpoken) {
  HostFixture fixture;
  auto phone = fixture.pair_phone("Phone");
  fixture.start();
  auto first = fixture.connect(phone);
  ASSERT_TRUE(fixture.run(first.greet("First")));

  auto second = fixture.connect(phone);
  // The handshake alone does not displace the live session.
  EXPECT_EQ(fixture.run(first.ask(ControlFrame(control::Ping{1}))),
            ControlFrame(control::Pong{1}));
  EXPECT_EQ(fixture.host().state().connected, std::vector<std::string>{"First"});

  EXPECT_EQ(fixture.run(second.ask(ControlFrame(control::Ping{2}))),
            ControlFrame(control::Pong{2}));
  EXPECT_TRUE(fixture.run(first.closed_within(30s)));
  ASSERT_TRUE(fixture.run(second.greet("Second")));
  EXPECT_TRUE(HostFixture::eventually(
      [&] { return fixture.host().state().connected == std::vector<std::string>{"Second"}; }));
  // The first session's end released its own keys and left the newer entry alone.
  EXPECT_TRUE(HostFixture::eventually([&] { return fixture.fake.input->released().size() == 1; }));
  EXPECT_TRUE(testing::HostProbe(fixture.host()).is_connected(phone.id));
}

TEST(HostSession, OwnerRemovesAnotherDevice) {
  HostFixture fixture;
  auto owner = fixture.pair_phone("Owner");
  auto member = fixture.pair_phone("Member");
  fixture.start();
  auto owner_session = fixture.connect(owner);
  auto member_session = fixture.connect(member);
  ASSERT_TRUE(fixture.run(member_session.greet("Member")));

  // A member may not remove another device; malformed ids are refused as such.
  EXPECT_EQ(fixture.run(member_session.ask(ControlFrame(control::RemovePeer{owner.id.to_hex()}))),
            error(9, "Only the owner's device can remove another device."));
  for (std::string bad : {owner.id.to_hex().substr(1), "zz" + owner.id.to_hex().substr(2)}) {
    EXPECT_EQ(fixture.run(owner_session.ask(ControlFrame(control::RemovePeer{bad}))),
              error(4, "not a peer id"));
  }

  std::string upper = member.id.to_hex();
  for (auto& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto reply =
      fixture.run(owner_session.ask(ControlFrame(control::RemovePeer{"  " + upper + " "})));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(std::holds_alternative<control::Peers>(*reply));
  EXPECT_TRUE(fixture.run(member_session.closed_within(30s)));
  EXPECT_EQ(fixture.fake.agent->revoked(), std::vector<keltopc_host_core::platform::PeerId>{member.id});
  EXPECT_EQ(fixture.host().peers().size(), 1U);
  EXPECT_TRUE(HostFixture::eventually([&] { return !testing::HostProbe(fixture.host()).is_connected(member.id); }));
  EXPECT_TRUE(HostFixture::eventually([&] { return fixture.fake.input->released().size() == 1; }));

  // The revoked device cannot come back.
  auto again = fixture.run(PhoneSession::connect(fixture.lan_port(), member, fixture.host_public()));
  EXPECT_FALSE(again.has_value());
}

TEST(HostSession, DeviceRemovesItself) {
  HostFixture fixture;
  (void)fixture.pair_phone("Owner");
  auto member = fixture.pair_phone("Member");
  fixture.start();
  auto session = fixture.connect(member);
  ASSERT_TRUE(session.send(sarvin_wire::Frame(ControlFrame(control::RemovePeer{member.id.to_hex()}))));
  // No Peers frame: the session simply ends.
  EXPECT_TRUE(fixture.run(session.closed_within(30s)));
  // The rest of the revocation still ran, although the device's own session ended first.
  EXPECT_TRUE(HostFixture::eventually([&] { return fixture.fake.agent->revoked().size() == 1; }));
  EXPECT_EQ(fixture.host().peers().size(), 1U);
  EXPECT_TRUE(HostFixture::eventually([&] {
    auto state = fixture.fake.ui->last_state();
    return state && state->connected.empty() && state->paired_count == 1;
  }));
}

TEST(HostSession, RevocationThatCannotBeSavedStillDisconnects) {
  HostFixture fixture;
  auto phone = fixture.pair_phone("Phone");
  fixture.start();
  auto session = fixture.connect(phone);
  ASSERT_TRUE(fixture.run(session.greet("Phone")));
  fixture.fake.secrets->fail_protect(HostError::failed("vault locked"));

  auto revoked = fixture.run(fixture.host().revoke(phone.id));
  ASSERT_FALSE(revoked.has_value());
  EXPECT_NE(revoked.error().text().find("vault locked"), std::string::npos);
  EXPECT_TRUE(fixture.run(session.closed_within(30s)));
  EXPECT_TRUE(fixture.host().peers().empty());
}

// A device revoked between its handshake and its first record must not get a session: its
// record is refused, the connection closes and nothing it sent is acted on.
TEST(HostSession, DeviceRevokedAfterItsHandshakeGetsNoSession) {
  HostFixture fixture;
  auto owner = fixture.pair_phone("Owner");
  auto phone = fixture.pair_phone("Phone");
  fixture.start();
  auto session = fixture.connect(phone);
  ASSERT_TRUE(fixture.run(fixture.host().revoke(phone.id)).value_or(false));

  ASSERT_TRUE(session.send(sarvin_wire::Frame(
      sarvin_wire::InputFrame(sarvin_wire::input::PointerDelta{3, 4}))));
  EXPECT_FALSE(fixture.run(session.greet("Phone")).has_value());
  EXPECT_TRUE(fixture.run(session.closed_within(30s)));
  EXPECT_FALSE(testing::HostProbe(fixture.host()).is_connected(phone.id));
  EXPECT_TRUE(fixture.host().state().connected.empty());
  EXPECT_TRUE(fixture.fake.input->injected().empty());
  (void)owner;
}

// Records that do not open do not keep a connection that has not proven its keys: it ends at
// the handshake limit however often they come, while the idle limit is far away. The limit is
// long enough for the phone's own handshake, which must come within it, on a busy machine.
TEST(HostSession, JunkAfterTheHandshakeDoesNotRenewTheFirstRecordWait) {
  HostFixture fixture([](auto& config) {
    config.idle_timeout = 1h;
    config.handshake_timeout = 5s;
  });
  auto phone = fixture.pair_phone();
  fixture.start();
  const std::uint16_t port = fixture.lan_port();
  const auto& host_public = fixture.host_public();
  auto closed = fixture.run(
      [](std::uint16_t port, const testing::PhoneKeys& phone,
         const sarvin_wire::identity::PublicKey& host_public) -> asio::awaitable<bool> {
        tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                      asio::use_awaitable);
        auto halves = sarvin_wire::lan::from_tcp(std::move(socket));
        auto keys = co_await testing::phone_handshake(*halves.sink, *halves.stream,
                                                      phone.identity.secret(), host_public, {});
        if (!keys) {
          co_return false;
        }
        // Well within the idle limit each time, for twenty times the handshake limit.
        for (int i = 0; i < 2000; ++i) {
          if (!co_await halves.sink->send(support::Bytes(40, static_cast<std::uint8_t>(i)))) {
            co_return true;
          }
          auto ended = co_await support::with_timeout(50ms, halves.stream->recv());
          if (ended) {
            co_return true;  // the host closed the connection
          }
        }
        co_return false;
      }(port, phone, host_public),
      std::chrono::seconds(150));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(fixture.host().state().connected.empty());
}

// Once the device has proven its keys, a record that does not open is dropped on its own: the
// session goes on and answers what comes next.
TEST(HostSession, JunkInAnEstablishedSessionIsDroppedOneRecordAtATime) {
  HostFixture fixture;
  auto phone = fixture.pair_phone();
  fixture.start();
  auto session = fixture.connect(phone);
  ASSERT_TRUE(fixture.run(session.greet("Phone")));
  for (std::uint8_t fill : {0x00, 0x5A, 0xFF}) {
    ASSERT_TRUE(fixture.run(session.send_raw(support::Bytes(40, fill))));
  }
  const auto pong = fixture.run(session.ask(ControlFrame(control::Ping{9})));
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(*pong, ControlFrame(control::Pong{9}));
  EXPECT_TRUE(testing::HostProbe(fixture.host()).is_connected(phone.id));
}

// The limits are short enough to wait for and long enough that the phone's own handshake and
// greeting, which must come within them, meet them on a machine busy many times over.
TEST(HostSession, IdleSessionEndsAndSilentHandshakeIsCut) {
  HostFixture fixture([](auto& config) {
    config.idle_timeout = 5s;
    config.handshake_timeout = 5s;
  });
  auto phone = fixture.pair_phone();
  fixture.start();
  auto session = fixture.connect(phone);
  ASSERT_TRUE(fixture.run(session.greet("Phone")));
  EXPECT_TRUE(fixture.run(session.closed_within(25s)));
  EXPECT_TRUE(
      HostFixture::eventually([&] { return fixture.host().state().connected.empty(); }, 20s));

  // A connection that never sends its first handshake message is closed by the host.
  const std::uint16_t port = fixture.lan_port();
  auto closed = fixture.run([](std::uint16_t port) -> asio::awaitable<bool> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::use_awaitable);
    std::array<std::uint8_t, 1> byte{};
    boost::system::error_code ec;
    co_await asio::async_read(socket, asio::buffer(byte),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return ec == asio::error::eof || ec == asio::error::connection_reset;
  }(port));
  EXPECT_TRUE(closed);
}

// The idle limit counts from the end of a frame's handling: a handler that takes longer than
// the limit does not end the session of a device that answers at once afterwards. The limit is
// long enough for the phone's round trips, which must come within it, on a busy machine.
TEST(HostSession, IdleLimitCountsFromTheEndOfAHandler) {
  HostFixture fixture([](auto& config) { config.idle_timeout = 5s; });
  auto phone = fixture.pair_phone();
  fixture.fake.agent->set_handler([](const auto&, const ControlFrame&) {
    return std::vector<ControlFrame>{ControlFrame(control::Memory{"[]"})};
  });
  fixture.start();
  auto session = fixture.connect(phone);
  ASSERT_TRUE(fixture.run(session.greet("Phone", 1U << 3)));

  fixture.fake.agent->hold.hold();
  ASSERT_TRUE(session.send(sarvin_wire::Frame(ControlFrame(control::GetMemory{}))));
  ASSERT_TRUE(HostFixture::eventually([&] { return fixture.fake.agent->hold.waiting() == 1; }));
  // The handler outlasts the idle limit twice over.
  fixture.run([]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    co_await timer.async_wait(asio::use_awaitable);
  }());
  fixture.fake.agent->hold.release();
  EXPECT_EQ(fixture.run(session.next_control()), ControlFrame(control::Memory{"[]"}));
  EXPECT_EQ(fixture.run(session.ask(ControlFrame(control::Ping{5}))),
            ControlFrame(control::Pong{5}));
}

TEST(HostSession, UnknownDeviceIsRefused) {
  HostFixture fixture;
  (void)fixture.pair_phone();
  fixture.start();
  auto stranger = testing::PhoneKeys::generate();
  auto session =
      fixture.run(PhoneSession::connect(fixture.lan_port(), stranger, fixture.host_public()));
  EXPECT_FALSE(session.has_value());
  EXPECT_TRUE(fixture.host().state().connected.empty());
}

TEST(HostSession, AdmissionLimitClosesConnectionsPastTheBurst) {
  HostFixture fixture([](auto& config) {
    config.handshake_burst = 2;
    config.handshake_refill_per_second = 0.001;
  });
  auto phone = fixture.pair_phone();
  fixture.start();
  for (int i = 0; i < 2; ++i) {
    auto session =
        fixture.run(PhoneSession::connect(fixture.lan_port(), phone, fixture.host_public()));
    EXPECT_TRUE(session.has_value()) << i;
  }
  auto refused = fixture.run(PhoneSession::connect(fixture.lan_port(), phone, fixture.host_public()));
  EXPECT_FALSE(refused.has_value());
}

TEST(HostSession, KeepAwakeFollowsSessionsAndAgent) {
  HostFixture fixture;
  auto phone = fixture.pair_phone();
  fixture.start();
  EXPECT_EQ(fixture.fake.power->current(), std::nullopt);
  {
    auto session = fixture.connect(phone);
    ASSERT_TRUE(fixture.run(session.greet("Phone")));
    EXPECT_EQ(fixture.fake.power->current(), "remote session");
    keltopc_host_core::platform::AgentStatus busy;
    busy.running = true;
    fixture.fake.agent->set_status(busy);
    fixture.host().set_agent_paused(true);
    EXPECT_EQ(fixture.fake.power->current(), "agent task");
    EXPECT_EQ(fixture.fake.agent->paused_calls(), std::vector<bool>{true});
    fixture.fake.agent->set_status({});
    session.close();
  }
  EXPECT_TRUE(HostFixture::eventually(
      [&] { return fixture.host().state().connected.empty(); }));
  fixture.host().inner()->refresh();
  EXPECT_EQ(fixture.fake.power->current(), std::nullopt);
}

// Once shutdown has released the keep-awake request, a refresh that comes late (a ticker or
// a session ending) does not take it again.
TEST(HostSession, RefreshAfterShutdownKeepsTheComputerFreeToSleep) {
  HostFixture fixture;
  fixture.start();
  keltopc_host_core::platform::AgentStatus busy;
  busy.running = true;
  fixture.fake.agent->set_status(busy);
  fixture.host().inner()->refresh();
  EXPECT_EQ(fixture.fake.power->current(), "agent task");
  const auto inner = fixture.host().inner();
  fixture.run(inner->shutdown());
  EXPECT_EQ(fixture.fake.power->current(), std::nullopt);
  inner->refresh();
  EXPECT_EQ(fixture.fake.power->current(), std::nullopt);
}

TEST(HostSession, ShutdownEndsLiveSessions) {
  HostFixture fixture;
  auto a = fixture.pair_phone("A");
  auto b = fixture.pair_phone("B");
  fixture.start();
  auto session_a = fixture.connect(a);
  auto session_b = fixture.connect(b);
  ASSERT_TRUE(fixture.run(session_a.greet("A")));
  ASSERT_TRUE(fixture.run(session_b.greet("B")));

  const std::uint16_t port = fixture.lan_port();
  fixture.run(fixture.host().shutdown());
  EXPECT_TRUE(fixture.run(session_a.closed_within(30s)));
  EXPECT_TRUE(fixture.run(session_b.closed_within(30s)));
  EXPECT_EQ(fixture.fake.agent->shutdown_calls(), 1U);
  EXPECT_EQ(fixture.fake.power->calls().back(), std::nullopt);
  // Shutdown has waited for each session's teardown.
  EXPECT_EQ(fixture.fake.input->released().size(), 2U);
  // The listener is gone.
  auto refused = fixture.run(PhoneSession::connect(port, a, fixture.host_public()));
  EXPECT_FALSE(refused.has_value());
  // A second shutdown only asks the agent again.
  fixture.run(fixture.host().shutdown());
  EXPECT_EQ(fixture.fake.agent->shutdown_calls(), 2U);
}

// Shutdown ends the connections that are not sessions yet (one that has sent nothing, one past
// its handshake that has not sent its first record) and returns only once their pipelines have
// ended: a pipeline still waiting on its connection would outlive the runtime it waits on.
TEST(HostSession, ShutdownEndsConnectionsThatAreNotSessionsYet) {
  HostFixture fixture([](auto& config) { config.handshake_timeout = 30s; });
  auto phone = fixture.pair_phone();
  fixture.start();
  const auto inner = fixture.host().inner();
  auto quiet = fixture.connect(phone);
  const std::uint16_t port = fixture.lan_port();
  auto silent = fixture.run([](std::uint16_t port) -> asio::awaitable<std::optional<tcp::socket>> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::use_awaitable);
    co_return std::move(socket);
  }(port));
  ASSERT_TRUE(silent.has_value());
  ASSERT_TRUE(HostFixture::eventually([&] { return inner->pipelines.lock()->size() == 2; }));

  fixture.run(fixture.host().shutdown());
  EXPECT_TRUE(inner->pipelines.lock()->empty()) << "shutdown returned before its connections";
  EXPECT_TRUE(fixture.run(quiet.closed_within(30s)));
  auto closed = fixture.run([](tcp::socket socket) -> asio::awaitable<bool> {
    std::array<std::uint8_t, 1> byte{};
    boost::system::error_code ec;
    auto read = co_await support::with_timeout(
        30s, asio::async_read(socket, asio::buffer(byte),
                              asio::redirect_error(asio::use_awaitable, ec)));
    co_return read && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }(std::move(*silent)));
  EXPECT_TRUE(closed);
}

// --- Start-up -------------------------------------------------------------------------------

struct RelayCase {
  const char* name;
  std::optional<std::string> command_line;
  std::optional<std::string> saved;
  bool default_reachable;
  std::string expected;  // "default", "fallback" or a literal endpoint
};

TEST(HostStart, RelayChoice) {
  testing::Runtime runtime;
  tcp::acceptor listening(runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string open = fmt::format("ws://127.0.0.1:{}/ws", listening.local_endpoint().port());
  const testing::RefusedPort refused;
  const std::string closed = fmt::format("ws://127.0.0.1:{}/ws", refused.port());
  const std::string fallback = "ws://127.0.0.1:2/ws";
  const std::string retired = "ws://127.0.0.1:3/ws";

  const RelayCase cases[] = {
      {"command line wins", " wss://mine.example/ws ", "wss://saved.example/ws", true,
       "wss://mine.example/ws"},
      {"blank command line falls to saved", "   ", " wss://saved.example/ws", true,
       "wss://saved.example/ws"},
      {"saved built-in is ignored", std::nullopt, " " + retired + " ", true, "default"},
      {"probe reaches default", std::nullopt, std::nullopt, true, "default"},
      {"probe fails", std::nullopt, std::nullopt, false, "fallback"},
  };
  for (const auto& c : cases) {
    keltopc_host_core::config::HostConfig config =
        keltopc_host_core::config::HostConfig::new_("unused", "PC", 2);
    const std::string preferred = c.default_reachable ? open : closed;
    config.relay_endpoints = {preferred, fallback, retired};
    config.relay_override = c.command_line;
    config.saved_relay = c.saved;
    config.relay_probe_timeout = 2s;
    const std::string chosen = runtime.run(keltopc_host_core::host::choose_relay(config));
    const std::string expected = c.expected == "default"    ? preferred
                                 : c.expected == "fallback" ? fallback
                                                            : c.expected;
    EXPECT_EQ(chosen, expected) << c.name;
  }
}

// The LAN port is the host's alone: another program cannot bind it beside the host, whatever
// address options it sets.
TEST(HostStart, TheLanPortCannotBeSharedWithAnotherProgram) {
  HostFixture fixture;
  fixture.start();
  tcp::acceptor other(fixture.runtime.executor());
  boost::system::error_code error;
  other.open(tcp::v4(), error);
  ASSERT_FALSE(error);
  other.set_option(tcp::acceptor::reuse_address(true), error);
  other.bind(tcp::endpoint(asio::ip::address_v4::any(), fixture.lan_port()), error);
  EXPECT_TRUE(error) << "a second listener could bind the host's port";
}

TEST(HostStart, WithoutLanThereIsNoListener) {
  HostFixture fixture([](auto& config) { config.lan_enabled = false; });
  fixture.start();
  EXPECT_EQ(fixture.host().state().lan_port, std::nullopt);
  EXPECT_EQ(fixture.host().state().relay_url, fixture.closed_relay());
}

// What a test's advertiser saw, and whether its advertisement is still up.
struct AdvertiserLog {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::uint16_t> ports;
  std::vector<sarvin_wire::discovery::TxtPairs> txts;
  std::atomic<int> live{0};
};

class LoggedAdvertisement final : public keltopc_host_core::config::Advertisement {
 public:
  explicit LoggedAdvertisement(std::shared_ptr<AdvertiserLog> log) : log_(std::move(log)) {
    ++log_->live;
  }
  ~LoggedAdvertisement() override { --log_->live; }

 private:
  std::shared_ptr<AdvertiserLog> log_;
};

TEST(HostStart, AdvertisesTheListenerUntilShutdown) {
  auto log = std::make_shared<AdvertiserLog>();
  HostFixture fixture([log](auto& config) {
    config.mdns_enabled = true;
    config.advertiser = [log](std::string_view name, std::uint16_t port,
                              const sarvin_wire::discovery::TxtPairs& txt)
        -> std::expected<std::unique_ptr<keltopc_host_core::config::Advertisement>, std::string> {
      std::lock_guard lock(log->mutex);
      log->names.emplace_back(name);
      log->ports.push_back(port);
      log->txts.push_back(txt);
      return std::make_unique<LoggedAdvertisement>(log);
    };
  });
  fixture.start();
  {
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->names, std::vector<std::string>{"Test PC"});
    EXPECT_EQ(log->ports, std::vector<std::uint16_t>{fixture.lan_port()});
    ASSERT_EQ(log->txts.size(), 1U);
    EXPECT_EQ(log->txts[0], keltopc_host_core::host::txt_record(fixture.config.os_kind));
  }
  EXPECT_EQ(log->live.load(), 1);
  EXPECT_EQ(fixture.host().state().last_error, std::nullopt);
  fixture.shutdown();
  EXPECT_EQ(log->live.load(), 0) << "the advertisement outlived the host";
}

// Without LAN discovery the host still starts, says why, and serves devices that know its
// address.
TEST(HostStart, DiscoveryFailureIsReportedAndTheHostGoesOn) {
  HostFixture fixture([](auto& config) {
    config.mdns_enabled = true;
    config.advertiser = [](std::string_view, std::uint16_t, const auto&)
        -> std::expected<std::unique_ptr<keltopc_host_core::config::Advertisement>, std::string> {
      return std::unexpected("multicast is not allowed here");
    };
  });
  auto phone = fixture.pair_phone();
  fixture.start();
  EXPECT_EQ(fixture.host().state().last_error,
            "LAN discovery unavailable: multicast is not allowed here");
  EXPECT_TRUE(fixture.fake.ui->last_state().has_value());
  auto session = fixture.connect(phone);
  EXPECT_TRUE(fixture.run(session.greet("Phone")).has_value());
}

TEST(HostStart, AutoPairOpensAWindowAtOnce) {
  HostFixture fixture([](auto& config) { config.auto_pair = true; });
  fixture.start();
  EXPECT_TRUE(fixture.host().state().pairing_open);
  const auto window = testing::HostProbe(fixture.host()).current_window();
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->is_open());
  const auto changes = fixture.fake.ui->pairing_changes();
  ASSERT_EQ(changes.size(), 1U);
  ASSERT_TRUE(changes[0].has_value());
  EXPECT_EQ(changes[0]->code, window->payload().sas());
  EXPECT_TRUE(testing::HostProbe(fixture.host()).has_responder(
      keltopc_host_core::host::kPairingResponder));
}

// Start-up waits in the relay for each paired device that has a rendezvous token; a revoked
// device and one paired without a token get no responder.
TEST(HostStart, RespondersOnlyForActiveDevicesWithAToken) {
  HostFixture fixture;
  const auto with_token = fixture.pair_phone("Token", /*with_token=*/true);
  const auto without_token = fixture.pair_phone("No token", /*with_token=*/false);
  const auto revoked = fixture.pair_phone("Revoked", /*with_token=*/true);
  {
    auto store = keltopc_host_core::peers::PeerStore::load(
        fixture.config.data_dir / keltopc_host_core::peers::kFileName, *fixture.fake.secrets);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(store->revoke(revoked.id, *fixture.fake.secrets).value_or(false));
  }
  fixture.start();
  EXPECT_EQ(testing::HostProbe(fixture.host()).responder_keys(),
            std::vector<std::string>{with_token.id.fingerprint()});
  (void)without_token;
}

// A default endpoint that takes the connection attempt and never answers it costs the probe
// its limit, not the start: the fallback is chosen once the limit has passed.
TEST(HostStart, RelayProbeThatGetsNoAnswerFallsBackAtItsLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows refuses connection attempts past a full backlog instead of dropping "
                  "them, so no local listener stays quiet";
#else
  testing::Runtime runtime;
  // A listener that accepts nothing and whose queue is full: further connection attempts are
  // dropped unanswered, as by a server that has gone quiet.
  tcp::acceptor quiet(runtime.executor());
  quiet.open(tcp::v4());
  quiet.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  quiet.listen(0);
  const auto endpoint = quiet.local_endpoint();
  std::vector<tcp::socket> queued;
  for (int i = 0; i < 4; ++i) {
    queued.emplace_back(runtime.executor());
    queued.back().open(tcp::v4());
    queued.back().non_blocking(true);
    // The plain call: Asio's connect would wait for an answer that never comes.
    (void)::connect(queued.back().native_handle(), endpoint.data(), endpoint.size());
  }
  keltopc_host_core::config::HostConfig config =
      keltopc_host_core::config::HostConfig::new_("unused", "PC", 2);
  const std::string preferred = fmt::format("ws://127.0.0.1:{}/ws", endpoint.port());
  config.relay_endpoints = {preferred, "ws://127.0.0.1:2/ws", "ws://127.0.0.1:3/ws"};
  config.relay_probe_timeout = 300ms;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime.run(keltopc_host_core::host::choose_relay(config)), "ws://127.0.0.1:2/ws");
  // Not a timing assertion on speed: a refused attempt would come back at once, so this tells
  // the limit's path from the refusal's.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
#endif
}

TEST(HostStart, UnusableDataFolderFailsTheStart) {
  HostFixture fixture;
  std::filesystem::create_directories(fixture.config.data_dir.parent_path());
  { std::ofstream(fixture.config.data_dir) << "a file, not a folder"; }
  fixture.config.data_dir /= "inner";
  auto started = fixture.run(keltopc_host_core::host::Host::start(
      fixture.runtime.executor(), fixture.config, fixture.fake.bundle()));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text().rfind("data dir: ", 0), 0U);
}

TEST(HostErrors, OneEntryPerKindLatestLast) {
  keltopc_host_core::host::Errors errors;
  using keltopc_host_core::host::ErrorKind;
  errors.set(ErrorKind::Discovery, "first");
  errors.set(ErrorKind::Discovery, "second");
  EXPECT_EQ(errors.entries().size(), 1U);
  EXPECT_EQ(errors.last(), "second");
  errors.set(ErrorKind::Pairing, "pairing");
  EXPECT_EQ(errors.last(), "pairing");
  errors.resolve();
  EXPECT_EQ(errors.last(), "second");
}

}  // namespace
