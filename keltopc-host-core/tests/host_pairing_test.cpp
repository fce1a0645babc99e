// Pairing a phone with a running host over the LAN, the way a phone does it: it reads the host
// key, token and code from the window's link and handshakes with the pairing prologue.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "inner.hpp"
#include "keltopc_host_core/host.hpp"
#include "host_pairing.hpp"
#include "keltopc_host_core/pairing.hpp"
#include "keltopc_host_core/peers.hpp"
#include "sarvin_wire/pairing.hpp"
#include "support/secret.hpp"
#include "testing/host_harness.hpp"
#include "testing/host_probe.hpp"
#include "testing/pairing_link.hpp"

namespace {

using keltopc_host_core::HostError;
using keltopc_host_core::host::kPairingResponder;
using keltopc_host_core::peers::Role;
using sarvin_wire::pairing::PairingPayload;
using testing::HostFixture;
using testing::PairingOffer;
using testing::PhoneKeys;
using testing::PhoneSession;
using namespace std::chrono_literals;

constexpr std::string_view kThreeWrongCodes =
    "Pairing closed after 3 attempts with the wrong code. Start pairing again for a new code.";

// What a phone takes from a pairing link.
PairingOffer read_link(const std::string& link) {
  auto payload = PairingOffer::read(link);
  EXPECT_TRUE(payload.has_value()) << payload.error();
  return std::move(*payload);
}

// The prologue of a phone that read the token right but typed another code.
support::SecretBytes wrong_code_prologue(const PairingOffer& offer) {
  const std::string wrong = offer.sas() == "000000" ? "000001" : "000000";
  return PairingPayload::create(offer.host_public_key(), offer.host_name(),
                                support::SecretBytes(offer.rendezvous_token()), wrong)
      .pairing_prologue();
}

class HostPairingTest : public ::testing::Test {
 protected:
  explicit HostPairingTest(std::chrono::milliseconds lifetime = 120s)
      : fixture([lifetime](auto& config) { config.pairing_lifetime = lifetime; }) {}

  // A handshake with `prologue` and, when it gets in, the greeting that makes the host
  // register the session. Empty when the host refused the phone.
  std::optional<PhoneSession> try_pair(const PhoneKeys& phone, support::ByteView prologue,
                                       const PairingOffer& offer) {
    auto session = fixture.run(
        PhoneSession::connect(fixture.lan_port(), phone, offer.host_public_key(), prologue));
    if (!session) {
      return std::nullopt;
    }
    if (!fixture.run(session->greet("Phone"))) {
      return std::nullopt;
    }
    return std::move(*session);
  }

  std::optional<keltopc_host_core::peers::PeerRecord> record_of(const PhoneKeys& phone) {
    return testing::HostProbe(host()).record(phone.id);
  }

  bool has_pairing_responder() {
    return testing::HostProbe(host()).has_responder(kPairingResponder);
  }

  keltopc_host_core::host::Host& host() { return fixture.host(); }

  HostFixture fixture;
};

TEST_F(HostPairingTest, FirstDeviceBecomesOwnerAndALaterOneMember) {
  fixture.start();
  const auto view = host().start_pairing();
  EXPECT_EQ(view.host_name, "Test PC");
  EXPECT_EQ(view.code.size(), 6u);
  EXPECT_GE(view.seconds_left, 119u);
  EXPECT_LE(view.seconds_left, 120u);
  EXPECT_EQ(host().pairing_url(), view.link);
  EXPECT_TRUE(has_pairing_responder());
  ASSERT_FALSE(fixture.fake.ui->pairing_changes().empty());
  EXPECT_EQ(fixture.fake.ui->pairing_changes().back(), view);

  const auto offer = read_link(view.link);
  EXPECT_EQ(offer.host_public_key(), fixture.host_public());
  EXPECT_EQ(offer.sas(), view.code);

  const PhoneKeys first = PhoneKeys::generate();
  auto session = try_pair(first, offer.pairing_prologue().span(), offer);
  ASSERT_TRUE(session.has_value());
  auto record = record_of(first);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->role, Role::Owner);
  EXPECT_EQ(record->owner_sid, "S-1-5-21-0-0-0-1001");
  EXPECT_EQ(record->token(),
            support::Bytes(offer.rendezvous_token().begin(), offer.rendezvous_token().end()));

  // Completion runs in a task of its own.
  ASSERT_TRUE(HostFixture::eventually([&] { return !fixture.fake.ui->notifications().empty(); }));
  EXPECT_EQ(
      fixture.fake.ui->notifications().back(),
      (testing::Notification{"Device paired", "A new device can now control this computer."}));
  EXPECT_EQ(fixture.fake.ui->pairing_changes().back(), std::nullopt);
  EXPECT_EQ(host().pairing_url(), std::nullopt);
  {
    // The new device waits for its own relay responder in its own room.
    EXPECT_TRUE(testing::HostProbe(host()).has_responder(first.id.fingerprint()));
  }

  // The used window admits no second new device, even with the right code.
  const PhoneKeys stranger = PhoneKeys::generate();
  EXPECT_FALSE(try_pair(stranger, offer.pairing_prologue().span(), offer).has_value());
  EXPECT_FALSE(record_of(stranger).has_value());

  const auto second_offer = read_link(host().start_pairing().link);
  const PhoneKeys second = PhoneKeys::generate();
  ASSERT_TRUE(try_pair(second, second_offer.pairing_prologue().span(), second_offer));
  ASSERT_TRUE(record_of(second).has_value());
  EXPECT_EQ(record_of(second)->role, Role::Member);
  EXPECT_EQ(host().peers().size(), 2u);
}

// The authorizer of a window's candidate, as a handshake that read the right code calls it.
TEST_F(HostPairingTest, UsedWindowAdmitsOnlyDevicesThatArePairedAlready) {
  const PhoneKeys paired = fixture.pair_phone("Old phone");
  const PhoneKeys revoked = fixture.pair_phone("Lost phone");
  fixture.start();
  ASSERT_TRUE(fixture.run(host().revoke(revoked.id)).value_or(false));
  const auto paired_before = record_of(paired);
  (void)host().start_pairing();
  auto window = testing::HostProbe(host()).current_window();
  ASSERT_TRUE(window.has_value());
  const auto candidate = host().inner()->pairing_candidate(*window);

  const PhoneKeys newcomer = PhoneKeys::generate();
  const PhoneKeys stranger = PhoneKeys::generate();
  EXPECT_TRUE(candidate.authorize(newcomer.id, newcomer.identity.public_key()));
  EXPECT_FALSE(candidate.authorize(stranger.id, stranger.identity.public_key()));
  EXPECT_TRUE(candidate.authorize(paired.id, paired.identity.public_key()));
  EXPECT_FALSE(candidate.authorize(revoked.id, revoked.identity.public_key()));

  EXPECT_FALSE(record_of(stranger).has_value());
  ASSERT_TRUE(record_of(newcomer).has_value());
  EXPECT_EQ(record_of(newcomer)->role, Role::Member);
  EXPECT_EQ(record_of(paired), paired_before) << "its record is not replaced";
  EXPECT_TRUE(record_of(revoked)->is_revoked);
  EXPECT_EQ(host().peers().size(), 2u);
}

TEST_F(HostPairingTest, WrongCodesAreCountedAndTheThirdClosesTheWindow) {
  fixture.start();
  // Two wrong codes, then the right one: the device gets in.
  auto offer = read_link(host().start_pairing().link);
  const PhoneKeys phone = PhoneKeys::generate();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(try_pair(phone, wrong_code_prologue(offer).span(), offer));
  }
  EXPECT_TRUE(host().pairing_url().has_value());
  ASSERT_TRUE(try_pair(phone, offer.pairing_prologue().span(), offer));
  EXPECT_TRUE(record_of(phone).has_value());

  // A new window counts from zero; its third wrong code closes it.
  const auto changes_before = fixture.fake.ui->pairing_changes().size();
  offer = read_link(host().start_pairing().link);
  const PhoneKeys other = PhoneKeys::generate();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(try_pair(other, wrong_code_prologue(offer).span(), offer));
    EXPECT_TRUE(host().pairing_url().has_value()) << "after wrong code " << i + 1;
  }
  EXPECT_FALSE(try_pair(other, wrong_code_prologue(offer).span(), offer));
  EXPECT_EQ(host().pairing_url(), std::nullopt);
  EXPECT_FALSE(has_pairing_responder());
  EXPECT_EQ(host().state().last_error, std::string(kThreeWrongCodes));
  const auto changes = fixture.fake.ui->pairing_changes();
  ASSERT_GT(changes.size(), changes_before);
  EXPECT_EQ(changes.back(), std::nullopt);

  // The right code comes too late.
  EXPECT_FALSE(try_pair(other, offer.pairing_prologue().span(), offer));
  EXPECT_FALSE(record_of(other).has_value());

  // Opening the next window clears the error.
  (void)host().start_pairing();
  EXPECT_EQ(host().state().last_error, std::nullopt);
}

TEST_F(HostPairingTest, OldWindowsCodeStopsWorkingWhenANewOneOpens) {
  fixture.start();
  const auto old_offer = read_link(host().start_pairing().link);
  const auto offer = read_link(host().start_pairing().link);
  const PhoneKeys phone = PhoneKeys::generate();
  EXPECT_FALSE(try_pair(phone, old_offer.pairing_prologue().span(), old_offer));
  EXPECT_FALSE(record_of(phone).has_value());
  EXPECT_TRUE(try_pair(phone, offer.pairing_prologue().span(), offer));
}

TEST_F(HostPairingTest, StopPairingClosesTheWindowAndTellsTheUi) {
  fixture.start();
  const auto offer = read_link(host().start_pairing().link);
  host().stop_pairing();
  EXPECT_EQ(host().pairing_url(), std::nullopt);
  EXPECT_FALSE(has_pairing_responder());
  EXPECT_EQ(fixture.fake.ui->pairing_changes().back(), std::nullopt);
  EXPECT_FALSE(host().state().pairing_open);
  const auto changes = fixture.fake.ui->pairing_changes().size();
  host().stop_pairing();  // nothing left to close: the UI hears nothing more
  EXPECT_EQ(fixture.fake.ui->pairing_changes().size(), changes);

  const PhoneKeys phone = PhoneKeys::generate();
  EXPECT_FALSE(try_pair(phone, offer.pairing_prologue().span(), offer));
}

TEST_F(HostPairingTest, SavingTheNewDeviceFailsClosesTheWindow) {
  fixture.start();
  const auto offer = read_link(host().start_pairing().link);
  fixture.fake.secrets->fail_protect(HostError::failed("disk full"));
  const PhoneKeys phone = PhoneKeys::generate();
  EXPECT_FALSE(try_pair(phone, offer.pairing_prologue().span(), offer));
  EXPECT_FALSE(record_of(phone).has_value());
  EXPECT_EQ(host().state().last_error, "could not save the new device: disk full");
  EXPECT_EQ(host().pairing_url(), std::nullopt);
  EXPECT_FALSE(has_pairing_responder());
  EXPECT_EQ(fixture.fake.ui->pairing_changes().back(), std::nullopt);
  EXPECT_TRUE(fixture.fake.ui->notifications().empty());
  // No window opens by itself; the code on the screen is gone.
  EXPECT_FALSE(try_pair(phone, offer.pairing_prologue().span(), offer));
}

TEST_F(HostPairingTest, NoWindowOpensOnceShutdownHasBegun) {
  fixture.start();
  const auto changes = fixture.fake.ui->pairing_changes().size();
  fixture.run(host().shutdown());
  EXPECT_EQ(host().start_pairing(), keltopc_host_core::platform::PairingView{});
  EXPECT_EQ(host().pairing_url(), std::nullopt);
  EXPECT_FALSE(has_pairing_responder());
  EXPECT_EQ(fixture.fake.ui->pairing_changes().size(), changes);
}

// A window that ran out was taken away by a look at it, with its flag still set for its timer;
// a newer window opened before that timer woke. The late timer leaves the newer window, its
// responder and its code on screen alone.
TEST_F(HostPairingTest, ALateTimerOfAnExpiredWindowLeavesANewerOneAlone) {
  fixture.start();
  auto now = std::chrono::steady_clock::now();
  keltopc_host_core::pairing::Pairing earlier(120s, [&now] { return now; });
  const auto expired = earlier.open(host().inner()->identity.public_key(), "PC");
  now += 121s;
  ASSERT_FALSE(earlier.current().has_value());
  ASSERT_TRUE(expired.flag_set());

  const auto view = host().start_pairing();
  const auto changes = fixture.fake.ui->pairing_changes().size();
  keltopc_host_core::host::window_lifetime_over(*host().inner(), expired);
  EXPECT_TRUE(has_pairing_responder());
  EXPECT_EQ(host().pairing_url(), view.link);
  EXPECT_TRUE(host().state().pairing_open);
  EXPECT_EQ(fixture.fake.ui->pairing_changes().size(), changes) << "the UI hears nothing";

  // With no newer window, the timer of a window that ran out unseen tells the UI it is over.
  host().stop_pairing();
  const auto last = earlier.open(host().inner()->identity.public_key(), "PC");
  now += 121s;
  ASSERT_FALSE(earlier.current().has_value());
  const auto before = fixture.fake.ui->pairing_changes().size();
  keltopc_host_core::host::window_lifetime_over(*host().inner(), last);
  EXPECT_EQ(fixture.fake.ui->pairing_changes().size(), before + 1);
  EXPECT_EQ(fixture.fake.ui->pairing_changes().back(), std::nullopt);
}

// The window has run out on its own clock and no timer has closed it: its flag is still set.
TEST_F(HostPairingTest, ExpiredWindowAdmitsNobodyNewWhateverItsTimerDoes) {
  fixture.start();
  auto now = std::chrono::steady_clock::now();
  keltopc_host_core::pairing::Pairing pairing(120s, [&now] { return now; });
  const auto window = pairing.open(host().inner()->identity.public_key(), "PC");
  const auto candidate = host().inner()->pairing_candidate(window);
  now += 121s;
  ASSERT_TRUE(window.flag_set());
  const PhoneKeys phone = PhoneKeys::generate();
  EXPECT_FALSE(candidate.authorize(phone.id, phone.identity.public_key()));
  EXPECT_FALSE(record_of(phone).has_value());
}

class ShortWindowTest : public HostPairingTest {
 protected:
  ShortWindowTest() : HostPairingTest(300ms) {}
};

TEST_F(ShortWindowTest, WindowClosesAtItsLimit) {
  fixture.start();
  const auto offer = read_link(host().start_pairing().link);
  // The window may have run out already on a busy machine; while it is still there, so is its
  // responder (the timer takes the window away before the responder).
  const bool responder = has_pairing_responder();
  if (host().pairing_url()) {
    EXPECT_TRUE(responder);
  }
  ASSERT_TRUE(HostFixture::eventually(
      [&] { return fixture.fake.ui->pairing_changes().back() == std::nullopt; }));
  EXPECT_FALSE(has_pairing_responder());
  EXPECT_EQ(host().pairing_url(), std::nullopt);
  EXPECT_EQ(host().state().last_error, std::nullopt) << "expiry is no error";

  const PhoneKeys phone = PhoneKeys::generate();
  EXPECT_FALSE(try_pair(phone, offer.pairing_prologue().span(), offer));
  EXPECT_FALSE(record_of(phone).has_value());
}

}  // namespace
