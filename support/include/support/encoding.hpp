// Text encodings of byte strings: hexadecimal, base64 (standard with padding, and URL-safe
// without padding) and percent-encoding. Pure functions; safe from any thread.
// Every decoder is strict: it accepts only the one canonical text of each byte string.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/bytes.hpp"

namespace support {

enum class HexCase { Lower, Upper };

[[nodiscard]] std::string hex_encode(ByteView bytes, HexCase letter_case = HexCase::Lower);
// Accepts upper and lower case digits; an odd length or any other character gives nothing.
[[nodiscard]] std::optional<Bytes> hex_decode(std::string_view text);

// Base64 with the alphabet A-Z a-z 0-9 + / and "=" padding to a multiple of four characters.
[[nodiscard]] std::string base64_encode(ByteView bytes);
// Rejects characters outside the alphabet, white space, missing or misplaced padding, and
// unused low bits that are not zero. The error is a short text naming the fault.
[[nodiscard]] std::expected<Bytes, std::string> base64_decode(std::string_view text);

// Base64 with the alphabet A-Z a-z 0-9 - _ and no padding (a 32-byte key is 43 characters).
[[nodiscard]] std::string base64url_encode(ByteView bytes);
// Rejects "=", characters outside the alphabet, a length of 4n+1 and non-zero unused bits.
[[nodiscard]] std::expected<Bytes, std::string> base64url_decode(std::string_view text);

// The set of bytes that percent_encode escapes. Built at compile time, for example
// `PercentSet::controls().with(" \"#<>")`.
class PercentSet {
 public:
  // The empty set.
  constexpr PercentSet() = default;

  // The C0 controls (0x00-0x1F), DEL (0x7F) and every byte from 0x80 up.
  [[nodiscard]] static constexpr PercentSet controls() {
    PercentSet set;
    for (unsigned b = 0; b < 0x20; ++b) {
      set.add(static_cast<std::uint8_t>(b));
    }
    for (unsigned b = 0x7F; b < 0x100; ++b) {
      set.add(static_cast<std::uint8_t>(b));
    }
    return set;
  }

  // This set plus every byte of `bytes`.
  [[nodiscard]] constexpr PercentSet with(std::string_view bytes) const {
    PercentSet set = *this;
    for (const char c : bytes) {
      set.add(static_cast<std::uint8_t>(c));
    }
    return set;
  }

  [[nodiscard]] constexpr bool contains(std::uint8_t byte) const {
    return (bits_[byte / 64] >> (byte % 64)) & 1U;
  }

 private:
  constexpr void add(std::uint8_t byte) { bits_[byte / 64] |= std::uint64_t{1} << (byte % 64); }

  std::array<std::uint64_t, 4> bits_{};
};

// Replaces every byte in `escape` by "%" and two upper-case hex digits; other bytes pass
// unchanged. "%" itself is always escaped, so that percent_decode gives back `text`.
[[nodiscard]] std::string percent_encode(std::string_view text, const PercentSet& escape);
// Replaces each "%XY" (hex digits of either case) by its byte; every other byte, "+"
// included, passes unchanged. A "%" not followed by two hex digits is an error. The result
// is bytes: check it is UTF-8 where text is expected.
[[nodiscard]] std::expected<std::string, std::string> percent_decode(std::string_view text);

}  // namespace support
