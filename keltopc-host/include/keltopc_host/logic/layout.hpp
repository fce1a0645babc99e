// The geometry of the pairing and settings windows at any DPI, with no window call: every
// length is a design length at 96 DPI scaled by s(v), and windows are centred in a monitor's
// work area. Pure functions; safe from any thread.
#pragma once

#include <cstdint>

namespace keltopc_host::logic::layout {

// A rectangle in client or screen coordinates.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

inline constexpr std::uint32_t kBaseDpi = 96;

// s(v): v scaled from 96 DPI to `dpi` (96 when 0), rounded to the nearest integer with halves
// away from zero, saturated to the signed 32-bit range.
[[nodiscard]] std::int32_t scale(std::int64_t value, std::uint32_t dpi);
// A design rectangle at 96 DPI with each of its four numbers scaled.
[[nodiscard]] Rect scale(const Rect& design, std::uint32_t dpi);

// The pairing window: 460 x 540 at 96 DPI, the QR code centred in a square of s(320).
struct PairingLayout {
  Rect title;
  Rect host_label;
  Rect qr;
  Rect code_label;
  Rect countdown_label;
  Rect copy_button;
  Rect cancel_button;
  std::int32_t client_width = 0;
  std::int32_t client_height = 0;
  std::uint32_t module_px = 1;

  // `qr_modules`: the QR image's side in modules with its quiet zone, 0 without an image.
  [[nodiscard]] static PairingLayout compute(std::uint32_t dpi, std::uint32_t qr_modules);
  bool operator==(const PairingLayout&) const = default;
};

// The settings window: 460 x 272 at 96 DPI, nine controls from the top down.
struct SettingsLayout {
  Rect provider_label;
  Rect provider_list;  // with its drop-down list
  Rect key_label;
  Rect key_field;
  Rect relay_label;
  Rect relay_field;
  Rect clipboard_box;
  Rect save_button;
  Rect cancel_button;
  std::int32_t client_width = 0;
  std::int32_t client_height = 0;

  [[nodiscard]] static SettingsLayout compute(std::uint32_t dpi);
  bool operator==(const SettingsLayout&) const = default;
};

// Where a window of the outer size `width` x `height` goes so that it is centred in `work`:
// left + max(work width - width, 0) / 2, top likewise (a window larger than the work area
// starts at its corner).
[[nodiscard]] Rect centered(const Rect& work, std::int32_t width, std::int32_t height);

}  // namespace keltopc_host::logic::layout
