// A device's long-term X25519 identity and the PeerId that names it everywhere else: the
// SHA-256 digest of its static public key. Identity keeps its secret in zeroing storage and is
// move-only; PeerId is a plain comparable, hashable value. Safe to share read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/bytes.hpp"
#include "support/crypto.hpp"
#include "support/secret.hpp"

namespace sarvin_wire::identity {

inline constexpr std::size_t kKeySize = 32;

using PublicKey = support::X25519PublicKey;

class Identity {
 public:
  // The secret as stored: the raw X25519 scalar, unclamped.
  explicit Identity(support::SecretKey<kKeySize> secret);
  // A copy of `bytes` when it is exactly 32 bytes long, else nothing.
  [[nodiscard]] static std::optional<Identity> from_bytes(support::ByteView bytes);
  // A fresh secret from the operating system's generator, or "rng: {}" with its error.
  [[nodiscard]] static std::expected<Identity, std::string> generate();

  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;

  [[nodiscard]] const support::SecretKey<kKeySize>& secret() const { return secret_; }
  // X25519 of the clamped secret and the base point; computed once, at construction.
  [[nodiscard]] const PublicKey& public_key() const { return public_key_; }

 private:
  support::SecretKey<kKeySize> secret_;
  PublicKey public_key_;
};

class PeerId {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  constexpr explicit PeerId(const Bytes& bytes) : bytes_(bytes) {}

  // The PeerId of a device with static public key `public_key`.
  [[nodiscard]] static PeerId of(std::span<const std::uint8_t, kKeySize> public_key);
  // Parses 64 hexadecimal digits of either case, ignoring white space around them.
  [[nodiscard]] static std::optional<PeerId> from_hex(std::string_view text);

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  // 64 lower-case digits.
  [[nodiscard]] std::string to_hex() const;
  // The first 8 bytes as 16 upper-case digits, a short form for people.
  [[nodiscard]] std::string fingerprint() const;

  friend constexpr auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  Bytes bytes_;
};

}  // namespace sarvin_wire::identity

template <>
struct std::hash<sarvin_wire::identity::PeerId> {
  std::size_t operator()(const sarvin_wire::identity::PeerId& id) const noexcept {
    const auto& bytes = id.bytes();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};
