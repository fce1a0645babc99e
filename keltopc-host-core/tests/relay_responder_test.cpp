// Devices that reach the host through a relay: pairing through the window's responder, coming
// back through the device's own responder, and the end of such a session. The relay is the
// local WebSocket relay of the wire tests, on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "keltopc_host_core/host.hpp"
#include "sarvin_wire/control.hpp"
#include "sarvin_wire/pairing.hpp"
#include "sarvin_wire/relay.hpp"
#include "inner.hpp"
#include "testing/built_path.hpp"
#include "testing/host_harness.hpp"
#include "testing/host_probe.hpp"
#include "testing/pairing_link.hpp"
#include "testing/local_relay.hpp"

namespace {

using keltopc_host_core::host::Inner;
using keltopc_host_core::host::kPairingResponder;
using keltopc_host_core::host::RelaySlot;
using testing::HostFixture;
using testing::LocalRelay;
using testing::PhoneKeys;
using testing::PhoneSession;
using namespace std::chrono_literals;

class RelayResponderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = LocalRelay::start(testing::built_path(KELTO_TEST_DIR) / ".." / ".." / "sarvin-wire" /
                               "tests" / "relay_server.py")
                 .release();
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  RelayResponderTest()
      : fixture([](auto& config) {
          if (relay_ != nullptr) {
            config.relay_override = relay_->ws_url();
          }
        }) {}

  void SetUp() override {
    if (relay_ == nullptr) {
      GTEST_SKIP() << "the local relay needs Python";
    }
    ASSERT_TRUE(relay_->running()) << "the local relay did not start";
  }

  // A phone in the room `token` on the local relay, through the handshake and its greeting.
  std::optional<PhoneSession> through_relay(const PhoneKeys& phone, support::ByteView token,
                                            support::ByteView prologue = {}) {
    auto halves = fixture.run(sarvin_wire::relay::connect(relay_->ws_url(), token));
    if (!halves) {
      ADD_FAILURE() << "relay connect: " << halves.error().message();
      return std::nullopt;
    }
    auto session =
        fixture.run(PhoneSession::over(std::move(*halves), phone, fixture.host_public(), prologue));
    if (!session || !fixture.run(session->greet("Phone"))) {
      return std::nullopt;
    }
    return std::move(*session);
  }

  bool connected(const PhoneKeys& phone) {
    return testing::HostProbe(fixture.host()).is_connected(phone.id);
  }

  bool has_responder(std::string_view key) {
    return testing::HostProbe(fixture.host()).has_responder(key);
  }

  static LocalRelay* relay_;
  HostFixture fixture;
};

LocalRelay* RelayResponderTest::relay_ = nullptr;

TEST_F(RelayResponderTest, DevicePairsThroughTheRelayAndComesBackThroughItsOwnResponder) {
  fixture.start();
  auto offer = testing::PairingOffer::read(fixture.host().start_pairing().link);
  ASSERT_TRUE(offer.has_value());
  const PhoneKeys phone = PhoneKeys::generate();
  auto session = through_relay(phone, offer->rendezvous_token(), offer->pairing_prologue().span());
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(testing::HostProbe(fixture.host()).record(phone.id).has_value());
  EXPECT_TRUE(connected(phone));
  ASSERT_TRUE(HostFixture::eventually([&] { return has_responder(phone.id.fingerprint()); }));

  // A new window replaces the responder that admitted the device; its session goes on.
  (void)fixture.host().start_pairing();
  EXPECT_TRUE(fixture.run(session->greet("Phone")).has_value());
  fixture.host().stop_pairing();
  EXPECT_TRUE(fixture.run(session->greet("Phone")).has_value());

  // Once that session is over, the device's own responder has the room.
  session->close();
  ASSERT_TRUE(HostFixture::eventually([&] { return !connected(phone); }));
  auto again = through_relay(phone, offer->rendezvous_token());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(connected(phone));
}

TEST_F(RelayResponderTest, RevokingARelayDeviceEndsItsSessionWithFullTeardown) {
  const PhoneKeys phone = fixture.pair_phone("Phone", /*with_token=*/true);
  fixture.start();
  const auto token = testing::HostProbe(fixture.host()).record(phone.id)->token();
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(has_responder(phone.id.fingerprint()));

  // Only its own device gets in through a device's room.
  const PhoneKeys stranger = PhoneKeys::generate();
  EXPECT_FALSE(through_relay(stranger, *token).has_value());

  auto session = through_relay(phone, *token);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->send(
      sarvin_wire::Frame(sarvin_wire::ControlFrame(sarvin_wire::control::StartVideo{}))));
  ASSERT_TRUE(
      HostFixture::eventually([&] { return fixture.fake.screen->latest_stream() != nullptr; }));
  const auto stream = fixture.fake.screen->latest_stream();

  ASSERT_TRUE(fixture.run(fixture.host().revoke(phone.id)).value_or(false));
  EXPECT_FALSE(has_responder(phone.id.fingerprint()));
  EXPECT_TRUE(fixture.run(session->closed_within(30s)));
  // The pipeline outlives its aborted responder and cleans up after the session.
  EXPECT_TRUE(HostFixture::eventually([&] { return !fixture.fake.input->released().empty(); }));
  EXPECT_TRUE(HostFixture::eventually([&] { return stream->stopped(); }));
  EXPECT_FALSE(connected(phone));
  EXPECT_TRUE(fixture.host().state().connected.empty());
}

// Revoked between its handshake and its first record, a relay device gets no session either.
TEST_F(RelayResponderTest, DeviceRevokedAfterItsHandshakeGetsNoSession) {
  const PhoneKeys phone = fixture.pair_phone("Phone", /*with_token=*/true);
  fixture.start();
  const auto token = testing::HostProbe(fixture.host()).record(phone.id)->token();
  ASSERT_TRUE(token.has_value());
  auto halves = fixture.run(sarvin_wire::relay::connect(relay_->ws_url(), *token));
  ASSERT_TRUE(halves.has_value());
  auto session =
      fixture.run(PhoneSession::over(std::move(*halves), phone, fixture.host_public()));
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(fixture.run(fixture.host().revoke(phone.id)).value_or(false));

  ASSERT_TRUE(session->send(sarvin_wire::Frame(
      sarvin_wire::InputFrame(sarvin_wire::input::PointerDelta{3, 4}))));
  EXPECT_FALSE(fixture.run(session->greet("Phone")).has_value());
  EXPECT_TRUE(fixture.run(session->closed_within(30s)));
  EXPECT_FALSE(connected(phone));
  EXPECT_TRUE(fixture.host().state().connected.empty());
  EXPECT_TRUE(fixture.fake.input->injected().empty());
}

// Shutdown ends the relay connections that are not sessions yet: the pairing window's, waiting
// in its room for a phone, and a device's, past its handshake and waiting for the first record.
// It returns only once their pipelines have ended: one left waiting on its connection's channel
// keeps that channel, and the runtime never gets rid of it.
TEST_F(RelayResponderTest, ShutdownEndsRelayConnectionsThatAreNotSessionsYet) {
  fixture.config.handshake_timeout = 30s;
  const PhoneKeys phone = fixture.pair_phone("Phone", /*with_token=*/true);
  fixture.start();
  const auto inner = fixture.host().inner();
  const auto token = testing::HostProbe(fixture.host()).record(phone.id)->token();
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(testing::PairingOffer::read(fixture.host().start_pairing().link).has_value());
  auto halves = fixture.run(sarvin_wire::relay::connect(relay_->ws_url(), *token));
  ASSERT_TRUE(halves.has_value());
  auto quiet =
      fixture.run(PhoneSession::over(std::move(*halves), phone, fixture.host_public()));
  ASSERT_TRUE(quiet.has_value());
  ASSERT_TRUE(HostFixture::eventually([&] { return inner->pipelines.lock()->size() == 2; }));

  fixture.run(fixture.host().shutdown());
  EXPECT_TRUE(inner->pipelines.lock()->empty()) << "shutdown returned before its connections";
  EXPECT_TRUE(fixture.run(quiet->closed_within(30s)));
}

TEST(RelaySlotTest, OneRelayConnectionPerToken) {
  HostFixture fixture;
  fixture.start();
  const auto inner = fixture.host().inner();
  auto first = RelaySlot::take(inner, "room");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(RelaySlot::take(inner, "room").has_value());
  EXPECT_TRUE(RelaySlot::take(inner, "other room").has_value()) << "dropped at once";
  {
    RelaySlot moved(std::move(*first));
    first.reset();
    EXPECT_FALSE(RelaySlot::take(inner, "room").has_value()) << "the move keeps the token";
  }
  EXPECT_TRUE(RelaySlot::take(inner, "room").has_value());
  EXPECT_TRUE(inner->relay_slots.lock()->empty());
}

TEST(RelayResponderShutdownTest, NoResponderStartsOnceShutdownHasBegun) {
  HostFixture fixture;
  const PhoneKeys phone = fixture.pair_phone("Phone", /*with_token=*/true);
  fixture.start();
  const auto inner = fixture.host().inner();
  fixture.run(inner->shutdown());
  inner->start_peer_responder(phone.id, support::Bytes(16, 7));
  const auto window = inner->pairing.open(inner->identity.public_key(), "PC");
  inner->set_responder(std::string(kPairingResponder), inner->start_pairing_responder(window));
  EXPECT_TRUE(inner->responders.lock()->empty());
}

}  // namespace
