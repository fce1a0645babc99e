// Input frames (domain 1: pointer, buttons, keys, text) and action frames (domain 2: apps,
// windows, media keys, system controls). Every kind is a plain value that owns its texts;
// decoding follows the protocol's optional-field and value rules and never reads past the
// payload it is given.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "sarvin_wire/binary.hpp"
#include "sarvin_wire/error.hpp"
#include "support/uuid.hpp"

namespace sarvin_wire {

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

// 6 and 7 are valid on the wire and stand for no key on this host.
enum class MediaKey : std::uint8_t {
  PlayPause = 0,
  NextTrack = 1,
  PreviousTrack = 2,
  VolumeUp = 3,
  VolumeDown = 4,
  Mute = 5,
  Unassigned6 = 6,
  Unassigned7 = 7,
};

enum class SystemControl : std::uint8_t {
  Sleep = 0,
  Lock = 1,
  ScreenSaver = 2,
  TaskView = 3,
  ShowDesktop = 4,
};

// Bits of a `modifiers` byte; higher bits are carried and ignored.
namespace modifier {
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kControl = 2;
inline constexpr std::uint8_t kOption = 4;
inline constexpr std::uint8_t kCommand = 8;
}  // namespace modifier

namespace input {

// Relative pointer movement in pixels.
struct PointerDelta {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  bool operator==(const PointerDelta&) const = default;
};

struct ButtonDown {
  MouseButton button = MouseButton::Left;
  std::uint8_t aux = 0;  // carried, not interpreted; sent only when non-zero
  bool operator==(const ButtonDown&) const = default;
};

struct ButtonUp {
  MouseButton button = MouseButton::Left;
  std::uint8_t aux = 0;
  bool operator==(const ButtonUp&) const = default;
};

// Press and release `count` times; 0 counts as 1.
struct Click {
  MouseButton button = MouseButton::Left;
  std::uint8_t count = 1;
  bool operator==(const Click&) const = default;
};

struct Scroll {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  std::uint8_t phase = 0;  // 0 to 6; sent only when non-zero
  bool operator==(const Scroll&) const = default;
};

// `key` is a macOS virtual key code.
struct KeyDown {
  std::uint16_t key = 0;
  std::uint8_t modifiers = 0;
  bool operator==(const KeyDown&) const = default;
};

struct KeyUp {
  std::uint16_t key = 0;
  std::uint8_t modifiers = 0;
  bool operator==(const KeyUp&) const = default;
};

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

// The modifier keys to hold from now on.
struct Modifiers {
  std::uint8_t modifiers = 0;
  bool operator==(const Modifiers&) const = default;
};

// Absolute position across the target display: 0 at the left or top edge, 65535 at the right
// or bottom edge.
struct PointerAt {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const PointerAt&) const = default;
};

// `usage` is a USB HID keyboard usage (page 7).
struct HidKeyDown {
  std::uint16_t usage = 0;
  std::uint8_t modifiers = 0;
  bool operator==(const HidKeyDown&) const = default;
};

struct HidKeyUp {
  std::uint16_t usage = 0;
  std::uint8_t modifiers = 0;
  bool operator==(const HidKeyUp&) const = default;
};

}  // namespace input

// An input frame; the alternative's index is its opcode.
using InputFrame =
    std::variant<input::PointerDelta, input::ButtonDown, input::ButtonUp, input::Click,
                 input::Scroll, input::KeyDown, input::KeyUp, input::Text, input::Modifiers,
                 input::PointerAt, input::HidKeyDown, input::HidKeyUp>;

namespace action {

// An app id, a path or a URL to open.
struct Launch {
  std::string target;
  bool operator==(const Launch&) const = default;
};

struct RunShortcut {
  std::string name;
  bool operator==(const RunShortcut&) const = default;
};

struct MediaKey {
  sarvin_wire::MediaKey key = sarvin_wire::MediaKey::PlayPause;
  bool operator==(const MediaKey&) const = default;
};

struct SystemControl {
  sarvin_wire::SystemControl control = sarvin_wire::SystemControl::Sleep;
  bool operator==(const SystemControl&) const = default;
};

// A window handle of 0 means any window of the app.
struct FocusWindow {
  std::string app_id;
  std::uint32_t window = 0;
  bool operator==(const FocusWindow&) const = default;
};

struct HideApp {
  std::string app_id;
  bool operator==(const HideApp&) const = default;
};

struct QuitApp {
  std::string app_id;
  bool operator==(const QuitApp&) const = default;
};

struct CloseWindow {
  std::uint32_t window = 0;
  bool operator==(const CloseWindow&) const = default;
};

}  // namespace action

// An action request; the alternative's index is its opcode.
using TileAction =
    std::variant<action::Launch, action::RunShortcut, action::MediaKey, action::SystemControl,
                 action::FocusWindow, action::HideApp, action::QuitApp, action::CloseWindow>;

// An action frame: the sender's request id and the action.
struct ActionFrame {
  support::Uuid id;
  TileAction action;
  bool operator==(const ActionFrame&) const = default;
};

namespace frame {

[[nodiscard]] CodecResult<InputFrame> decode_input(std::uint8_t opcode, binary::Reader& reader);
[[nodiscard]] CodecResult<void> write_input(const InputFrame& frame, binary::Writer& writer);

// Reads the action after its request id; opcodes above 7 are unsupported.
[[nodiscard]] CodecResult<TileAction> decode_action(std::uint8_t opcode, binary::Reader& reader);
[[nodiscard]] CodecResult<void> write_action(const TileAction& action, binary::Writer& writer);

}  // namespace frame
}  // namespace sarvin_wire
