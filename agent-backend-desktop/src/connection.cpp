#include "agent_backend_desktop/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <variant>

namespace agent_backend_desktop {

namespace {

constexpr std::uint16_t kLeftControl = 0xE0;
constexpr std::uint16_t kLeftShift = 0xE1;
constexpr std::uint16_t kLeftAlt = 0xE2;

// The layout's modifiers of a character key, in the order they go down.
std::vector<std::uint16_t> layout_modifiers(std::uint8_t shift_state) {
  std::vector<std::uint16_t> usages;
  if ((shift_state & 1) != 0) usages.push_back(kLeftShift);
  if ((shift_state & 2) != 0) usages.push_back(kLeftControl);
  if ((shift_state & 4) != 0) usages.push_back(kLeftAlt);
  return usages;
}

}  // namespace

std::uint16_t hid_usage(NamedKey key) {
  switch (key) {
    case NamedKey::Meta: return 0xE3;
    case NamedKey::Alt: return kLeftAlt;
    case NamedKey::Shift: return kLeftShift;
    case NamedKey::Control: return kLeftControl;
    case NamedKey::Return: return 0x28;
    case NamedKey::Tab: return 0x2B;
    case NamedKey::Escape: return 0x29;
    case NamedKey::Space: return 0x2C;
    case NamedKey::Backspace: return 0x2A;
    case NamedKey::Delete: return 0x4C;
    case NamedKey::Home: return 0x4A;
    case NamedKey::End: return 0x4D;
    case NamedKey::PageUp: return 0x4B;
    case NamedKey::PageDown: return 0x4E;
    case NamedKey::Up: return 0x52;
    case NamedKey::Down: return 0x51;
    case NamedKey::Left: return 0x50;
    case NamedKey::Right: return 0x4F;
  }
  return 0;
}

Layout input_layout(RecordPort& port) { return port.thread_layout(port.foreground_thread()); }

std::optional<CharKey> key_for(RecordPort& port, char16_t character, Layout layout) {
  const auto found = static_cast<std::uint16_t>(port.key_scan(character, layout));
  if ((found & 0xFF) == 0xFF) {  // -1 or no virtual key
    return std::nullopt;
  }
  return CharKey{static_cast<std::uint16_t>(found & 0xFF),
                 static_cast<std::uint8_t>((found >> 8) & 0xFF)};
}

RecordConnection::RecordConnection(std::unique_ptr<RecordPort> port) : port_(std::move(port)) {}

RecordConnection::~RecordConnection() { close(); }

std::expected<void, std::string> RecordConnection::send(const records::Record& record) {
  if (!port_->send(record)) {
    return std::unexpected(fmt::format("SendInput failed: {}", port_->last_error()));
  }
  return {};
}

std::expected<void, std::string> RecordConnection::move_to(std::int32_t x, std::int32_t y) {
  return send(records::move_record(x, y, records::desktop_of(port_->virtual_screen())));
}

std::expected<void, std::string> RecordConnection::button(Button which, bool press) {
  // Held from the attempt on: a press that half happened is still let go of on close.
  if (press) {
    held_buttons_.insert(which);
  } else {
    held_buttons_.erase(which);
  }
  return send(records::button_record(which, press));
}

std::expected<void, std::string> RecordConnection::usage_key(std::uint16_t usage, bool press,
                                                             Layout layout) {
  const auto record = records::key_record(usage, press, [&](std::uint16_t scan) {
    return static_cast<std::uint16_t>(
        port_->map_virtual_key(scan, KeyMapping::ScanToVirtualKey, layout));
  });
  if (!record) {
    return std::unexpected(fmt::format("no scan code for HID usage {:#x}", usage));
  }
  return send(*record);
}

std::expected<void, std::string> RecordConnection::char_key(char32_t character, bool press,
                                                            Layout layout) {
  const std::optional<CharKey> typing =
      character < 0x10000 ? key_for(*port_, static_cast<char16_t>(character), layout)
                          : std::nullopt;
  if (!typing) {
    for (const auto& record : records::unicode_key_records(character, press)) {
      if (auto sent = send(record); !sent) return sent;
    }
    return {};
  }
  const auto modifiers = layout_modifiers(typing->shift_state);
  const auto scan = static_cast<std::uint16_t>(
      port_->map_virtual_key(typing->vk, KeyMapping::VirtualKeyToScan, layout));
  const records::KeyRecord record{typing->vk, scan, press ? 0U : records::kKeyUp};
  if (press) {
    for (const std::uint16_t modifier : modifiers) {
      if (auto sent = usage_key(modifier, true, layout); !sent) return sent;
    }
    return send(record);
  }
  auto sent = send(record);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    (void)usage_key(*it, false, layout);
  }
  return sent;
}

std::expected<void, std::string> RecordConnection::key(const Key& which, bool press) {
  // Asked anew for every key: typing can bring up another window, with a layout of its own.
  const Layout layout = input_layout(*port_);
  auto sent = std::holds_alternative<NamedKey>(which)
                  ? usage_key(hid_usage(std::get<NamedKey>(which)), press, layout)
                  : char_key(std::get<char32_t>(which), press, layout);
  const auto held = std::find(held_keys_.begin(), held_keys_.end(), which);
  if (press && held == held_keys_.end()) {
    held_keys_.push_back(which);
  } else if (!press && held != held_keys_.end()) {
    held_keys_.erase(held);
  }
  return sent;
}

std::expected<void, std::string> RecordConnection::text(std::string_view text) {
  for (const auto& record : records::text_records(text)) {
    if (auto sent = send(record); !sent) return sent;
  }
  return {};
}

std::expected<void, std::string> RecordConnection::scroll(Axis axis, std::int32_t steps) {
  // Down is towards the user, which the vertical wheel counts as negative.
  const std::int32_t notch = (axis == Axis::Vertical ? -kWheelNotch : kWheelNotch) *
                             (steps < 0 ? -1 : 1);
  const std::uint32_t flags =
      axis == Axis::Vertical ? records::kMouseWheel : records::kMouseHWheel;
  const std::int64_t count = std::llabs(std::int64_t{steps});
  for (std::int64_t i = 0; i < count; ++i) {
    if (auto sent = send(records::MouseRecord{0, 0, notch, flags}); !sent) return sent;
  }
  return {};
}

std::expected<std::pair<std::int32_t, std::int32_t>, std::string> RecordConnection::cursor() {
  auto position = port_->cursor();
  if (!position) {
    return std::unexpected(fmt::format("GetCursorPos failed: {}", port_->last_error()));
  }
  return *position;
}

void RecordConnection::close() {
  while (!held_keys_.empty()) {
    const Key last = held_keys_.back();
    held_keys_.pop_back();
    (void)key(last, false);
  }
  const std::set<Button> buttons = std::move(held_buttons_);
  held_buttons_.clear();
  for (const Button which : buttons) {
    (void)send(records::button_record(which, false));
  }
}

}  // namespace agent_backend_desktop
