// The input connection over SendInput records: pointer moves are absolute over the virtual
// desktop, named keys go by HID usage as the host's injector sends them, a character goes
// through the active layout's key (with the layout's Shift, Control or Alt around it) and is
// sent as Unicode when no key types it. The system is reached through `RecordPort`; the
// Windows port is src/win's, tests record. Keeps what it holds down and lets go of it on close.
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

// The key that types a character on the active layout (VkKeyScanW): its virtual key and the
// modifiers it needs (bit 1 Shift, 2 Control, 4 Alt).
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
  // The virtual key of a set-1 scan code, the extended ones prefixed with 0xE0.
  [[nodiscard]] virtual std::uint16_t virtual_key(std::uint16_t prefixed_scan) = 0;
  // Nothing when no key of the layout types the character.
  [[nodiscard]] virtual std::optional<CharKey> char_key(char16_t character) = 0;
  // The scan code of a virtual key on the active layout.
  [[nodiscard]] virtual std::uint16_t scan_of(std::uint16_t vk) = 0;
};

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
  std::expected<void, std::string> send(const records::Record& record);
  std::expected<void, std::string> usage_key(std::uint16_t usage, bool press);
  std::expected<void, std::string> char_key(char32_t character, bool press);

  std::unique_ptr<RecordPort> port_;
  std::vector<Key> held_keys_;  // in the order they went down
  std::set<Button> held_buttons_;
};

}  // namespace agent_backend_desktop
