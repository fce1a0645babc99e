/*
 * Makes random version 4 UUIDs and converts UUIDs between 16 bytes and 36-character text. parse
 * and to_string share one test for where the hyphens stand, so both keep the same layout, and
 * leave the digits to hex_decode and hex_encode.
 */
#include "support/uuid.hpp"

#include <algorithm>

#include "support/encoding.hpp"
#include "support/random.hpp"

namespace support {
namespace {

constexpr std::size_t kTextLength = 36;

constexpr bool is_hyphen_position(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

std::expected<Uuid, std::string> Uuid::v4() {
  std::array<std::uint8_t, 16> random{};
  if (auto filled = fill_random(random); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  return v4_from(random);
}

// Overwrites six bits whatever the input holds: 0xFF in byte 6 becomes 0x4F, and 0xFF in byte 8
// becomes 0xBF.
Uuid Uuid::v4_from(std::array<std::uint8_t, 16> random) {
  Uuid id{random};
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // variant 10xx
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != kTextLength) {
    return std::nullopt;
  }
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') {
        return std::nullopt;
      }
    } else {
      digits.push_back(text[i]);
    }
  }
  // 36 characters less 4 hyphens leave 32 digits, so a successful decode gives exactly the 16
  // bytes that the copy below has room for.
  const auto decoded = hex_decode(digits);
  if (!decoded) {
    return std::nullopt;
  }
  Uuid id;
  std::copy(decoded->begin(), decoded->end(), id.bytes.begin());
  return id;
}

std::string Uuid::to_string() const {
  const std::string digits = hex_encode(bytes);
  std::string text;
  text.reserve(kTextLength);
  std::size_t next = 0;
  for (std::size_t i = 0; i < kTextLength; ++i) {
    text.push_back(is_hyphen_position(i) ? '-' : digits[next++]);
  }
  return text;
}

}  // namespace support
