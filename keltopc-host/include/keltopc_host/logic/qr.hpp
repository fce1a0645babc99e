// The pairing link as a QR code: byte mode, error correction level M, the smallest version that
// holds it, rendered one pixel per module with a quiet zone of four light modules, and the
// module size that fits a code into a square. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace keltopc_host::logic::qr {

inline constexpr std::uint32_t kQuietZone = 4;

// An image of side x side pixels, top row first, four bytes per pixel in the order blue,
// green, red, alpha: dark modules black, light ones and the quiet zone white, alpha 255.
struct QrImage {
  std::uint32_t side = 0;
  std::vector<std::uint8_t> bgra;
};

// Nothing when the text cannot be encoded (too long for any version, or out of memory).
[[nodiscard]] std::optional<QrImage> render(std::string_view text);

// The module size in pixels: 1 when `modules` is 0 or when fewer pixels than modules are
// available (negative counts as none), else the whole quotient.
[[nodiscard]] std::uint32_t fit_module_px(std::uint32_t modules, std::int32_t available_px);

}  // namespace keltopc_host::logic::qr
