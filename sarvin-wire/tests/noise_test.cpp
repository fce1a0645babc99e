/*
 * Runs Noise IK handshakes between a test phone, which starts, and the host's responder, and
 * compares every step with published vectors or with the other side's result. A run goes in a
 * fixed order: the phone writes message 1, the host reads it and answers with message 2, the phone
 * reads that, and only then do both ask for session keys. Each handshake object serves one run, so
 * the tests build new ones for every vector, refusal case and repetition. The later tests feed
 * damaged or misordered steps and pin the exact errors, then check key agreement, the hash state
 * and the error texts on their own.
 */
#include "sarvin_wire/noise.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "secure_testing.hpp"
#include "support/crypto.hpp"
#include "testing/phone.hpp"

namespace {

using sarvin_wire::CodecError;
using sarvin_wire::CryptoError;
using sarvin_wire::identity::Identity;
using sarvin_wire::identity::PeerId;
using sarvin_wire::noise::HandshakeIk;
using sarvin_wire::noise::Key;
using sarvin_wire::noise::PublicKey;
using sarvin_wire::noise::Role;
using sarvin_wire::noise::SessionKeys;
using sarvin_wire::secure_testing::counting_key;
using sarvin_wire::secure_testing::handshake_failure;
using sarvin_wire::secure_testing::kAuthenticationFailed;
using sarvin_wire::secure_testing::key_from_hex;
using sarvin_wire::secure_testing::unhex;
using support::Bytes;
using support::ByteView;
using testing::PhoneHandshake;

// Both types hold secret key state that advances or is used up by one owner; a copy would let two
// owners continue from the same point. An added copy constructor stops the build here.
static_assert(!std::is_copy_constructible_v<HandshakeIk>);
static_assert(!std::is_copy_constructible_v<SessionKeys>);

// --- Standard vectors ---

// The Noise test vectors shipped with Debian's golang-github-flynn-noise-dev; the environment
// variable points elsewhere when the file lives somewhere else.
std::string vectors_path() {
  if (const char* path = std::getenv("KELTO_NOISE_VECTORS")) {
    return path;
  }
  return "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt";
}

using Vector = std::map<std::string, std::string>;

// Reads blocks of `name=value` lines. A line without `=` closes the block, and only blocks of the
// protocol under test are kept. If the file cannot be opened the loop never runs and the result is
// empty, which the caller's size assertion then reports.
std::vector<Vector> ik_vectors() {
  std::ifstream in(vectors_path());
  std::vector<Vector> out;
  Vector current;
  auto flush = [&] {
    // For a block with no `handshake` line, `operator[]` inserts an empty value that matches
    // nothing, so runs of blank lines add no vectors. The inserted entry goes with the clear
    // below.
    if (current["handshake"] == sarvin_wire::noise::kProtocolName) {
      out.push_back(current);
    }
    current.clear();
  };
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      flush();
      continue;
    }
    current[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The last block may end at the end of the file with no separator after it; without this call it
  // would be lost.
  flush();
  return out;
}

// Standard Noise transport: nonce 0 (four zero bytes and a little-endian counter), no data.
Bytes transport_seal(const Key& key, ByteView plaintext) {
  // The zero nonce fits only the first message under a key. The vector test keeps to that: `msg_2`
  // is the first record from the phone and `msg_3` the first from the host, each under its own
  // direction's key.
  const std::array<std::uint8_t, 12> nonce{};
  // Sealing adds a 16-byte tag, so the output must be sized before the call: a 10-byte plaintext
  // needs 26 bytes.
  Bytes out(plaintext.size() + 16);
  EXPECT_TRUE(support::aead_seal(key.span(), nonce, {}, plaintext, out));
  return out;
}

// Both ephemeral keys come from the vector instead of the random generator, which makes each
// ciphertext reproducible byte for byte.
TEST(NoiseVectors, EveryIkVectorReproducesMessageByMessage) {
  const auto vectors = ik_vectors();
  // Empty and non-empty payloads, with and without a prologue.
  ASSERT_EQ(vectors.size(), 4u) << "Noise vectors not found at " << vectors_path();
  int with_prologue = 0;
  for (Vector v : vectors) {
    // This count must come before the trace line below: `v["prologue"]` inserts an empty entry
    // when there is none, and every vector would then count as having a prologue. The loop copies
    // each vector because these lookups may modify it.
    with_prologue += v.count("prologue") ? 1 : 0;
    SCOPED_TRACE(v["msg_0_payload"] + " / prologue " + v["prologue"]);
    const Bytes prologue = unhex(v["prologue"]);
    const Key init_static = key_from_hex(v["init_static"]);
    const Key resp_static = key_from_hex(v["resp_static"]);
    const PublicKey resp_public = support::x25519_public(resp_static.span());
    const PublicKey init_public = support::x25519_public(init_static.span());

    auto phone = PhoneHandshake::create(init_static, resp_public, prologue,
                                        key_from_hex(v["gen_init_ephemeral"]));
    // The responder gets no remote static key, since it learns the phone's key from message 1. The
    // phone, in contrast, must know the host's public key before it starts.
    auto host = HandshakeIk::create(Role::Responder, resp_static, std::nullopt, prologue,
                                    key_from_hex(v["gen_resp_ephemeral"]));
    // The host's form built from its identity derives the same transcript.
    auto host_from_identity = HandshakeIk::responder(
        *Identity::from_bytes(resp_static.span()), prologue, key_from_hex(v["gen_resp_ephemeral"]));

    const auto message1 = phone.write_message1(unhex(v["msg_0_payload"]));
    ASSERT_TRUE(message1);
    EXPECT_EQ(*message1, unhex(v["msg_0_ciphertext"]));
    // The host reads the vector's ciphertext and not the phone's output, so a fault that both
    // sides share cannot cancel itself out.
    const auto payload1 = host.read_message1(unhex(v["msg_0_ciphertext"]));
    ASSERT_TRUE(payload1) << payload1.error().message();
    EXPECT_EQ(*payload1, unhex(v["msg_0_payload"]));
    ASSERT_TRUE(host_from_identity.read_message1(unhex(v["msg_0_ciphertext"])));
    EXPECT_EQ(host.remote_peer_id(), PeerId::of(init_public));

    const auto message2 = host.write_message2(unhex(v["msg_1_payload"]));
    ASSERT_TRUE(message2);
    EXPECT_EQ(*message2, unhex(v["msg_1_ciphertext"]));
    // With the same static key, prologue and ephemeral, the two ways of building a responder must
    // give identical bytes; any difference in what enters the transcript would change the tag.
    EXPECT_EQ(host_from_identity.write_message2(unhex(v["msg_1_payload"])), message2);
    const auto payload2 = phone.read_message2(unhex(v["msg_1_ciphertext"]));
    ASSERT_TRUE(payload2) << payload2.error().message();
    EXPECT_EQ(*payload2, unhex(v["msg_1_payload"]));

    // The split keys carry the vectors' first transport message in each direction.
    const auto phone_keys = phone.session_keys();
    const auto host_keys = host.session_keys();
    ASSERT_TRUE(phone_keys);
    ASSERT_TRUE(host_keys);
    // Each plaintext is sealed twice, once with the sender's send key and once with the other
    // side's receive key. Matching the vector both times proves that the keys are equal and that
    // the directions are not swapped.
    EXPECT_EQ(transport_seal(phone_keys->send_key, unhex(v["msg_2_payload"])),
              unhex(v["msg_2_ciphertext"]));
    EXPECT_EQ(transport_seal(host_keys->receive_key, unhex(v["msg_2_payload"])),
              unhex(v["msg_2_ciphertext"]));
    EXPECT_EQ(transport_seal(host_keys->send_key, unhex(v["msg_3_payload"])),
              unhex(v["msg_3_ciphertext"]));
    EXPECT_EQ(transport_seal(phone_keys->receive_key, unhex(v["msg_3_payload"])),
              unhex(v["msg_3_ciphertext"]));
    EXPECT_EQ(host_keys->remote_static_hash, PeerId::of(init_public));
    EXPECT_EQ(phone_keys->remote_static_hash, PeerId::of(resp_public));
  }
  // Two of the four vectors carry a prologue, so neither form can drop out of the run unnoticed.
  EXPECT_EQ(with_prologue, 2);
}

// --- A handshake between the test phone and the host ---

struct Pair {
  // The public keys below are computed from these secrets by member initializers, which run in
  // declaration order, so the secrets must stay declared first.
  Key phone_static = counting_key(0x10);
  Key host_static = counting_key(0x60);
  PublicKey host_public = support::x25519_public(host_static.span());
  PublicKey phone_public = support::x25519_public(phone_static.span());

  // No ephemeral is passed, so each call gives a phone with a new random one. Two calls never
  // continue the same handshake; a test that needs message 2 read must keep the object.
  PhoneHandshake phone(ByteView prologue = {}) const {
    return PhoneHandshake::create(phone_static, host_public, prologue);
  }
  HandshakeIk host(ByteView prologue = {}) const {
    return HandshakeIk::create(Role::Responder, host_static, std::nullopt, prologue);
  }
  // Writes message 1 from a temporary phone that is gone on return, so this suits tests that look
  // only at the host. The helper returns a value and therefore cannot use `ASSERT_TRUE`; on
  // failure it records the error and returns empty bytes.
  Bytes message1(ByteView prologue = {}, ByteView payload = {}) const {
    auto m = phone(prologue).write_message1(payload);
    EXPECT_TRUE(m);
    return m ? *m : Bytes{};
  }
};

TEST(NoiseHandshake, BothSidesDeriveMirroredKeys) {
  Pair pair;
  auto phone = pair.phone();
  auto host = pair.host();
  auto m1 = phone.write_message1({});
  ASSERT_TRUE(m1);
  ASSERT_TRUE(host.read_message1(*m1));
  auto m2 = host.write_message2({});
  ASSERT_TRUE(m2);
  // 48 bytes are the host's 32-byte ephemeral public key and the 16-byte tag of an empty payload.
  EXPECT_EQ(m2->size(), 48u);
  ASSERT_TRUE(phone.read_message2(*m2));
  auto phone_keys = phone.session_keys();
  auto host_keys = host.session_keys();
  ASSERT_TRUE(phone_keys && host_keys);

  EXPECT_TRUE(std::ranges::equal(phone_keys->send_key.span(), host_keys->receive_key.span()));
  EXPECT_TRUE(std::ranges::equal(phone_keys->receive_key.span(), host_keys->send_key.span()));
  // The directions need different keys because each side counts its own nonces from the start;
  // with one shared key, both sides' first records could meet on the same nonce.
  EXPECT_FALSE(std::ranges::equal(host_keys->send_key.span(), host_keys->receive_key.span()));
  EXPECT_EQ(phone_keys->send_nonce_prefix, host_keys->receive_nonce_prefix);
  EXPECT_EQ(phone_keys->receive_nonce_prefix, host_keys->send_nonce_prefix);
  EXPECT_NE(host_keys->send_nonce_prefix, host_keys->receive_nonce_prefix);
  EXPECT_EQ(host_keys->remote_static_hash, PeerId::of(pair.phone_public));
  EXPECT_EQ(host_keys->remote_static_hash.bytes(), support::sha256(pair.phone_public));
  EXPECT_EQ(host.remote_peer_id(), host_keys->remote_static_hash);
}

// Both rounds use the same static keys, so a difference in the results can only come from the
// ephemerals.
TEST(NoiseHandshake, FreshEphemeralsGiveFreshKeys) {
  Pair pair;
  std::vector<std::pair<Bytes, std::array<std::uint8_t, 4>>> seen;
  for (int i = 0; i < 2; ++i) {
    auto phone = pair.phone();
    auto host = pair.host();
    ASSERT_TRUE(host.read_message1(*phone.write_message1({})));
    ASSERT_TRUE(phone.read_message2(*host.write_message2({})));
    auto keys = host.session_keys();
    ASSERT_TRUE(keys);
    // The bytes are copied out because the session keys are destroyed at the end of each round,
    // before the comparison.
    seen.emplace_back(Bytes(keys->send_key.span().begin(), keys->send_key.span().end()),
                      keys->send_nonce_prefix);
  }
  EXPECT_NE(seen[0].first, seen[1].first);
  EXPECT_NE(seen[0].second, seen[1].second);
}

TEST(NoiseHandshake, MessageOnePayloadIsReturned) {
  Pair pair;
  auto host = pair.host();
  const Bytes payload = {'h', 'i'};
  auto read = host.read_message1(pair.message1({}, payload));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, payload);
}

// --- Refusals of message 1 ---

struct Message1Case {
  const char* name;
  std::function<Bytes(const Pair&)> message;
  CryptoError expected;
};

// `n` must not exceed the size of `bytes`; the cases below cut a 96-byte message at 95 or less.
Bytes prefix(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// Builds the expected text through `CodecError` itself, which shows that the handshake passes the
// codec's text on unchanged. The rows that spell the text out pin its wording.
std::string truncated_text(std::size_t needed, std::size_t available) {
  return CodecError{CodecError::Truncated{needed, available}}.message();
}

// Message 1 is read front to back: 32 bytes of ephemeral key, 48 of encrypted static key (32 and a
// 16-byte tag), then the payload with its own tag. Cut at 79 bytes, 47 remain after the ephemeral
// where 48 are needed; cut at 95, the static key is whole but the payload part has 15 bytes, less
// than a tag.
TEST(NoiseHandshake, MalformedMessageOneIsRefused) {
  const std::vector<Message1Case> cases = {
      {"empty", [](const Pair&) { return Bytes{}; }, handshake_failure(truncated_text(32, 0))},
      {"31 bytes", [](const Pair& p) { return prefix(p.message1(), 31); },
       handshake_failure("truncated: needed 32 bytes, 31 available")},
      {"79 bytes", [](const Pair& p) { return prefix(p.message1(), 79); },
       handshake_failure("truncated: needed 48 bytes, 47 available")},
      {"80 bytes, no payload tag", [](const Pair& p) { return prefix(p.message1(), 80); },
       handshake_failure("short AEAD blob")},
      {"95 bytes", [](const Pair& p) { return prefix(p.message1(), 95); },
       handshake_failure("short AEAD blob")},
      {"another prologue", [](const Pair& p) { return p.message1(support::as_bytes("other")); },
       kAuthenticationFailed},
      {"static key flipped",
       [](const Pair& p) {
         Bytes m = p.message1();
         // Byte 40 lies within the encrypted static key, which covers bytes 32 to 63.
         m[40] ^= 0x01;
         return m;
       },
       kAuthenticationFailed},
      {"static tag flipped",
       [](const Pair& p) {
         Bytes m = p.message1();
         // Byte 79 is the last byte of the static key's tag, which covers bytes 64 to 79.
         m[79] ^= 0x80;
         return m;
       },
       kAuthenticationFailed},
      {"payload tag flipped",
       [](const Pair& p) {
         Bytes m = p.message1();
         // The payload tag is checked last, after the static key has already decrypted. This case
         // therefore shows that the host does not report a peer until the whole message has
         // passed.
         m.back() ^= 0x01;
         return m;
       },
       kAuthenticationFailed},
      {"ephemeral of zeros",
       [](const Pair& p) {
         Bytes m = p.message1();
         // An all-zero public key makes the key agreement give an all-zero result. The error names
         // that cause and not failed authentication, because the agreement comes before the first
         // decryption.
         std::fill(m.begin(), m.begin() + 32, 0);
         return m;
       },
       CryptoError{CryptoError::NonContributory{}}},
  };
  Pair pair;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own host, so a failed read cannot influence the next one.
    auto host = pair.host();
    auto read = host.read_message1(c.message(pair));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.expected);
    // Nothing may be derived from a half-mixed state afterwards.
    EXPECT_EQ(host.remote_peer_id(), std::nullopt);
    EXPECT_EQ(host.write_message2({}).error(), handshake_failure("responder missing remote keys"));
    EXPECT_FALSE(host.session_keys());
  }
}

TEST(NoiseHandshake, NinetySixBytesCarryAnEmptyPayload) {
  Pair pair;
  const Bytes m1 = pair.message1();
  ASSERT_EQ(m1.size(), 96u);
  auto host = pair.host();
  auto read = host.read_message1(m1);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

TEST(NoiseHandshake, StepsOutOfOrderAreRefused) {
  Pair pair;
  {
    auto host = pair.host();
    EXPECT_EQ(host.write_message2({}).error(), handshake_failure("responder missing remote keys"));
    EXPECT_EQ(host.session_keys().error(), handshake_failure("no authenticated remote static"));
    // Refusing an early step leaves the handshake usable.
    ASSERT_TRUE(host.read_message1(pair.message1()));
    // The remote key is known here, but the chaining key is not final: no keys yet.
    EXPECT_EQ(host.session_keys().error(), handshake_failure("handshake not finished"));
    // A second message 1 is refused even though it is valid by itself; mixing it in would change a
    // transcript the host has already accepted.
    EXPECT_EQ(host.read_message1(pair.message1()).error(),
              handshake_failure("message 1 already read"));
    ASSERT_TRUE(host.write_message2({}));
    EXPECT_TRUE(host.session_keys());
    // Message 2 can be written once only. After the split the handshake has no further message to
    // send.
    EXPECT_FALSE(host.write_message2({}));
  }
  {
    // An initiator built from the host's class is refused both steps by its role, before the
    // content of the message matters.
    auto initiator = HandshakeIk::create(Role::Initiator, pair.phone_static, pair.host_public, {});
    EXPECT_EQ(initiator.read_message1(pair.message1()).error(),
              handshake_failure("message 1 is read by the responder"));
    EXPECT_EQ(initiator.write_message2({}).error(),
              handshake_failure("message 2 is the responder's"));
    EXPECT_FALSE(initiator.session_keys());
  }
}

TEST(NoiseHandshake, ResponderEphemeralOfAGivenKeyIsUsed) {
  Pair pair;
  auto host =
      HandshakeIk::create(Role::Responder, pair.host_static, std::nullopt, {}, counting_key(0x99));
  ASSERT_TRUE(host.read_message1(pair.message1()));
  auto m2 = host.write_message2({});
  ASSERT_TRUE(m2);
  const PublicKey expected = support::x25519_public(counting_key(0x99).span());
  // The ephemeral public key opens message 2 unencrypted, so its first 32 bytes can be compared
  // directly with the key derived from the given secret.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), m2->begin()));
}

// --- Primitives and texts ---

TEST(NoiseDh, AllZeroResultIsNonContributory) {
  const PublicKey zero{};
  EXPECT_EQ(sarvin_wire::noise::dh(counting_key(1).span(), zero).error(),
            CryptoError{CryptoError::NonContributory{}});
  // With ordinary keys both sides must reach the same shared secret, whichever private key is
  // combined with the other's public key.
  const Key a = counting_key(1);
  const Key b = counting_key(2);
  auto ab = sarvin_wire::noise::dh(a.span(), support::x25519_public(b.span()));
  auto ba = sarvin_wire::noise::dh(b.span(), support::x25519_public(a.span()));
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(std::ranges::equal(ab->span(), ba->span()));
}

TEST(NoiseSymmetricState, StartsFromTheProtocolName) {
  // The protocol name is exactly 32 bytes, the length of a SHA-256 hash, so Noise takes it as the
  // initial hash unhashed and it can be read back as text. A longer name would be hashed first.
  sarvin_wire::noise::SymmetricState state;
  EXPECT_EQ(support::as_text(state.handshake_hash()), "Noise_IK_25519_ChaChaPoly_SHA256");
  EXPECT_TRUE(std::ranges::equal(state.chaining_key().span(), state.handshake_hash()));
  // Without a key, encryption is the identity and the data still enters the hash.
  const Bytes data = {1, 2, 3};
  auto out = state.encrypt_and_hash(data);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, data);
  EXPECT_NE(support::as_text(state.handshake_hash()), "Noise_IK_25519_ChaChaPoly_SHA256");
}

// The last case goes through `CryptoError::from`, which turns a codec error into a handshake
// failure, so its text gains the "handshake failed" prefix.
TEST(CryptoErrorText, EveryVariantHasItsText) {
  const std::vector<std::pair<CryptoError, std::string>> cases = {
      {CryptoError{CryptoError::AuthenticationFailed{}}, "authentication failed"},
      {CryptoError{CryptoError::Replayed{42}}, "replayed record (counter 42)"},
      {CryptoError{CryptoError::NonceExhausted{}}, "nonce space exhausted"},
      {CryptoError{CryptoError::MalformedRecord{}}, "malformed record"},
      {CryptoError{CryptoError::Handshake{"peer not authorized"}},
       "handshake failed: peer not authorized"},
      {CryptoError{CryptoError::InvalidKeyLength{}}, "invalid key length"},
      {CryptoError{CryptoError::PairingMismatch{}}, "pairing code mismatch"},
      {CryptoError{CryptoError::NonContributory{}}, "non-contributory key agreement"},
      {CryptoError::from(CodecError{CodecError::UnsupportedVersion{2}}),
       "handshake failed: unsupported wire version 2"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
  }
}

}  // namespace
