// The system actions a phone asks for, decided without the operating system: which launch path
// a text takes, the virtual keys of media keys and desktop shortcuts, the window an action
// targets and the error each refusal gives. Windows are those the switcher lists at that
// moment, found through its `DesktopPort`; everything else goes through `ActionPort`. No state;
// safe from any thread as far as the ports are.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keltopc_host/logic/windows_filter.hpp"
#include "keltopc_host_core/host_error.hpp"
#include "sarvin_wire/input.hpp"

namespace keltopc_host::logic::actions {

using keltopc_host_core::HostError;
using windows_filter::DesktopPort;
using windows_filter::Window;

inline constexpr std::uint16_t kVkTab = 0x09;
inline constexpr std::uint16_t kVkMenu = 0x12;  // Alt
inline constexpr std::uint16_t kVkD = 0x44;
inline constexpr std::uint16_t kVkLeftWindows = 0x5B;

// One keyboard event of a SendInput batch: the virtual key pressed, or released.
struct KeyStroke {
  std::uint16_t virtual_key = 0;
  bool up = false;

  bool operator==(const KeyStroke&) const = default;
};

// The virtual key of a media key; nothing for the values that have no meaning here (6, 7).
[[nodiscard]] std::optional<std::uint16_t> media_virtual_key(sarvin_wire::MediaKey key);

// Why a packaged app did not start, with the system's error text.
struct ActivationFailure {
  enum Stage : std::uint8_t { Manager, Activation };
  Stage stage = Manager;
  std::string text;
};

// What the actions need of the system besides the window list.
class ActionPort {
 public:
  virtual ~ActionPort() = default;

  // Opens the text with the shell's "open" verb, no parameters; ShellExecuteW's result.
  [[nodiscard]] virtual std::intptr_t shell_execute(std::string_view target) = 0;
  // Starts a packaged app by its AppUserModelID through the activation manager.
  [[nodiscard]] virtual std::expected<void, ActivationFailure> activate(
      std::string_view app_user_model_id) = 0;
  // One SendInput call with these events.
  virtual void send_keys(std::span<const KeyStroke> keys) = 0;
  // False when the machine would not suspend.
  [[nodiscard]] virtual bool suspend() = 0;
  // The system's error text on failure.
  [[nodiscard]] virtual std::expected<void, std::string> lock() = 0;
  virtual void start_screen_saver() = 0;
  virtual void restore(Window window) = 0;
  virtual void minimize(Window window) = 0;
  [[nodiscard]] virtual std::uint32_t own_process_id() = 0;
  virtual void allow_foreground(std::uint32_t pid) = 0;
  virtual void set_foreground(Window window) = 0;
  // False when the post failed.
  virtual bool post_close(Window window) = 0;
};

// Carries out one action.
[[nodiscard]] std::expected<void, HostError> execute(ActionPort& actions, DesktopPort& desktop,
                                                     const sarvin_wire::TileAction& action);

}  // namespace keltopc_host::logic::actions
