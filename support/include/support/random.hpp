// Operating-system randomness. Safe from any thread. The Windows build uses BCryptGenRandom
// with the system-preferred generator and falls back to RtlGenRandom.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace support {

// Fills `out` from the operating system's generator; on failure returns the system's error
// text and leaves `out` unspecified.
[[nodiscard]] std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);

}  // namespace support
