/*
 * Runs respond::respond, the host's side of the handshake, against a phone on an in-memory
 * connection and checks which candidate answers, which error comes back and whether the phone gets
 * a reply. A candidate joins a prologue to an authorizer: the prologue decides whether message 1
 * opens, and only then is the authorizer asked about the phone's key. The fixture's run drives
 * both sides on one io_context until they finish. The phone's side leaves its outcome in a member,
 * which the test reads after run returns.
 */
#include "sarvin_wire/respond.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <vector>

#include "sarvin_wire/channel.hpp"
#include "sarvin_wire/pairing.hpp"
#include "secure_testing.hpp"
#include "testing/memory_transport.hpp"
#include "testing/phone.hpp"

namespace {

using sarvin_wire::CryptoError;
using sarvin_wire::SessionError;
using sarvin_wire::TransportError;
using sarvin_wire::identity::Identity;
using sarvin_wire::identity::PeerId;
using sarvin_wire::identity::PublicKey;
using sarvin_wire::noise::Key;
using sarvin_wire::noise::SessionKeys;
using sarvin_wire::respond::Candidate;
using sarvin_wire::respond::Incoming;
using sarvin_wire::secure_testing::counting_key;
using sarvin_wire::secure_testing::handshake_failure;
using support::Bytes;

using RespondResult = std::expected<Incoming, SessionError>;
using PhoneResult = std::expected<SessionKeys, SessionError>;

SessionError crypto(CryptoError error) {
  return SessionError{std::move(error)};
}

// An authorizer that counts its calls and remembers what it was shown.
struct Gate {
  bool admit = true;
  // The atomic also makes Gate impossible to copy or move, which suits the pointer that
  // authorizer() hands out.
  std::atomic<int> calls = 0;
  // Holds the last call's values and stays empty if the authorizer was not asked.
  std::optional<PeerId> seen_peer;
  std::optional<PublicKey> seen_key;

  // The function keeps a pointer to this Gate, so the Gate must outlive the candidates made from
  // it; the tests declare it before their vector. The answer is read at the time of the call, so
  // admit can be set until run starts.
  sarvin_wire::respond::Authorizer authorizer() {
    return [this](const PeerId& peer, const PublicKey& key) {
      ++calls;
      seen_peer = peer;
      seen_key = key;
      return admit;
    };
  }
};

Candidate candidate(support::ByteView prologue, Gate& gate) {
  return Candidate(support::SecretBytes(prologue), gate.authorizer());
}

class Respond : public ::testing::Test {
 protected:
  // Runs the host's respond against `phone` on one connection until both have finished, then
  // reports whether the phone's side saw a second record (message 2) arrive.
  template <class PhoneBody>
  RespondResult run(const std::vector<Candidate>& candidates, PhoneBody phone) {
    auto connection = testing::memory_connection();
    boost::asio::io_context io;
    std::optional<RespondResult> result;
    // Both coroutines refer to locals of this function. That holds because io.run() works through
    // them on this thread before the function returns.
    auto host = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          result = co_await sarvin_wire::respond::respond(
              *connection.host.sink, *connection.host.stream, identity_, candidates);
          // The host hangs up after respond either way; a phone still waiting then sees the end.
          co_await connection.host.sink->close();
        },
        boost::asio::use_future);
    // Calling phone only creates the coroutine, which goes on reading the lambda's captures later.
    // The lambda is a by-value parameter and so lives until run returns.
    auto phone_done = boost::asio::co_spawn(io, phone(connection.phone), boost::asio::use_future);
    io.run();
    // get() rethrows what a coroutine threw. Both come before the result is read, because it would
    // be empty if the host's side had thrown.
    phone_done.get();
    host.get();
    return std::move(*result);
  }

  // The phone's whole handshake; its outcome lands in phone_result_.
  auto phone_with(support::ByteView prologue) {
    // Captures a view, not the bytes: the caller must keep the prologue alive until run returns,
    // which is why the tests hold it in a named variable.
    return
        [this, prologue](sarvin_wire::transport::Halves& halves) -> boost::asio::awaitable<void> {
          phone_result_ = co_await testing::phone_handshake(
              *halves.sink, *halves.stream, phone_static_, identity_.public_key(), prologue);
        };
  }

  // Sends `record` as message 1 and records whether anything came back.
  auto raw_phone(Bytes record) {
    // The record is captured by value, so the bytes stay with the lambda. The host closes the
    // connection after respond, so the receive ends even when no answer comes.
    return [this, record](sarvin_wire::transport::Halves& halves) -> boost::asio::awaitable<void> {
      const auto sent = co_await halves.sink->send(record);
      EXPECT_TRUE(sent);
      auto answer = co_await halves.stream->recv();
      got_message2_ = answer.has_value();
    };
  }

  bool phone_got_message2() const {
    // A transport error means the connection ended while the phone was still waiting. Any other
    // failure counts as an answer that arrived but was not accepted, and no result at all counts
    // as none.
    return phone_result_ && (phone_result_->has_value() ||
                             !std::holds_alternative<TransportError>(phone_result_->error().kind));
  }

  Identity identity_ = Identity(counting_key(0x70));
  Key phone_static_ = counting_key(0x20);
  // Members are initialised in the order they are declared, so this has to stay below
  // phone_static_.
  PublicKey phone_public_ = support::x25519_public(phone_static_.span());
  std::optional<PhoneResult> phone_result_;
  bool got_message2_ = false;
};

TEST_F(Respond, PairedDeviceIsAdmittedWithMatchingKeys) {
  Gate gate;
  std::vector<Candidate> candidates;
  candidates.push_back(candidate({}, gate));
  auto result = run(candidates, phone_with({}));
  ASSERT_TRUE(result) << result.error().message();
  // Two layers: the optional tells that the phone's side finished, the expected inside it that the
  // handshake succeeded.
  ASSERT_TRUE(phone_result_ && *phone_result_);
  EXPECT_EQ(result->candidate, 0u);
  EXPECT_EQ(result->remote_static, phone_public_);
  EXPECT_EQ(gate.calls, 1);
  // The authorizer saw the same PeerId the keys carry, and the key it hashes.
  EXPECT_EQ(gate.seen_peer, result->keys.remote_static_hash);
  EXPECT_EQ(gate.seen_peer, PeerId::of(phone_public_));
  EXPECT_EQ(gate.seen_key, phone_public_);

  const SessionKeys& phone = **phone_result_;
  EXPECT_EQ(phone.remote_static_hash, PeerId::of(identity_.public_key()));
  // What the phone seals with its send key must open with the host's receive key, which shows that
  // both sides derived the same key and nonce prefix for this direction.
  sarvin_wire::channel::Sealer sealer(phone.send_key, phone.send_nonce_prefix);
  sarvin_wire::channel::Opener opener(result->keys.receive_key, result->keys.receive_nonce_prefix);
  EXPECT_EQ(opener.open(*sealer.seal(Bytes{7, 8, 9})), (Bytes{7, 8, 9}));
}

TEST_F(Respond, PairingPhoneMatchesThePairingCandidate) {
  const auto payload = sarvin_wire::pairing::PairingPayload::create(
      identity_.public_key(), "Host", sarvin_wire::pairing::make_rendezvous_token(), "123456");
  const auto prologue = payload.pairing_prologue();
  Gate paired;
  // This gate would refuse the phone if it were asked. Zero calls show that the empty prologue did
  // not open the message and that respond went on to the next candidate.
  paired.admit = false;
  Gate pairing;
  std::vector<Candidate> candidates;
  candidates.push_back(candidate({}, paired));
  candidates.push_back(candidate(prologue.span(), pairing));
  auto result = run(candidates, phone_with(prologue.span()));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->candidate, 1u);
  EXPECT_EQ(paired.calls, 0);
  EXPECT_EQ(pairing.calls, 1);
  ASSERT_TRUE(phone_result_ && *phone_result_);
}

TEST_F(Respond, EarlierCandidateWinsWhenSeveralCouldOpen) {
  Gate first;
  Gate second;
  std::vector<Candidate> candidates;
  candidates.push_back(candidate({}, first));
  // Both prologues are empty, so either candidate could open the message. The place in the list
  // decides, and the second authorizer is not consulted.
  candidates.push_back(candidate({}, second));
  auto result = run(candidates, phone_with({}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->candidate, 0u);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0);
}

// The error depends on what the host offers as well as on the phone: a wrong code is
// PairingMismatch while the window is open but a plain authentication failure when there is no
// pairing candidate.
struct Refusal {
  const char* name;
  bool pairing_window;  // a candidate with the window's prologue is offered
  bool phone_pairs;     // the phone uses a pairing prologue (with the wrong code)
  bool paired_admits;   // the empty-prologue candidate's authorizer answer
  SessionError expected;
};

TEST_F(Respond, RefusalsSendNoSecondMessage) {
  const auto window = sarvin_wire::pairing::PairingPayload::create(
      identity_.public_key(), "Host", sarvin_wire::pairing::make_rendezvous_token(), "123456");
  // Takes over the window's token, so the two payloads differ only in the code, 123456 against
  // 123457.
  const auto wrong = sarvin_wire::pairing::PairingPayload::create(
      identity_.public_key(), "Host", support::SecretBytes(window.rendezvous_token()), "123457");
  const std::vector<Refusal> cases = {
      {"wrong code, window open", true, true, true,
       crypto(CryptoError{CryptoError::PairingMismatch{}})},
      {"wrong code, no window", false, true, true,
       crypto(sarvin_wire::secure_testing::kAuthenticationFailed)},
      {"unknown device", false, false, false, crypto(handshake_failure("peer not authorized"))},
      {"unknown device, window open", true, false, false,
       crypto(handshake_failure("peer not authorized"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate paired;
    paired.admit = c.paired_admits;
    Gate pairing;
    std::vector<Candidate> candidates;
    candidates.push_back(candidate({}, paired));
    if (c.pairing_window) {
      candidates.push_back(candidate(window.pairing_prologue().span(), pairing));
    }
    // The empty prologue is the one the paired candidate uses, so an unknown device does open its
    // message there and is turned away by the authorizer.
    const auto prologue = c.phone_pairs ? wrong.pairing_prologue() : support::SecretBytes();
    // Without this, the result of the previous case could pass for this one's.
    phone_result_.reset();
    auto result = run(candidates, phone_with(prologue.span()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    // The phone saw the connection end instead of an answer.
    ASSERT_TRUE(phone_result_);
    EXPECT_FALSE(phone_got_message2());
    EXPECT_EQ(pairing.calls, 0);
    // A wrong code opens neither candidate, so nobody is asked. An unknown device opens the first
    // one and is asked about once; that refusal is final, even with a pairing candidate still to
    // come.
    EXPECT_EQ(paired.calls, c.phone_pairs ? 0 : 1);
  }
}

TEST_F(Respond, EmptyCandidateListRefusesWithoutAsking) {
  auto result = run({}, phone_with({}));
  ASSERT_FALSE(result);
  // The same error as when candidates exist but none opens the message.
  EXPECT_EQ(result.error(), crypto(sarvin_wire::secure_testing::kAuthenticationFailed));
  EXPECT_FALSE(phone_got_message2());
}

TEST_F(Respond, InvalidMessageEndsWithoutTryingLaterCandidates) {
  auto phone = testing::PhoneHandshake::create(phone_static_, identity_.public_key(), {});
  // A valid message 1 to cut or alter, so that each case has a single defect.
  Bytes good = *phone.write_message1({});
  Bytes zero_ephemeral = good;
  std::fill(zero_ephemeral.begin(), zero_ephemeral.begin() + 32, 0);
  // The first case is one byte short of the 32-byte ephemeral key. The second keeps 80 bytes, that
  // key and the encrypted static key with its tag (32 + 48), which leaves nothing for the
  // payload's own tag. In the third, an all-zero X25519 key makes the shared secret all zero,
  // which is refused.
  const std::vector<std::pair<Bytes, CryptoError>> cases = {
      {Bytes(good.begin(), good.begin() + 31),
       handshake_failure("truncated: needed 32 bytes, 31 available")},
      {Bytes(good.begin(), good.begin() + 80), handshake_failure("short AEAD blob")},
      {zero_ephemeral, CryptoError{CryptoError::NonContributory{}}},
  };
  for (const auto& [message, error] : cases) {
    Gate first;
    Gate second;
    std::vector<Candidate> candidates;
    candidates.push_back(candidate({}, first));
    candidates.push_back(candidate(support::as_bytes("other"), second));
    // Starts as true so that the check below passes only if the phone's side really ran and found
    // no answer.
    got_message2_ = true;
    auto result = run(candidates, raw_phone(message));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), crypto(error));
    EXPECT_FALSE(got_message2_);
    // Neither authorizer is asked, since no key was ever established from the message.
    EXPECT_EQ(first.calls + second.calls, 0);
  }
}

TEST_F(Respond, TransportFailuresAreReportedAsTransport) {
  Gate gate;
  std::vector<Candidate> candidates;
  candidates.push_back(candidate({}, gate));
  // The phone hangs up before message 1.
  auto closed_early =
      run(candidates, [](sarvin_wire::transport::Halves& halves) -> boost::asio::awaitable<void> {
        co_await halves.sink->close();
      });
  ASSERT_FALSE(closed_early);
  EXPECT_EQ(closed_early.error(), SessionError{TransportError{TransportError::Closed{}}});
  EXPECT_EQ(gate.calls, 0);

  // The phone stops reading before it sends message 1: the answer cannot be handed over.
  const Key phone_static = phone_static_.clone();
  const PublicKey host_public = identity_.public_key();
  auto gone =
      run(candidates, [&](sarvin_wire::transport::Halves& halves) -> boost::asio::awaitable<void> {
        auto phone = testing::PhoneHandshake::create(phone_static, host_public, {});
        // Only the reading half goes away; the sink still works, so message 1 reaches the host and
        // the failure comes when the host sends its answer.
        halves.stream.reset();
        const auto sent = co_await halves.sink->send(*phone.write_message1({}));
        EXPECT_TRUE(sent);
      });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), SessionError{TransportError{TransportError::Closed{}}});
  // The candidates are shared by both runs, so this is the total: none from the first and one from
  // the second, where the phone was admitted before the answer failed.
  EXPECT_EQ(gate.calls, 1);
}

TEST(SessionErrorText, CarriesTheInnerText) {
  // A wrapped error's text comes through without a prefix; only SessionError's own Closed has a
  // text of its own.
  EXPECT_EQ(SessionError{CryptoError{CryptoError::PairingMismatch{}}}.message(),
            "pairing code mismatch");
  const TransportError too_large{TransportError::TooLarge{65537, 65536}};
  EXPECT_EQ(SessionError{too_large}.message(),
            "record of 65537 bytes exceeds the 65536-byte limit");
  EXPECT_EQ(SessionError{SessionError::Closed{}}.message(), "session closed");
}

}  // namespace
