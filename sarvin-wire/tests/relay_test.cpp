/*
 * Joins a relay twice through relay::connect, once as host and once as phone, and checks that what
 * goes into one side's sink comes out of the other side's stream. The fixture's tests share one
 * local server per suite, so each pair gets a room of its own. A record that starts with the byte
 * 0xff and "relay:" is an order to the server, which makes it ping, close or send the host a
 * message of a given size or masking. The tests ahead of the fixture need no server, and the last
 * one runs the handshake and a session on top of the connection.
 */
#include "sarvin_wire/relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sarvin_wire/respond.hpp"
#include "sarvin_wire/session.hpp"
#include "secure_testing.hpp"
#include "support/timeout.hpp"
#include "testing/built_path.hpp"
#include "testing/local_relay.hpp"
#include "testing/phone.hpp"
#include "transport_testing.hpp"

namespace sarvin_wire {
namespace {

namespace asio = boost::asio;
using support::Bytes;
using transport_testing::Pool;

// The error a stream gives once the connection has been closed in order, as opposed to Io, which
// stands for a failure with a text.
const TransportError kClosed{TransportError::Closed{}};

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The hex escape stops at the "r", which is no hex digit, so the first byte is 0xff, a byte that
// valid UTF-8 text never contains. command("ping") is 11 bytes: 0xff, the six of "relay:" and the
// four of "ping".
Bytes command(std::string_view what) {
  return text_bytes("\xffrelay:" + std::string(what));
}

// False for a record, for Closed and for an Io error without text. The test of the result comes
// first because error() may not be read while a record is held.
bool is_io(const std::expected<Bytes, TransportError>& result) {
  return !result && std::holds_alternative<TransportError::Io>(result.error().kind) &&
         !std::get<TransportError::Io>(result.error().kind).text.empty();
}

TEST(RelayHello, IsLowerCaseHexOfTheRawRoomBytes) {
  // The high digit comes first and a leading zero stays: 0x01 gives "01", so two characters stand
  // for one byte.
  EXPECT_EQ(relay::hello_text(Bytes{0xAB, 0x01}), "ab01");
  Bytes token(16);
  for (std::size_t i = 0; i < token.size(); ++i) {
    token[i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  EXPECT_EQ(relay::hello_text(token), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST(RelayTls, BuiltInRootsLoad) {
  auto config = relay::tls_config();
  // The text after << is evaluated only when the check fails, so error() is not read from a result
  // that holds a value. The other checks here rely on the same rule.
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_GT(relay::builtin_root_count(), 100u);
  // Built once and shared.
  EXPECT_EQ(relay::tls_config().value(), *config);
}

TEST(RelayConnect, RefusesAddressesItCannotUse) {
  Pool pool;
  // In order: another scheme, no scheme, an unknown scheme, no host, a port without a host, a user
  // name before the host, a port above 65535, port 0 and an IPv6 bracket that is never closed.
  for (const char* url :
       {"http://127.0.0.1:9/", "127.0.0.1:9", "wsx://127.0.0.1:9/", "ws://", "ws://:9/",
        "ws://user@127.0.0.1:9/", "ws://127.0.0.1:99999/", "ws://127.0.0.1:0/", "ws://[::1/"}) {
    auto connected = pool.run(relay::connect(url, Bytes{1, 2}));
    ASSERT_FALSE(connected.has_value()) << url;
    EXPECT_TRUE(std::holds_alternative<TransportError::Io>(connected.error().kind)) << url;
  }
}

// The server belongs to the suite and the pool to the single test. Whatever a test leaves behind
// in the server stays in its own room.
class Relay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership moves to the static pointer until TearDownTestSuite deletes it. Null and "not
    // running" are kept apart: SetUp skips the test for the first and fails it for the second.
    server_ =
        ::testing::LocalRelay::start(testing::built_path(KELTO_TEST_DIR) / "relay_server.py")
            .release();
    if (server_ != nullptr && server_->running()) {
      // The wss tests need this before they connect, since a certificate from an authority the
      // client does not know is refused.
      auto trusted = relay::trust_root_for_testing(server_->authority_pem());
      EXPECT_TRUE(trusted.has_value()) << trusted.error();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) {
      GTEST_SKIP() << "/usr/bin/python3 cannot be run here to host the test relay";
    }
    ASSERT_TRUE(server_->running()) << "the test relay did not start";
  }

  // A room of its own for every pair.
  static Bytes new_room() {
    // Counts across all suites in the process. The low 16 bits go into the first two bytes, low
    // byte first, so room 258 starts with 0x02, 0x01; names repeat after 65536 rooms.
    static std::atomic<std::uint32_t> next{0};
    Bytes room(16, 0x5c);
    const std::uint32_t n = next++;
    room[0] = static_cast<std::uint8_t>(n);
    room[1] = static_cast<std::uint8_t>(n >> 8);
    return room;
  }

  // The host's and the phone's halves in one room.
  std::pair<transport::Halves, transport::Halves> pair(const std::string& url) {
    const Bytes room = new_room();
    // The host has joined before the phone starts to connect, and both are in the room when this
    // returns.
    auto host = pool_.run(relay::connect(url, room));
    auto phone = pool_.run(relay::connect(url, room));
    EXPECT_TRUE(host.has_value()) << host.error().message();
    EXPECT_TRUE(phone.has_value()) << phone.error().message();
    if (!host || !phone) {
      // Empty halves have null sinks. A failed EXPECT does not stop the caller, so each test
      // asserts both sinks before it uses them.
      return {};
    }
    return {std::move(*host), std::move(*phone)};
  }

  static inline ::testing::LocalRelay* server_ = nullptr;
  Pool pool_;
};

TEST_F(Relay, RecordsTravelBothWaysWhole) {
  auto [host, phone] = pair(server_->ws_url());
  ASSERT_TRUE(host.sink && phone.sink);
  EXPECT_TRUE(host.relayed);
  // The coroutine reads its captures through this temporary lambda, which lives until the end of
  // the statement. That is long enough because run returns only when the coroutine has finished.
  pool_.run([&]() -> asio::awaitable<void> {
    // The empty record, a single byte and the largest size send accepts. All six sends finish
    // before the first receive, so order and record boundaries have to survive the wait.
    const std::vector<Bytes> records{Bytes{}, Bytes{7}, Bytes(65536, 0xa5)};
    for (const auto& record : records) {
      EXPECT_TRUE((co_await phone.sink->send(record)).has_value());
      EXPECT_TRUE((co_await host.sink->send(record)).has_value());
    }
    for (const auto& record : records) {
      EXPECT_EQ(co_await host.stream->recv(), record);
      EXPECT_EQ(co_await phone.stream->recv(), record);
    }
  }());
}

TEST_F(Relay, OversizeSendIsRefusedAndTheConnectionStaysUsable) {
  auto [host, phone] = pair(server_->ws_url());
  ASSERT_TRUE(host.sink && phone.sink);
  pool_.run([&]() -> asio::awaitable<void> {
    const TransportError too_large{TransportError::TooLarge{65537, 65536}};
    // One byte over the limit; the error carries the size and then the limit. The phone's first
    // record is the later one, which shows that no part of the refused one went out.
    EXPECT_EQ(co_await host.sink->send(Bytes(65537)), std::unexpected(too_large));
    const Bytes after{1, 2, 3};
    EXPECT_TRUE((co_await host.sink->send(after)).has_value());
    EXPECT_EQ(co_await phone.stream->recv(), after);
  }());
}

TEST_F(Relay, TextIsARecordAndPingsAreSkipped) {
  auto [host, phone] = pair(server_->ws_url());
  ASSERT_TRUE(host.sink && phone.sink);
  pool_.run([&]() -> asio::awaitable<void> {
    const Bytes first{1};
    const Bytes last{2};
    EXPECT_TRUE((co_await phone.sink->send(first)).has_value());
    // Five sends give the host three records: the pings leave no trace, not even an empty record,
    // and the text arrives as its unchanged UTF-8 bytes.
    EXPECT_TRUE((co_await phone.sink->send(command("ping"))).has_value());
    EXPECT_TRUE((co_await phone.sink->send(command("text:h\xc3\xa9llo"))).has_value());
    EXPECT_TRUE((co_await phone.sink->send(command("ping"))).has_value());
    EXPECT_TRUE((co_await phone.sink->send(last)).has_value());
    EXPECT_EQ(co_await host.stream->recv(), first);
    EXPECT_EQ(co_await host.stream->recv(), text_bytes("h\xc3\xa9llo"));
    EXPECT_EQ(co_await host.stream->recv(), last);
  }());
}

TEST_F(Relay, CloseFromTheRelayIsClosed) {
  auto [host, phone] = pair(server_->ws_url());
  ASSERT_TRUE(host.sink && phone.sink);
  pool_.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await phone.sink->send(command("close"))).has_value());
    EXPECT_EQ(co_await host.stream->recv(), std::unexpected(kClosed));
    // The end is lasting: a further receive reports Closed again and does not wait.
    EXPECT_EQ(co_await host.stream->recv(), std::unexpected(kClosed));
  }());
}

TEST_F(Relay, ClosingTheSinkEndsThePeersStream) {
  auto [host, phone] = pair(server_->ws_url());
  ASSERT_TRUE(host.sink && phone.sink);
  pool_.run([&]() -> asio::awaitable<void> {
    const Bytes last{9};
    EXPECT_TRUE((co_await host.sink->send(last)).has_value());
    co_await host.sink->close();
    // A record sent before the close is still delivered, and only then does the phone's stream
    // end. The host's own stream ends as well.
    EXPECT_EQ(co_await phone.stream->recv(), last);
    EXPECT_EQ(co_await phone.stream->recv(), std::unexpected(kClosed));
    EXPECT_EQ(co_await host.stream->recv(), std::unexpected(kClosed));
  }());
}

// What the relay sends, and whether the host takes it as a record.
struct IncomingCase {
  const char* name;
  const char* command;
  std::size_t size;   // of the record delivered; 0 for a refusal
  const char* error;  // the refusal's text
};

// A suite of its own for gtest, so the inherited set-up and tear-down run again and it gets its
// own server.
class RelayIncoming : public Relay, public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(RelayIncoming, MessagesAreJudgedByTheirSizeAndMasking) {
  const IncomingCase& c = GetParam();
  auto [host, phone] = pair(server_->ws_url());
  ASSERT_TRUE(host.sink && phone.sink);
  auto got = pool_.run([&]() -> asio::awaitable<std::expected<Bytes, TransportError>> {
    EXPECT_TRUE((co_await phone.sink->send(command(c.command))).has_value());
    co_return co_await host.stream->recv();
  }());
  // Size 0 marks a refusal, so an empty record cannot be a case in this table. The refusal's text
  // is compared word for word.
  if (c.size == 0) {
    EXPECT_TRUE(is_io(got)) << (got ? "a record" : got.error().message());
    EXPECT_EQ(got, std::unexpected(TransportError{TransportError::Io{c.error}}));
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), c.size);
  }
}

// An incoming message may have 66560 bytes, which is 65536 plus 1024 and so more than send
// accepts; 66561 is the first size refused. The WebSocket protocol forbids a server to mask its
// frames, hence the refusal of the masked one. The names become part of the test names and may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayIncoming,
    ::testing::Values(IncomingCase{"LargestMessage", "zeros:66560", 66560, ""},
                      IncomingCase{"MessageOverTheLimit", "zeros:66561", 0,
                                   "The WebSocket message exceeded the locally configured limit"},
                      IncomingCase{"UnmaskedFrame", "zeros:3", 3, ""},
                      IncomingCase{"MaskedFrame", "masked:abc", 0,
                                   "The WebSocket frame was masked"}),
    [](const auto& info) { return std::string(info.param.name); });

// The relay read is never cut: a receive given up on loses nothing that arrives after it.
TEST_F(Relay, CancelledReceiveLosesNothing) {
  auto [host, phone] = pair(server_->ws_url());
  ASSERT_TRUE(host.sink && phone.sink);
  pool_.run([&]() -> asio::awaitable<void> {
    // Nothing has been sent yet, so the 20 ms run out and the result is empty. The record is sent
    // only after that and must reach the next receive on the same stream.
    auto nothing =
        co_await support::with_timeout(std::chrono::milliseconds(20), host.stream->recv());
    EXPECT_FALSE(nothing.has_value());
    const Bytes record{4, 5, 6};
    EXPECT_TRUE((co_await phone.sink->send(record)).has_value());
    EXPECT_EQ(co_await host.stream->recv(), record);
  }());
}

TEST_F(Relay, TlsWithTheServersNameChecked) {
  for (const char* scheme : {"wss", "WSS", "Wss"}) {
    auto [host, phone] = pair(server_->wss_url(scheme));
    ASSERT_TRUE(host.sink && phone.sink) << scheme;
    pool_.run([&]() -> asio::awaitable<void> {
      const Bytes record(1000, 0x11);
      EXPECT_TRUE((co_await host.sink->send(record)).has_value());
      EXPECT_EQ(co_await phone.stream->recv(), record);
    }());
  }
}

// Both must fail inside connect, before any halves are handed out that could carry a record.
TEST_F(Relay, TlsRefusesAWrongNameAndAnUnknownAuthority) {
  for (const std::string& url : {server_->wrong_name_url(), server_->unknown_ca_url()}) {
    auto connected = pool_.run(relay::connect(url, new_room()));
    ASSERT_FALSE(connected.has_value()) << url;
    EXPECT_TRUE(std::holds_alternative<TransportError::Io>(connected.error().kind))
        << connected.error().message();
  }
}

TEST_F(Relay, PlainAddressesAreNeverTls) {
  // A TLS listener does not answer a plain WebSocket upgrade.
  auto connected = pool_.run(relay::connect(
      "ws://localhost:" + server_->wss_url().substr(std::string("wss://localhost:").size()),
      new_room()));
  EXPECT_FALSE(connected.has_value());
}

// The scheme is read without regard to its case, as URLs are.
TEST_F(Relay, TheSchemeIsReadInAnyCase) {
  for (const std::string& url :
       {"WS://" + server_->ws_url().substr(5), "Wss://" + server_->wss_url().substr(6)}) {
    auto connected = pool_.run(relay::connect(url, new_room()));
    EXPECT_TRUE(connected.has_value()) << url << ": " << connected.error().message();
  }
}

TEST_F(Relay, SecureSessionOverTheRelay) {
  auto [host_halves, phone_halves] = pair(server_->wss_url());
  ASSERT_TRUE(host_halves.sink && phone_halves.sink);
  auto host_identity = identity::Identity::generate().value();
  auto phone_identity = identity::Identity::generate().value();
  std::vector<respond::Candidate> candidates;
  candidates.emplace_back(support::SecretBytes{},
                          [](const identity::PeerId&, const identity::PublicKey&) { return true; });
  // The two sides wait for each other's messages, so the host's runs in the background while this
  // thread blocks on the phone's. It works on references to host_halves, host_identity and
  // candidates, which must stay in place until responding.get() returns.
  auto responding =
      asio::co_spawn(asio::make_strand(pool_.executor()),
                     Pool::as_optional(respond::respond(*host_halves.sink, *host_halves.stream,
                                                        host_identity, candidates)),
                     asio::use_future);
  auto phone_keys =
      pool_.run(testing::phone_handshake(*phone_halves.sink, *phone_halves.stream,
                                         phone_identity.secret(), host_identity.public_key(), {}));
  auto incoming = std::move(*responding.get());
  ASSERT_TRUE(phone_keys.has_value());
  ASSERT_TRUE(incoming.has_value());
  // Only now may the halves be moved, as both handshakes are done with them.
  auto host = session::start(pool_.executor(), std::move(incoming->keys), std::move(host_halves));
  auto phone = session::start(pool_.executor(), std::move(*phone_keys), std::move(phone_halves));
  EXPECT_TRUE(host.relayed);
  const Frame ping = ControlFrame{control::Ping{.value = 5}};
  ASSERT_TRUE(phone.sender.send(ping).has_value());
  EXPECT_EQ(pool_.run(host.receiver.recv()), ping);
  // 150000 bytes exceed two full records (131072), so the frame travels in pieces; the loop
  // expects three, with indexes 0 to 2 in order.
  EXPECT_FALSE(host.sender.push_video(video::chunk(1, Bytes(150000, 3), true, 64, 48, 60000).value()));
  for (std::uint16_t i = 0; i < 3; ++i) {
    auto got = pool_.run(phone.receiver.recv());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<VideoChunk>(*got).index, i);
  }
  host.sender.close();
  // The phone did not close its own session, so it gets the transport's Closed and not
  // SessionError::Closed.
  EXPECT_EQ(pool_.run(phone.receiver.recv()),
            std::unexpected(SessionError{TransportError{TransportError::Closed{}}}));
}

}  // namespace
}  // namespace sarvin_wire
