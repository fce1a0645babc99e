// The Noise IK handshake ("Noise_IK_25519_ChaChaPoly_SHA256") that opens every connection: the
// responder side the host runs, the symmetric state and key agreement both sides share, and the
// SessionKeys a finished handshake yields. Every chaining key, cipher key, ephemeral secret and
// temporary lives in zeroing, move-only storage. A HandshakeIk belongs to one connection task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "sarvin_wire/error.hpp"
#include "sarvin_wire/identity.hpp"
#include "support/bytes.hpp"
#include "support/crypto.hpp"
#include "support/secret.hpp"

namespace sarvin_wire {

// The error value of the handshake and of the record channel.
struct CryptoError {
  struct AuthenticationFailed {
    bool operator==(const AuthenticationFailed&) const = default;
  };
  // A record whose counter is not above the last accepted one.
  struct Replayed {
    std::uint64_t counter;
    bool operator==(const Replayed&) const = default;
  };
  struct NonceExhausted {
    bool operator==(const NonceExhausted&) const = default;
  };
  struct MalformedRecord {
    bool operator==(const MalformedRecord&) const = default;
  };
  struct Handshake {
    std::string text;
    bool operator==(const Handshake&) const = default;
  };
  struct InvalidKeyLength {
    bool operator==(const InvalidKeyLength&) const = default;
  };
  // No acceptance candidate could open a pairing attempt.
  struct PairingMismatch {
    bool operator==(const PairingMismatch&) const = default;
  };
  struct NonContributory {
    bool operator==(const NonContributory&) const = default;
  };

  using Kind = std::variant<AuthenticationFailed, Replayed, NonceExhausted, MalformedRecord,
                            Handshake, InvalidKeyLength, PairingMismatch, NonContributory>;
  Kind kind;

  // A codec failure met during a handshake, carried as its display text.
  [[nodiscard]] static CryptoError from(const CodecError& error);

  [[nodiscard]] std::string message() const;

  bool operator==(const CryptoError&) const = default;
};

namespace noise {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNoncePrefixSize = 4;
// The name is exactly 32 bytes long, so it is the initial hash as it stands.
inline constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_SHA256";
static_assert(kProtocolName.size() == kHashSize);

// Message 1: ephemeral key, encrypted static key with its tag, then the sealed payload.
inline constexpr std::size_t kMessage1StaticEnd = kKeySize + kKeySize + kTagSize;
inline constexpr std::size_t kMessage1MinSize = kMessage1StaticEnd + kTagSize;

using Key = support::SecretKey<kKeySize>;
using PublicKey = identity::PublicKey;
using Hash = std::array<std::uint8_t, kHashSize>;
using NoncePrefix = std::array<std::uint8_t, kNoncePrefixSize>;

enum class Role { Initiator, Responder };

// The keys of a finished handshake. Both keys wipe themselves; the rest is public.
struct SessionKeys {
  Key send_key;
  Key receive_key;
  // SHA-256 of the remote static key: the remote device's PeerId.
  identity::PeerId remote_static_hash;
  NoncePrefix send_nonce_prefix;
  NoncePrefix receive_nonce_prefix;
};

// X25519 of the clamped `secret` and `remote_public`; NonContributory for an all-zero result.
[[nodiscard]] std::expected<Key, CryptoError> dh(
    std::span<const std::uint8_t, kKeySize> secret,
    std::span<const std::uint8_t, kKeySize> remote_public);

// HMAC-SHA256 of the concatenated `parts` under a 32-byte key.
[[nodiscard]] Key hmac(std::span<const std::uint8_t, kKeySize> key,
                       std::initializer_list<support::ByteView> parts);

// A Noise cipher state: an optional key and the counter of the messages it has handled.
class CipherState {
 public:
  [[nodiscard]] bool has_key() const { return key_.has_value(); }
  [[nodiscard]] std::uint64_t nonce() const { return n_; }
  void initialize_key(Key key);

  // With a key: ciphertext and tag, nonce from the counter, which then moves on; without one
  // the plaintext itself.
  [[nodiscard]] std::expected<support::Bytes, CryptoError> encrypt_with_ad(
      support::ByteView ad, support::ByteView plaintext);
  [[nodiscard]] std::expected<support::Bytes, CryptoError> decrypt_with_ad(
      support::ByteView ad, support::ByteView ciphertext);

 private:
  std::optional<Key> key_;
  std::uint64_t n_ = 0;
};

// The chaining key, the handshake hash and the cipher state of one handshake.
class SymmetricState {
 public:
  // h and ck start as the protocol name; the prologue is mixed in by the caller.
  SymmetricState();

  void mix_hash(support::ByteView data);
  void mix_key(const Key& input_key_material);
  [[nodiscard]] std::expected<support::Bytes, CryptoError> encrypt_and_hash(
      support::ByteView plaintext);
  [[nodiscard]] std::expected<support::Bytes, CryptoError> decrypt_and_hash(
      support::ByteView ciphertext);

  [[nodiscard]] const Hash& handshake_hash() const { return h_; }
  [[nodiscard]] const Key& chaining_key() const { return ck_; }

 private:
  CipherState cipher_;
  Key ck_;
  Hash h_;
};

// The keys both sides derive from a finished handshake's symmetric state: k1 carries the
// initiator's records, k2 the responder's; the nonce prefixes come from the final hash.
[[nodiscard]] SessionKeys split(const SymmetricState& state, Role role,
                                std::span<const std::uint8_t, kKeySize> remote_static);

// One attempt of the IK handshake. Steps run in order: read_message1, write_message2, then
// session_keys; a step out of order, or any step after a failed one, is refused with an error,
// so keys are only ever handed out from a completed handshake.
class HandshakeIk {
 public:
  // `local_static` is copied; `remote_static` is the responder's key known to an initiator.
  [[nodiscard]] static HandshakeIk create(Role role, const Key& local_static,
                                          std::optional<PublicKey> remote_static,
                                          support::ByteView prologue,
                                          std::optional<Key> ephemeral = std::nullopt);
  // The host's form: its identity already knows its public key, so no scalar multiplication.
  [[nodiscard]] static HandshakeIk responder(const identity::Identity& identity,
                                             support::ByteView prologue,
                                             std::optional<Key> ephemeral = std::nullopt);

  HandshakeIk(HandshakeIk&&) noexcept = default;
  HandshakeIk& operator=(HandshakeIk&&) noexcept = default;

  // Responder: reads the initiator's first message and returns its payload.
  [[nodiscard]] std::expected<support::Bytes, CryptoError> read_message1(support::ByteView message);
  // Responder: the answer carrying `payload`, 32 + payload + 16 bytes.
  [[nodiscard]] std::expected<support::Bytes, CryptoError> write_message2(
      support::ByteView payload);
  // The remote static key: the responder's known to an initiator, the initiator's to a
  // responder once message 1 has been read; else nothing.
  [[nodiscard]] const std::optional<PublicKey>& remote_static() const { return remote_static_; }
  // The PeerId of remote_static(), when it is known.
  [[nodiscard]] std::optional<identity::PeerId> remote_peer_id() const;
  // The session keys; only after message 2.
  [[nodiscard]] std::expected<SessionKeys, CryptoError> session_keys() const;

 private:
  enum class Stage { Start, Message1Read, Finished, Failed };

  HandshakeIk(Role role, Key local_static, const PublicKey& local_public);

  Key local_static_;
  PublicKey local_public_;
  SymmetricState symmetric_;
  std::optional<Key> ephemeral_;
  std::optional<PublicKey> remote_static_;
  std::optional<PublicKey> remote_ephemeral_;
  Role role_;
  Stage stage_ = Stage::Start;
};

}  // namespace noise
}  // namespace sarvin_wire
