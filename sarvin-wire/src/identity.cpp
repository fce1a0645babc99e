/*
 * Holds an X25519 key pair and derives peer ids from public keys. Stored bytes and fresh random
 * ones both end in the same constructor, which computes the public half. A peer id is the SHA-256
 * of a public key and converts to hex and back.
 */
#include "sarvin_wire/identity.hpp"

#include <fmt/format.h>

#include <utility>

#include "support/encoding.hpp"
#include "support/random.hpp"
#include "support/utf8.hpp"

namespace sarvin_wire::identity {
namespace {

constexpr std::size_t kFingerprintBytes = 8;

}  // namespace

// The public key is computed from the member, not the moved-from parameter, so secret_ must be
// declared before public_key_.
Identity::Identity(support::SecretKey<kKeySize> secret)
    : secret_(std::move(secret)), public_key_(support::x25519_public(secret_.span())) {}

std::optional<Identity> Identity::from_bytes(support::ByteView bytes) {
  auto secret = support::SecretKey<kKeySize>::from(bytes);
  if (!secret) {
    return std::nullopt;
  }
  return Identity(std::move(*secret));
}

std::expected<Identity, std::string> Identity::generate() {
  // Filled in place, so no other copy of the secret ever exists.
  support::SecretKey<kKeySize> secret;
  if (auto filled = support::fill_random(secret.span()); !filled) {
    return std::unexpected(fmt::format("rng: {}", filled.error()));
  }
  return Identity(std::move(secret));
}

PeerId PeerId::of(std::span<const std::uint8_t, kKeySize> public_key) {
  return PeerId(support::sha256(support::ByteView(public_key)));
}

std::optional<PeerId> PeerId::from_hex(std::string_view text) {
  const auto bytes = support::hex_decode(support::utf8::trim_white_space(text));
  if (!bytes || bytes->size() != kSize) {
    return std::nullopt;
  }
  Bytes out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return PeerId(out);
}

std::string PeerId::to_hex() const {
  return support::hex_encode(bytes_);
}

// Eight bytes make 16 uppercase digits, a short form that from_hex() refuses because of its size.
std::string PeerId::fingerprint() const {
  return support::hex_encode(support::ByteView(bytes_).first(kFingerprintBytes),
                             support::HexCase::Upper);
}

}  // namespace sarvin_wire::identity
