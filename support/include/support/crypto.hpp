// The primitives of the secure channel, over OpenSSL's libcrypto: X25519 key agreement,
// SHA-256, HMAC-SHA-256 and ChaCha20-Poly1305 (RFC 8439). Free functions are safe from any
// thread; a ChaChaPoly or Sha256 object belongs to one thread at a time. Derived secrets come
// back in zeroing SecretKey storage. Failures that input can cause are values; a failure of
// the library itself (out of memory) is a broken invariant and ends the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "support/bytes.hpp"
#include "support/secret.hpp"

// libcrypto's context types, named here so that its headers stay out of every includer.
struct evp_md_ctx_st;
struct evp_cipher_ctx_st;
struct evp_pkey_st;
struct evp_pkey_ctx_st;

namespace support {

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using X25519PublicKey = std::array<std::uint8_t, kX25519KeySize>;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;
using X25519SecretView = std::span<const std::uint8_t, kX25519KeySize>;
using X25519PublicView = std::span<const std::uint8_t, kX25519KeySize>;
using AeadKeyView = std::span<const std::uint8_t, kAeadKeySize>;
using AeadNonceView = std::span<const std::uint8_t, kAeadNonceSize>;

enum class CryptoError {
  AuthenticationFailed,  // the tag does not match: wrong key, nonce, data or tag
  NonContributory,       // the key agreement gave all zeros (a low-order public key)
  InvalidLength,         // a buffer's size does not fit the operation
  OverlappingBuffers,    // input and output overlap without starting at the same byte
};

[[nodiscard]] std::string_view message(CryptoError error);

// --- X25519 (RFC 7748). The secret is clamped as part of every operation. ---

// The public key of `secret`: the clamped scalar times the base point.
[[nodiscard]] X25519PublicKey x25519_public(X25519SecretView secret);

// The shared secret of `secret` and `peer_public`; NonContributory when it is all zeros.
[[nodiscard]] std::expected<SecretKey<kX25519KeySize>, CryptoError> x25519(
    X25519SecretView secret, X25519PublicView peer_public);

// A private key made ready for several agreements: imported once, with its public half, and
// agreeing with each peer through the same context, so that the library's per-key set-up is
// paid once rather than per agreement. Belongs to one thread at a time; wipes nothing of the
// caller's, and its own copy of the key goes with it.
class X25519Key {
 public:
  // Derives the public half: one scalar multiplication.
  explicit X25519Key(X25519SecretView secret);
  // With the public half known (it must be the secret's): no arithmetic.
  X25519Key(X25519SecretView secret, X25519PublicView public_key);
  ~X25519Key();
  X25519Key(X25519Key&&) noexcept;
  X25519Key& operator=(X25519Key&&) noexcept;
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;

  [[nodiscard]] const X25519PublicKey& public_key() const { return public_; }
  // The same result as x25519(secret, peer_public).
  [[nodiscard]] std::expected<SecretKey<kX25519KeySize>, CryptoError> agree(
      X25519PublicView peer_public);

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const;
    void operator()(evp_pkey_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_pkey_st, Free> key_;
  std::unique_ptr<evp_pkey_ctx_st, Free> derive_;
  X25519PublicKey public_{};
};

// --- SHA-256 and HMAC-SHA-256 (RFC 2104, FIPS 180-4). ---

// Incremental SHA-256. finish() hands out the digest and readies the object for a new input.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(ByteView data);
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// The digest of the concatenation of `parts`.
[[nodiscard]] Sha256Digest sha256(ByteView data);
[[nodiscard]] Sha256Digest sha256(std::span<const ByteView> parts);
[[nodiscard]] inline Sha256Digest sha256(std::initializer_list<ByteView> parts) {
  return sha256(std::span<const ByteView>(parts.begin(), parts.size()));
}

// HMAC-SHA-256 of the concatenation of `parts` under `key` (any length).
[[nodiscard]] SecretKey<kSha256Size> hmac_sha256(ByteView key, std::span<const ByteView> parts);
[[nodiscard]] inline SecretKey<kSha256Size> hmac_sha256(ByteView key,
                                                        std::initializer_list<ByteView> parts) {
  return hmac_sha256(key, std::span<const ByteView>(parts.begin(), parts.size()));
}

// --- ChaCha20-Poly1305, IETF variant (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag. ---
//
// Sealed form: ciphertext (as long as the plaintext) followed by the tag. Output goes to a
// buffer the caller provides, of exactly the resulting size; it may be the input itself
// (starting at the same byte) for work in place, but must not overlap it otherwise.

// A key schedule set up once and reused for many messages, each with its own nonce.
class ChaChaPoly {
 public:
  explicit ChaChaPoly(AeadKeyView key);
  ~ChaChaPoly();
  ChaChaPoly(ChaChaPoly&&) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&&) noexcept;
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // `out` must hold plaintext.size() + kAeadTagSize bytes.
  [[nodiscard]] std::expected<void, CryptoError> seal(AeadNonceView nonce, ByteView aad,
                                                      ByteView plaintext,
                                                      std::span<std::uint8_t> out);
  // `out` must hold sealed.size() - kAeadTagSize bytes. On AuthenticationFailed `out` is
  // zeroed: no unauthenticated plaintext is ever handed out.
  [[nodiscard]] std::expected<void, CryptoError> open(AeadNonceView nonce, ByteView aad,
                                                      ByteView sealed, std::span<std::uint8_t> out);

  // The same message in steps, for one whose text lies in several pieces, each with an output
  // of its own, or whose later pieces go where the earlier ones decide: start, then `update`
  // over the pieces in order, then finish. The result is that of one call over the pieces
  // joined. Each piece's output has the piece's size and may be the piece itself (starting at
  // the same byte) but must not overlap it otherwise. finish_open leaves the outputs as they
  // are: on AuthenticationFailed the caller wipes what the updates wrote.
  void start(bool seal, AeadNonceView nonce, ByteView aad);
  [[nodiscard]] std::expected<void, CryptoError> update(ByteView input,
                                                        std::span<std::uint8_t> out);
  void finish_seal(std::span<std::uint8_t, kAeadTagSize> tag);
  [[nodiscard]] std::expected<void, CryptoError> finish_open(
      std::span<const std::uint8_t, kAeadTagSize> tag);

 private:
  std::expected<void, CryptoError> run(bool seal, AeadNonceView nonce, ByteView aad, ByteView input,
                                       std::span<std::uint8_t> out);

  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
};

// One-shot forms for a key used once or twice (handshake messages).
[[nodiscard]] std::expected<void, CryptoError> aead_seal(AeadKeyView key, AeadNonceView nonce,
                                                         ByteView aad, ByteView plaintext,
                                                         std::span<std::uint8_t> out);
[[nodiscard]] std::expected<void, CryptoError> aead_open(AeadKeyView key, AeadNonceView nonce,
                                                         ByteView aad, ByteView sealed,
                                                         std::span<std::uint8_t> out);

}  // namespace support
