#include "keltopc_host/logic/qr.hpp"

#include <qrencode.h>

#include <climits>
#include <memory>

namespace keltopc_host::logic::qr {

namespace {

struct FreeCode {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr std::uint8_t kDarkBit = 0x01;  // the lowest bit of a module byte

}  // namespace

std::optional<QrImage> render(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  // Byte mode for the whole text, version 0 (the smallest that holds it), level M.
  const std::unique_ptr<QRcode, FreeCode> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) {
    return std::nullopt;
  }
  const auto width = static_cast<std::uint32_t>(code->width);
  QrImage image;
  image.side = width + 2 * kQuietZone;
  image.bgra.assign(static_cast<std::size_t>(image.side) * image.side * 4, 0xFF);
  const std::size_t stride = static_cast<std::size_t>(image.side) * 4;
  for (std::uint32_t y = 0; y < width; ++y) {
    const unsigned char* row = code->data + static_cast<std::size_t>(y) * width;
    std::uint8_t* out = image.bgra.data() + (y + kQuietZone) * stride + kQuietZone * 4;
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
      if ((row[x] & kDarkBit) != 0) {
        out[0] = out[1] = out[2] = 0;  // alpha stays 255
      }
    }
  }
  return image;
}

std::uint32_t fit_module_px(std::uint32_t modules, std::int32_t available_px) {
  if (modules == 0) {
    return 1;
  }
  const auto available = static_cast<std::uint32_t>(available_px < 0 ? 0 : available_px);
  if (available < modules) {
    return 1;
  }
  return available / modules;
}

}  // namespace keltopc_host::logic::qr
