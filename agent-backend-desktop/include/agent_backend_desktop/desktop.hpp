// What the desktop backend needs of the computer, as two small interfaces: the screen (its
// monitors, a whole-monitor picture, the primary screen's size in pixels) and one input
// connection (pointer, buttons, keys, text, wheel, cursor position). The Windows implementations
// sit in src/win; tests use the fakes of testing/agent. Every failure is the facility's text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_backend_desktop/records.hpp"

namespace agent_backend_desktop {

using records::Button;

// One monitor as the system lists it: its handle, and its flags when they could be read.
struct Monitor {
  std::uintptr_t handle = 0;
  std::optional<std::uint32_t> flags;
  bool operator==(const Monitor&) const = default;
};

// MONITORINFOF_PRIMARY.
inline constexpr std::uint32_t kMonitorPrimary = 0x1;

// A whole-monitor picture: `width` x `height` pixels of 4 bytes (blue, green, red, fourth),
// rows from top to bottom with no padding.
struct Picture {
  std::vector<std::uint8_t> bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // The monitors in the system's order.
  [[nodiscard]] virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
  [[nodiscard]] virtual std::expected<Picture, std::string> capture(const Monitor& monitor) = 0;
  // The primary screen's size in pixels (GetSystemMetrics); 0 for a side that cannot be read.
  [[nodiscard]] virtual std::pair<std::int32_t, std::int32_t> size() = 0;
};

// The keys that have names.
enum class NamedKey : std::uint8_t {
  Meta,
  Alt,
  Shift,
  Control,
  Return,
  Tab,
  Escape,
  Space,
  Backspace,
  Delete,
  Home,
  End,
  PageUp,
  PageDown,
  Up,
  Down,
  Left,
  Right,
};

// A named key, or the key that types one character on the active layout.
using Key = std::variant<NamedKey, char32_t>;

// The HID usage of a named key.
[[nodiscard]] std::uint16_t hid_usage(NamedKey key);

enum class Axis : std::uint8_t { Vertical, Horizontal };

// One connection to the input facility. Closing it (or dropping it) releases every key and
// button it still holds down. Used by one thread at a time.
class InputConnection {
 public:
  virtual ~InputConnection() = default;
  // Moves the pointer to a screen pixel, absolutely.
  [[nodiscard]] virtual std::expected<void, std::string> move_to(std::int32_t x,
                                                                 std::int32_t y) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> button(Button button, bool press) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> key(const Key& key, bool press) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> text(std::string_view text) = 0;
  // `steps` wheel notches, one event each: positive scrolls down or right.
  [[nodiscard]] virtual std::expected<void, std::string> scroll(Axis axis,
                                                                std::int32_t steps) = 0;
  // The pointer's screen position.
  [[nodiscard]] virtual std::expected<std::pair<std::int32_t, std::int32_t>, std::string>
  cursor() = 0;
  virtual void close() = 0;
};

// Opens a connection with the facility's default settings.
using OpenInput = std::function<std::expected<std::unique_ptr<InputConnection>, std::string>()>;

// The system's own screen and input, where this system has a desktop.
struct Desktop {
  std::shared_ptr<Screen> screen;
  OpenInput open_input;
};

// The local desktop, or why there is none.
[[nodiscard]] std::expected<Desktop, std::string> system_desktop();

}  // namespace agent_backend_desktop
