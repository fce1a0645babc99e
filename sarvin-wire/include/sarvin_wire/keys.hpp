// Key-code translation for injected keyboard input: macOS virtual key codes to USB HID
// keyboard usages, and HID usages to Windows set-1 scan codes with their extended flag.
// Pure look-ups over constant tables; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace sarvin_wire::keys {

struct ScanCode {
  std::uint16_t code = 0;
  bool extended = false;  // sent with the extended-key flag (the E0 prefix)

  friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

struct MacEntry {
  std::uint16_t key;    // macOS virtual key code
  std::uint16_t usage;  // HID keyboard usage
};

struct ScanEntry {
  std::uint16_t usage;
  ScanCode scan;
};

// The HID usage of a macOS key code, or nothing for a key the table lacks.
[[nodiscard]] std::optional<std::uint16_t> mac_to_hid(std::uint16_t key);

// The scan code of a HID usage, or nothing for a usage the table lacks.
[[nodiscard]] std::optional<ScanCode> hid_to_windows_scancode(std::uint16_t usage);

// The tables themselves, in their fixed order.
[[nodiscard]] std::span<const MacEntry> mac_table();
[[nodiscard]] std::span<const ScanEntry> scancode_table();

}  // namespace sarvin_wire::keys
