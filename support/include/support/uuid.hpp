// UUIDs: random version 4 identifiers and their 36-character hyphenated text form.
// A Uuid is a plain value; the functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace support {

struct Uuid {
  // In the usual order: the first byte gives the first two hex digits of the text.
  std::array<std::uint8_t, 16> bytes{};

  // A new random version 4 UUID from the operating system's generator; its error text when
  // the generator fails.
  [[nodiscard]] static std::expected<Uuid, std::string> v4();
  // A version 4 UUID made from the given random bytes: the version and variant bits are set,
  // the other 122 bits are kept.
  [[nodiscard]] static Uuid v4_from(std::array<std::uint8_t, 16> random);

  // Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" with hex digits of either case; any other
  // form (braces, "urn:uuid:", no hyphens) gives nothing. Any version is accepted.
  [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
  [[nodiscard]] std::string to_string() const;

  // The version number in the high four bits of byte 6 (4 for random UUIDs).
  [[nodiscard]] int version() const { return bytes[6] >> 4; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace support
