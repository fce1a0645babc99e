#include "sarvin_wire/identity.hpp"

#include <fmt/format.h>

#include <utility>

#include "support/encoding.hpp"
#include "support/random.hpp"

namespace sarvin_wire::identity {
namespace {

constexpr std::size_t kFingerprintBytes = 8;

bool is_white_space(char32_t c) {
  // The Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 character of `length` bytes at the start of `s` (length checked by the
// caller), or gives U+FFFD for anything ill-formed, overlong forms included: only a real
// white-space character may be trimmed.
char32_t decode(std::string_view s, std::size_t length) {
  constexpr char32_t kReplacement = 0xFFFD;
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (length == 1) {
    return b0 < 0x80 ? b0 : kReplacement;
  }
  char32_t c = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  return c < kSmallest[length] ? kReplacement : c;
}

std::size_t lead_length(std::uint8_t b) {
  if (b < 0x80)
    return 1;
  if ((b & 0xE0) == 0xC0)
    return 2;
  if ((b & 0xF0) == 0xE0)
    return 3;
  if ((b & 0xF8) == 0xF0)
    return 4;
  return 1;  // a stray byte: one ill-formed character
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = lead_length(static_cast<std::uint8_t>(text.front()));
    if (n > text.size() || !is_white_space(decode(text, n))) {
      break;
    }
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::size_t n = text.size() - start;
    if (lead_length(static_cast<std::uint8_t>(text[start])) != n ||
        !is_white_space(decode(text.substr(start), n))) {
      break;
    }
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace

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
  const auto bytes = support::hex_decode(trim_white_space(text));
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

std::string PeerId::fingerprint() const {
  return support::hex_encode(support::ByteView(bytes_).first(kFingerprintBytes),
                             support::HexCase::Upper);
}

}  // namespace sarvin_wire::identity
