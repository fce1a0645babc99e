// The input connection over SendInput records: pointer moves are absolute over the virtual
// desktop, named keys go by HID usage as the host's injector sends them, a character goes
// through its key (with the layout's Shift, Control or Alt around it) and is sent as Unicode
// when no key types it. Keys are looked up in the keyboard layout of the window that receives
// them, the foreground window's, not this thread's, at the press: a key is let go of with the
// very records that pressed it, whatever layout the foreground has by then. The system is
// reached through `RecordPort`; the Windows port is src/win's, tests record. Buttons go where
// the connection last moved the pointer (where the pointer is until then). Keeps what it holds
// down and lets go of it on close.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent_backend_desktop/desktop.hpp"
#include "agent_backend_desktop/records.hpp"

namespace agent_backend_desktop {

// A keyboard layout, as the system's handle of it (HKL).
using Layout = std::uintptr_t;

// What `RecordPort::map_virtual_key` translates (MAPVK_*).
enum class KeyMapping : std::uint32_t {
  VirtualKeyToScan = 0,
  // A set-1 scan code to its virtual key; extended codes are prefixed with 0xE0 (0xE05B).
  ScanToVirtualKey = 3,
};

// The key that types a character on a layout: its virtual key and the modifiers it needs
// (bit 1 Shift, 2 Control, 4 Alt).
struct CharKey {
  std::uint16_t vk = 0;
  std::uint8_t shift_state = 0;
  bool operator==(const CharKey&) const = default;
};

class RecordPort {
 public:
  virtual ~RecordPort() = default;
  // Sends one record; false when the system refused it (last_error says why).
  [[nodiscard]] virtual bool send(const records::Record& record) = 0;
  [[nodiscard]] virtual std::string last_error() = 0;
  [[nodiscard]] virtual records::VirtualScreen virtual_screen() = 0;
  [[nodiscard]] virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor() = 0;
  // The thread of the foreground window, which receives keyboard input; 0 when no window has
  // the foreground (GetForegroundWindow, GetWindowThreadProcessId).
  [[nodiscard]] virtual std::uint32_t foreground_thread() = 0;
  // A thread's keyboard layout; thread 0 is the calling thread (GetKeyboardLayout).
  [[nodiscard]] virtual Layout thread_layout(std::uint32_t thread) = 0;
  // The key that types a character on `layout`: the virtual key in the low byte, the shift
  // state in the high byte, -1 when no key does (VkKeyScanExW).
  [[nodiscard]] virtual std::int16_t key_scan(char16_t character, Layout layout) = 0;
  // A virtual key or scan code translated on `layout`; 0 when there is no translation
  // (MapVirtualKeyExW).
  [[nodiscard]] virtual std::uint32_t map_virtual_key(std::uint32_t code, KeyMapping mapping,
                                                      Layout layout) = 0;
};

// The layout that keys are looked up in: the foreground window's thread's, else the calling
// thread's.
[[nodiscard]] Layout input_layout(RecordPort& port);

// The key that types `character` on `layout`; nothing when no key of it does.
[[nodiscard]] std::optional<CharKey> key_for(RecordPort& port, char16_t character, Layout layout);

// One wheel notch (WHEEL_DELTA).
inline constexpr std::int32_t kWheelNotch = 120;

class RecordConnection final : public InputConnection {
 public:
  explicit RecordConnection(std::unique_ptr<RecordPort> port);
  ~RecordConnection() override;
  RecordConnection(const RecordConnection&) = delete;
  RecordConnection& operator=(const RecordConnection&) = delete;

  std::expected<void, std::string> move_to(std::int32_t x, std::int32_t y) override;
  std::expected<void, std::string> button(Button button, bool press) override;
  std::expected<void, std::string> key(const Key& key, bool press) override;
  std::expected<void, std::string> text(std::string_view text) override;
  std::expected<void, std::string> scroll(Axis axis, std::int32_t steps) override;
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> cursor() override;
  void close() override;

 private:
  // The records that press a key on a layout (its Shift, Control or Alt first) and those
  // that let go of it again (the key first).
  struct Strokes {
    std::vector<records::KeyRecord> down;
    std::vector<records::KeyRecord> up;
  };
  struct HeldKey {
    Key key;
    std::vector<records::KeyRecord> up;
  };

  std::expected<void, std::string> send(const records::Record& record);
  records::MouseRecord button_record(Button which, bool press);
  std::expected<std::optional<records::KeyRecord>, std::string> usage_record(std::uint16_t usage,
                                                                             Layout layout);
  std::expected<Strokes, std::string> strokes(const Key& key, Layout layout);
  std::expected<void, std::string> release(const std::vector<records::KeyRecord>& up);

  std::unique_ptr<RecordPort> port_;
  std::vector<HeldKey> held_keys_;  // in the order they went down
  std::set<Button> held_buttons_;
  std::optional<std::pair<std::int32_t, std::int32_t>> place_;  // the pixel of the last move
};

}  // namespace agent_backend_desktop
