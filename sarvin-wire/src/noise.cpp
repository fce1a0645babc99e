/*
 * Runs the responder's side of a Noise IK handshake and derives session keys from it. Three layers
 * build on each other: the cipher state seals data under a counted nonce, the symmetric state
 * feeds it keys and a running transcript hash, and the handshake state decides what is mixed in
 * and when. A responder reads message 1, writes message 2 and then asks for the session keys. A
 * stage field enforces that order, and a failure while processing either message ends the
 * handshake.
 */
#include "sarvin_wire/noise.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "support/random.hpp"

namespace sarvin_wire {
namespace {

// Without a generic overload, a new error kind does not compile until it has a text here.
struct Describe {
  std::string operator()(const CryptoError::AuthenticationFailed&) const {
    return "authentication failed";
  }
  std::string operator()(const CryptoError::Replayed& e) const {
    return fmt::format("replayed record (counter {})", e.counter);
  }
  std::string operator()(const CryptoError::NonceExhausted&) const {
    return "nonce space exhausted";
  }
  std::string operator()(const CryptoError::MalformedRecord&) const { return "malformed record"; }
  std::string operator()(const CryptoError::Handshake& e) const {
    return fmt::format("handshake failed: {}", e.text);
  }
  std::string operator()(const CryptoError::InvalidKeyLength&) const {
    return "invalid key length";
  }
  std::string operator()(const CryptoError::PairingMismatch&) const {
    return "pairing code mismatch";
  }
  std::string operator()(const CryptoError::NonContributory&) const {
    return "non-contributory key agreement";
  }
};

}  // namespace

// Only the text of the codec error is kept, so handshake callers deal with a single error type.
CryptoError CryptoError::from(const CodecError& error) {
  return CryptoError{Handshake{error.message()}};
}

std::string CryptoError::message() const {
  return std::visit(Describe{}, kind);
}

namespace noise {
namespace {

using support::Bytes;
using support::ByteView;

// The block counters of HKDF's expand step, which hkdf2() appends to the HMAC input.
constexpr std::uint8_t kOne[] = {0x01};
constexpr std::uint8_t kTwo[] = {0x02};

std::unexpected<CryptoError> handshake_error(std::string text) {
  return std::unexpected(CryptoError{CryptoError::Handshake{std::move(text)}});
}

std::unexpected<CryptoError> short_blob() {
  return handshake_error("short AEAD blob");
}

// Noise's nonce for ChaChaPoly: four zero bytes, then the counter little-endian.
std::array<std::uint8_t, support::kAeadNonceSize> handshake_nonce(std::uint64_t n) {
  std::array<std::uint8_t, support::kAeadNonceSize> nonce{};
  for (std::size_t i = 0; i < 8; ++i) {
    // The shift puts the lowest byte first: a counter of 258 gives 0x02 at offset 4, 0x01 at
    // offset 5 and zeros after them.
    nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  return nonce;
}

// The two-output HKDF of the Noise framework. The temporary key dies (zeroed) on return.
std::pair<Key, Key> hkdf2(const Key& chaining_key, ByteView input_key_material) {
  const Key temp = hmac(chaining_key.span(), {input_key_material});
  Key out1 = hmac(temp.span(), {kOne});
  // The second output is computed over the first, so out1 must stay in place until this line has
  // run.
  Key out2 = hmac(temp.span(), {out1.span(), kTwo});
  return {std::move(out1), std::move(out2)};
}

}  // namespace

std::expected<Key, CryptoError> dh(std::span<const std::uint8_t, kKeySize> secret,
                                   std::span<const std::uint8_t, kKeySize> remote_public) {
  auto shared = support::x25519(secret, remote_public);
  if (!shared) {
    // The only failure an input can cause is an all-zero result.
    return std::unexpected(CryptoError{CryptoError::NonContributory{}});
  }
  return std::move(*shared);
}

namespace {

// dh() with a key made ready for more than one agreement.
std::expected<Key, CryptoError> dh(support::X25519Key& local,
                                   std::span<const std::uint8_t, kKeySize> remote_public) {
  auto shared = local.agree(remote_public);
  if (!shared) {
    return std::unexpected(CryptoError{CryptoError::NonContributory{}});
  }
  return std::move(*shared);
}

}  // namespace

Key hmac(std::span<const std::uint8_t, kKeySize> key, std::initializer_list<ByteView> parts) {
  return support::hmac_sha256(key, parts);
}

// --- CipherState ---

void CipherState::initialize_key(Key key) {
  key_.reset();
  key_.emplace(std::move(key));
  // A nonce has to be unique only under one key, and both sides must start counting from the same
  // value.
  n_ = 0;
}

std::expected<Bytes, CryptoError> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
  // Until the first mix_key() there is no key, and Noise then passes data through unencrypted.
  if (!key_) {
    return Bytes(plaintext.begin(), plaintext.end());
  }
  // Noise reserves the highest counter value. Stopping here also keeps the increment from wrapping
  // to nonces already used under this key.
  if (n_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(CryptoError{CryptoError::NonceExhausted{}});
  }
  Bytes out(plaintext.size() + kTagSize);
  const auto nonce = handshake_nonce(n_);
  if (!support::aead_seal(key_->span(), nonce, ad, plaintext, out)) {
    return std::unexpected(CryptoError{CryptoError::MalformedRecord{}});
  }
  ++n_;
  return out;
}

std::expected<Bytes, CryptoError> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (!key_) {
    return Bytes(ciphertext.begin(), ciphertext.end());
  }
  // Guards the subtraction below, which would wrap around for input shorter than a tag.
  if (ciphertext.size() < kTagSize) {
    return short_blob();
  }
  if (n_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(CryptoError{CryptoError::NonceExhausted{}});
  }
  Bytes out(ciphertext.size() - kTagSize);
  const auto nonce = handshake_nonce(n_);
  if (!support::aead_open(key_->span(), nonce, ad, ciphertext, out)) {
    return std::unexpected(CryptoError{CryptoError::AuthenticationFailed{}});
  }
  // Reached only after the tag has verified, so a rejected message does not use up a nonce.
  ++n_;
  return out;
}

// --- SymmetricState ---

SymmetricState::SymmetricState() {
  // Noise takes a protocol name no longer than the hash as the initial hash itself, padded with
  // zeros. Only the name is copied, so it must fit and the rest of h_ must already be zero. The
  // chaining key starts with the same value.
  std::copy(kProtocolName.begin(), kProtocolName.end(), h_.begin());
  std::copy(h_.begin(), h_.end(), ck_.data());
}

void SymmetricState::mix_hash(ByteView data) {
  // Every new hash covers the previous one, so both sides must mix the same data in the same order
  // to agree.
  h_ = support::sha256({ByteView(h_), data});
}

// The first output replaces the chaining key, so later keys depend on every agreement mixed so
// far. The second becomes the cipher key, which also restarts the nonce counter.
void SymmetricState::mix_key(const Key& input_key_material) {
  auto [chaining_key, cipher_key] = hkdf2(ck_, input_key_material.span());
  ck_ = std::move(chaining_key);
  cipher_.initialize_key(std::move(cipher_key));
}

std::expected<Bytes, CryptoError> SymmetricState::encrypt_and_hash(ByteView plaintext) {
  // The current hash is the associated data, which ties this ciphertext to everything mixed before
  // it.
  auto ciphertext = cipher_.encrypt_with_ad(h_, plaintext);
  if (ciphertext) {
    mix_hash(*ciphertext);
  }
  return ciphertext;
}

std::expected<Bytes, CryptoError> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  auto plaintext = cipher_.decrypt_with_ad(h_, ciphertext);
  if (plaintext) {
    // Mixes the ciphertext, not the plaintext, because that is what encrypt_and_hash() mixed on
    // the sending side. A failed decryption leaves the hash unchanged.
    mix_hash(ciphertext);
  }
  return plaintext;
}

// Both sides derive the same two keys and two prefixes, and the role only swaps them, so the first
// key of one side is the second of the other.
SessionKeys split(const SymmetricState& state, Role role,
                  std::span<const std::uint8_t, kKeySize> remote_static) {
  auto [k1, k2] = hkdf2(state.chaining_key(), ByteView());
  const Hash& h = state.handshake_hash();
  NoncePrefix first;
  NoncePrefix second;
  // The prefixes are adjacent slices of the final transcript hash that do not overlap.
  std::copy_n(h.begin(), kNoncePrefixSize, first.begin());
  std::copy_n(h.begin() + kNoncePrefixSize, kNoncePrefixSize, second.begin());
  const identity::PeerId remote = identity::PeerId::of(remote_static);
  if (role == Role::Initiator) {
    return SessionKeys{std::move(k1), std::move(k2), remote, first, second};
  }
  return SessionKeys{std::move(k2), std::move(k1), remote, second, first};
}

// --- HandshakeIk ---

HandshakeIk::HandshakeIk(Role role, Key local_static, const PublicKey& local_public)
    : local_static_(std::move(local_static)), local_public_(local_public), role_(role) {}

// Both sides mix the prologue and then the responder's static key before any message, so a
// different prologue or a wrong key makes the first decryption fail. A responder ignores
// remote_static, since it learns that key from message 1.
HandshakeIk HandshakeIk::create(Role role, const Key& local_static,
                                std::optional<PublicKey> remote_static, ByteView prologue,
                                std::optional<Key> ephemeral) {
  // Works on a clone because write_message2() zeroes local_static_, and the caller's key must
  // survive that.
  HandshakeIk hs(role, local_static.clone(), support::x25519_public(local_static.span()));
  hs.symmetric_.mix_hash(prologue);
  if (role == Role::Responder) {
    hs.symmetric_.mix_hash(hs.local_public_);
  } else {
    // An initiator without the responder's key mixes an empty string in its place.
    hs.symmetric_.mix_hash(remote_static ? ByteView(*remote_static) : ByteView());
    hs.remote_static_ = remote_static;
  }
  hs.ephemeral_ = std::move(ephemeral);
  return hs;
}

// Starts in the same state as create() does for a responder, but takes the public key from the
// identity instead of computing it again.
HandshakeIk HandshakeIk::responder(const identity::Identity& identity, ByteView prologue,
                                   std::optional<Key> ephemeral) {
  HandshakeIk hs(Role::Responder, identity.secret().clone(), identity.public_key());
  hs.symmetric_.mix_hash(prologue);
  hs.symmetric_.mix_hash(hs.local_public_);
  hs.ephemeral_ = std::move(ephemeral);
  return hs;
}

std::expected<Bytes, CryptoError> HandshakeIk::read_message1(ByteView message) {
  // The refusals up to the stage checks leave the state as it is, so a call out of turn does not
  // spoil a running handshake.
  if (role_ != Role::Responder) {
    return handshake_error("message 1 is read by the responder");
  }
  if (stage_ == Stage::Failed) {
    return handshake_error("handshake already failed");
  }
  if (stage_ != Stage::Start) {
    return handshake_error("message 1 already read");
  }
  // Whatever fails below leaves the state half-mixed: nothing may be derived from it later.
  auto fail = [this](CryptoError error) {
    stage_ = Stage::Failed;
    // With the remote keys gone, remote_peer_id() names nobody and write_message2() refuses to
    // answer.
    remote_static_.reset();
    remote_ephemeral_.reset();
    return std::unexpected(std::move(error));
  };

  // Message 1 is an ephemeral key in the clear, then the initiator's static key sealed with a tag,
  // then the sealed payload.
  if (message.size() < kKeySize) {
    return fail(CryptoError::from(CodecError{CodecError::Truncated{kKeySize, message.size()}}));
  }
  PublicKey re;
  std::copy_n(message.begin(), kKeySize, re.begin());
  remote_ephemeral_ = re;
  symmetric_.mix_hash(re);

  // Both agreements of this message use the static key: it is set up once for the two.
  support::X25519Key local_static(local_static_.span(), local_public_);
  // Pairs the responder's static key with the initiator's ephemeral one. Mixing the result gives
  // the cipher its first key, which opens the sealed static key.
  auto es = dh(local_static, re);
  if (!es) {
    return fail(es.error());
  }
  symmetric_.mix_key(*es);

  if (message.size() < kMessage1StaticEnd) {
    // Both numbers in this error count from behind the ephemeral key: with 32-byte keys, a message
    // of 40 bytes reports 8 present.
    const std::size_t wanted = kMessage1StaticEnd - kKeySize;
    return fail(
        CryptoError::from(CodecError{CodecError::Truncated{wanted, message.size() - kKeySize}}));
  }
  auto rs = symmetric_.decrypt_and_hash(message.subspan(kKeySize, kKeySize + kTagSize));
  if (!rs) {
    return fail(rs.error());
  }
  if (rs->size() != kKeySize) {
    return fail(CryptoError{CryptoError::InvalidKeyLength{}});
  }
  PublicKey remote_static;
  std::copy_n(rs->begin(), kKeySize, remote_static.begin());
  remote_static_ = remote_static;

  // Until now the static key is only a claim. This agreement needs one of the two static secrets,
  // so it is the payload's tag below that proves the sender holds the key it sent.
  auto ss = dh(local_static, remote_static);
  if (!ss) {
    return fail(ss.error());
  }
  symmetric_.mix_key(*ss);

  auto payload = symmetric_.decrypt_and_hash(message.subspan(kMessage1StaticEnd));
  if (!payload) {
    return fail(payload.error());
  }
  stage_ = Stage::Message1Read;
  return payload;
}

std::expected<Bytes, CryptoError> HandshakeIk::write_message2(ByteView payload) {
  if (role_ != Role::Responder) {
    return handshake_error("message 2 is the responder's");
  }
  // In a responder both keys are present only after message 1 was read successfully, so this also
  // refuses a call before it or after its failure.
  if (!remote_ephemeral_ || !remote_static_) {
    return handshake_error("responder missing remote keys");
  }
  if (stage_ != Stage::Message1Read) {
    return handshake_error("message 2 already written");
  }
  auto fail = [this](CryptoError error) {
    stage_ = Stage::Failed;
    ephemeral_.reset();
    return std::unexpected(std::move(error));
  };

  // An ephemeral key handed in at creation is used as it is; otherwise a random one is drawn here.
  if (!ephemeral_) {
    Key fresh;
    if (auto drawn = support::fill_random(fresh.span()); !drawn) {
      return fail(CryptoError{CryptoError::Handshake{fmt::format("rng: {}", drawn.error())}});
    }
    ephemeral_.emplace(std::move(fresh));
  }
  // One key for the public half and both agreements of the ephemeral secret.
  support::X25519Key ephemeral(ephemeral_->span());
  const PublicKey& e = ephemeral.public_key();
  Bytes message(e.begin(), e.end());
  // The key travels in the clear, but hashing it means that a change on the way breaks the
  // payload's tag.
  symmetric_.mix_hash(e);

  // Noise IK fixes the order for message 2 as ee and then se, and the initiator must mix them in
  // the same order. Here se pairs the responder's ephemeral key with the initiator's static one.
  auto ee = dh(ephemeral, *remote_ephemeral_);
  if (!ee) {
    return fail(ee.error());
  }
  symmetric_.mix_key(*ee);
  auto se = dh(ephemeral, *remote_static_);
  if (!se) {
    return fail(se.error());
  }
  symmetric_.mix_key(*se);
  // The secrets have done their work; only the chaining key is left for the split.
  ephemeral_.reset();
  support::secure_zero(local_static_.span());

  auto sealed = symmetric_.encrypt_and_hash(payload);
  if (!sealed) {
    return fail(sealed.error());
  }
  message.insert(message.end(), sealed->begin(), sealed->end());
  // Set last, so session_keys() can split only a state whose hash covers both messages.
  stage_ = Stage::Finished;
  return message;
}

// A responder has this as soon as message 1 is read, so a caller can turn a peer away before
// writing message 2.
std::optional<identity::PeerId> HandshakeIk::remote_peer_id() const {
  if (!remote_static_) {
    return std::nullopt;
  }
  return identity::PeerId::of(*remote_static_);
}

std::expected<SessionKeys, CryptoError> HandshakeIk::session_keys() const {
  if (!remote_static_) {
    return handshake_error("no authenticated remote static");
  }
  if (stage_ != Stage::Finished) {
    return handshake_error("handshake not finished");
  }
  // split() only reads the state, so repeated calls return the same keys.
  return split(symmetric_, role_, *remote_static_);
}

}  // namespace noise
}  // namespace sarvin_wire
