#include "keltopc_host/logic/layout.hpp"

#include <algorithm>
#include <limits>

#include "keltopc_host/logic/qr.hpp"

namespace keltopc_host::logic::layout {

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();

// Pairing window, at 96 DPI.
constexpr std::int64_t kPairingWidth = 460;
constexpr std::int64_t kPairingHeight = 540;
constexpr std::int64_t kQrTop = 78;
constexpr std::int64_t kQrSquare = 320;

// Settings window, at 96 DPI.
constexpr std::int64_t kSettingsWidth = 460;
constexpr std::int64_t kSettingsHeight = 272;

}  // namespace

std::int32_t scale(std::int64_t value, std::uint32_t dpi) {
  const std::int64_t d = dpi == 0 ? kBaseDpi : dpi;
  std::int64_t product = 0;
  if (__builtin_mul_overflow(value, d, &product)) {
    return value > 0 ? static_cast<std::int32_t>(kMax) : static_cast<std::int32_t>(kMin);
  }
  // Halves away from zero, without the overflow of adding the half first.
  constexpr std::int64_t kBase = kBaseDpi;
  const std::int64_t whole = product / kBase;
  const std::int64_t rest = product % kBase;  // the sign of the product
  const std::int64_t rounded =
      rest >= 0 ? whole + (2 * rest >= kBase ? 1 : 0) : whole - (-2 * rest >= kBase ? 1 : 0);
  return static_cast<std::int32_t>(std::clamp(rounded, kMin, kMax));
}

Rect scale(const Rect& design, std::uint32_t dpi) {
  return {scale(design.x, dpi), scale(design.y, dpi), scale(design.width, dpi),
          scale(design.height, dpi)};
}

PairingLayout PairingLayout::compute(std::uint32_t dpi, std::uint32_t qr_modules) {
  PairingLayout out;
  out.client_width = scale(kPairingWidth, dpi);
  out.client_height = scale(kPairingHeight, dpi);
  const std::int32_t square = scale(kQrSquare, dpi);
  out.module_px = qr::fit_module_px(qr_modules, square);
  const std::int64_t q = static_cast<std::int64_t>(qr_modules) * out.module_px;
  const auto clamp32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp(v, kMin, kMax));
  };
  out.title = scale(Rect{20, 16, 420, 28}, dpi);
  out.host_label = scale(Rect{20, 44, 420, 24}, dpi);
  out.qr = {clamp32((out.client_width - q) / 2),
            clamp32(scale(kQrTop, dpi) + std::max<std::int64_t>(square - q, 0) / 2), clamp32(q),
            clamp32(q)};
  out.code_label = scale(Rect{20, 412, 420, 40}, dpi);
  out.countdown_label = scale(Rect{20, 452, 420, 24}, dpi);
  out.copy_button = scale(Rect{208, 490, 110, 32}, dpi);
  out.cancel_button = scale(Rect{330, 490, 110, 32}, dpi);
  return out;
}

SettingsLayout SettingsLayout::compute(std::uint32_t dpi) {
  SettingsLayout out;
  out.provider_label = scale(Rect{20, 16, 420, 20}, dpi);
  out.provider_list = scale(Rect{20, 38, 420, 200}, dpi);
  out.key_label = scale(Rect{20, 74, 420, 20}, dpi);
  out.key_field = scale(Rect{20, 96, 420, 26}, dpi);
  out.relay_label = scale(Rect{20, 130, 420, 20}, dpi);
  out.relay_field = scale(Rect{20, 152, 420, 26}, dpi);
  out.clipboard_box = scale(Rect{20, 188, 420, 24}, dpi);
  out.save_button = scale(Rect{246, 226, 92, 30}, dpi);
  out.cancel_button = scale(Rect{348, 226, 92, 30}, dpi);
  out.client_width = scale(kSettingsWidth, dpi);
  out.client_height = scale(kSettingsHeight, dpi);
  return out;
}

Rect centered(const Rect& work, std::int32_t width, std::int32_t height) {
  const auto start = [](std::int32_t origin, std::int32_t room, std::int32_t size) {
    const std::int64_t spare = std::max<std::int64_t>(std::int64_t{room} - size, 0);
    return static_cast<std::int32_t>(std::clamp(origin + spare / 2, kMin, kMax));
  };
  return {start(work.x, work.width, width), start(work.y, work.height, height), width, height};
}

}  // namespace keltopc_host::logic::layout
