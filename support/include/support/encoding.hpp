// Text encodings of byte strings: hexadecimal, base64 (standard with padding, and URL-safe
// without padding) and percent-encoding. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/bytes.hpp"

namespace support {

enum class HexCase { Lower, Upper };

[[nodiscard]] std::string hex_encode(ByteView bytes, HexCase letter_case = HexCase::Lower);
// Accepts upper and lower case digits; an odd length or any other character gives nothing.
[[nodiscard]] std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace support
