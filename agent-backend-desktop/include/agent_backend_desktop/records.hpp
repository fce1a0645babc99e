// The input records that the desktop is driven with, one SendInput record each, and the
// arithmetic that fills them: absolute pointer positions over the virtual desktop, keys by HID
// usage with their scan code and virtual key, text as Unicode key events. Shared by the host's
// input injector and the agent's desktop connection, so both send the same records. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace agent_backend_desktop::records {

// Flags of a keyboard record (KEYEVENTF_*).
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
inline constexpr std::uint32_t kKeyScancode = 0x0008;

// Flags of a mouse record (MOUSEEVENTF_*).
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
inline constexpr std::uint32_t kMouseMoveAbsolute = kMouseMove | kMouseVirtualDesk | kMouseAbsolute;

// One keyboard input record; time and extra information are always 0.
struct KeyRecord {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;  // the scan code, or the UTF-16 unit with kKeyUnicode
  std::uint32_t flags = 0;
  bool operator==(const KeyRecord&) const = default;
};

// One mouse input record; time and extra information are always 0.
struct MouseRecord {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t data = 0;  // the wheel amount
  std::uint32_t flags = 0;
  bool operator==(const MouseRecord&) const = default;
};

using Record = std::variant<KeyRecord, MouseRecord>;

// A rectangle of the virtual desktop in pixels.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// The virtual screen as the system reports it (SM_XVIRTUALSCREEN and its siblings).
struct VirtualScreen {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The desktop rectangle of the system's figures; a side below 2 pixels counts as 1.
[[nodiscard]] Rect desktop_of(const VirtualScreen& screen);

// The centre of a pixel in 1/65536 steps of the desktop, as absolute mouse records take it;
// pixels outside the desktop count as its nearest edge.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> pixel_to_virtual_norm(std::int64_t x,
                                                                            std::int64_t y,
                                                                            const Rect& desktop);

// The absolute move to pixel (x, y) of `desktop`.
[[nodiscard]] MouseRecord move_record(std::int64_t x, std::int64_t y, const Rect& desktop);

enum class Button : std::uint8_t { Left, Right, Middle };

// The press or release of a mouse button, where the pointer is.
[[nodiscard]] MouseRecord button_record(Button button, bool press);

// The press or release of a mouse button at pixel (x, y) of `desktop`: the record puts the
// pointer there itself. Between a move and the button after it, Wine can hand a window the X
// server's late echo of an earlier move, which takes the pointer back to that earlier place, and
// a button on its own would go there.
[[nodiscard]] MouseRecord button_record_at(Button button, bool press, std::int64_t x,
                                           std::int64_t y, const Rect& desktop);

// The virtual key of an extended (E0-prefixed) set-1 scan code that the key tables use; these
// do not depend on the keyboard layout. Nothing for other codes.
[[nodiscard]] std::optional<std::uint16_t> extended_virtual_key(std::uint16_t scan);

// The system's virtual key of a set-1 scan code, the extended ones prefixed with 0xE0 (0xE05B).
using VirtualKeyOf = std::function<std::uint16_t(std::uint16_t prefixed_scan)>;

// The scan-code record of a key by HID usage, with its virtual key filled in (Windows ignores
// it, Wine delivers no character without it); nothing when the usage has no scan code.
[[nodiscard]] std::optional<KeyRecord> key_record(std::uint16_t usage, bool press,
                                                  const VirtualKeyOf& virtual_key);

// The press and release of every UTF-16 unit of `text` as Unicode key events; ill-formed UTF-8
// is typed as U+FFFD.
[[nodiscard]] std::vector<KeyRecord> text_records(std::string_view text);

// The Unicode key event of one character, press or release (two units outside the basic plane).
[[nodiscard]] std::vector<KeyRecord> unicode_key_records(char32_t character, bool press);

}  // namespace agent_backend_desktop::records
