/*
 * Turns moves, clicks, key strokes, text and scrolling into input records and sends them one at a
 * time through a RecordPort. A key goes through strokes(), which prepares its press and release
 * records together; the release half is stored in held_keys_ before the press is sent. Buttons are
 * noted in held_buttons_ in the same way, so close() can let go of what is still down. The last
 * move target is kept in place_, and later button records carry it.
 */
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
  // The bits are those of VkKeyScanEx's high byte. A state of 6, usual for AltGr characters, gives
  // {0xE0, 0xE2}: Control, then Alt. Higher bits add nothing.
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
  // Reached only by a value outside the enumerators above; HID reserves usage 0 for "no key".
  return 0;
}

// Keystrokes go to the foreground window, so its thread's layout counts, not that of the calling
// thread.
Layout input_layout(RecordPort& port) { return port.thread_layout(port.foreground_thread()); }

std::optional<CharKey> key_for(RecordPort& port, char16_t character, Layout layout) {
  // Made unsigned first, so that a negative answer does not drag its sign into the shift below.
  const auto found = static_cast<std::uint16_t>(port.key_scan(character, layout));
  if ((found & 0xFF) == 0xFF) {  // -1 or no virtual key
    return std::nullopt;
  }
  // The low byte is the virtual key, the high byte the shift state: 0x0141 becomes virtual key
  // 0x41 with state 1, Shift.
  return CharKey{static_cast<std::uint16_t>(found & 0xFF),
                 static_cast<std::uint8_t>((found >> 8) & 0xFF)};
}

RecordConnection::RecordConnection(std::unique_ptr<RecordPort> port) : port_(std::move(port)) {}

// An earlier explicit close() leaves both held lists empty, so this second one sends nothing.
RecordConnection::~RecordConnection() { close(); }

std::expected<void, std::string> RecordConnection::send(const records::Record& record) {
  if (!port_->send(record)) {
    return std::unexpected(fmt::format("SendInput failed: {}", port_->last_error()));
  }
  return {};
}

std::expected<void, std::string> RecordConnection::move_to(std::int32_t x, std::int32_t y) {
  // Stored before the send, so later button records aim at this point even if the move itself was
  // refused.
  place_ = {x, y};
  return send(records::move_record(x, y, records::desktop_of(port_->virtual_screen())));
}

// Before the first move_to() a button acts wherever the cursor is. After it, the record carries
// the target point too, so the click lands there even if the cursor was moved meanwhile. The
// desktop's bounds are read again for each record.
records::MouseRecord RecordConnection::button_record(Button which, bool press) {
  if (!place_) {
    return records::button_record(which, press);
  }
  return records::button_record_at(which, press, place_->first, place_->second,
                                   records::desktop_of(port_->virtual_screen()));
}

std::expected<void, std::string> RecordConnection::button(Button which, bool press) {
  // Held from the attempt on: a press that half happened is still let go of on close.
  if (press) {
    held_buttons_.insert(which);
  } else {
    // Forgotten before the release is sent, so close() does not repeat it, even when it was
    // refused.
    held_buttons_.erase(which);
  }
  return send(button_record(which, press));
}

// Builds the press form only; strokes() derives the release from it. On success the optional is
// filled, which is why callers dereference twice.
std::expected<std::optional<records::KeyRecord>, std::string> RecordConnection::usage_record(
    std::uint16_t usage, Layout layout) {
  const auto record = records::key_record(usage, true, [&](std::uint16_t scan) {
    return static_cast<std::uint16_t>(
        port_->map_virtual_key(scan, KeyMapping::ScanToVirtualKey, layout));
  });
  if (!record) {
    return std::unexpected(fmt::format("no scan code for HID usage {:#x}", usage));
  }
  return record;
}

// Takes one of three routes: a named key by its HID usage, a character the layout can type by its
// virtual key with modifiers before it, and anything else as Unicode input. Nothing is sent here,
// so an error leaves no key down. A character with shift state 1 gives down {Shift, key} and up
// {key, Shift}.
std::expected<RecordConnection::Strokes, std::string> RecordConnection::strokes(const Key& which,
                                                                                Layout layout) {
  const auto released = [](records::KeyRecord record) {
    record.flags |= records::kKeyUp;
    return record;
  };
  Strokes strokes;
  if (const auto* named = std::get_if<NamedKey>(&which)) {
    auto record = usage_record(hid_usage(*named), layout);
    if (!record) {
      return std::unexpected(std::move(record.error()));
    }
    strokes.down = {**record};
    strokes.up = {released(**record)};
    return strokes;
  }
  const char32_t character = std::get<char32_t>(which);
  // The layout lookup takes a single UTF-16 unit, so characters from 0x10000 up go straight to
  // Unicode input.
  const std::optional<CharKey> typing =
      character < 0x10000 ? key_for(*port_, static_cast<char16_t>(character), layout)
                          : std::nullopt;
  if (!typing) {
    strokes.down = records::unicode_key_records(character, true);
    strokes.up = records::unicode_key_records(character, false);
    return strokes;
  }
  for (const std::uint16_t modifier : layout_modifiers(typing->shift_state)) {
    auto record = usage_record(modifier, layout);
    if (!record) {
      return std::unexpected(std::move(record.error()));
    }
    strokes.down.push_back(**record);
  }
  const auto scan = static_cast<std::uint16_t>(
      port_->map_virtual_key(typing->vk, KeyMapping::VirtualKeyToScan, layout));
  // With flags 0 the system goes by the virtual key; the scan code only accompanies it.
  strokes.down.push_back(records::KeyRecord{typing->vk, scan, 0});
  // Walking backwards puts the key's own release first, which release() relies on for its result.
  for (auto it = strokes.down.rbegin(); it != strokes.down.rend(); ++it) {
    strokes.up.push_back(released(*it));
  }
  return strokes;
}

std::expected<void, std::string> RecordConnection::release(
    const std::vector<records::KeyRecord>& up) {
  // The key's own record decides the result; its modifiers are let go of whatever happens.
  std::expected<void, std::string> result;
  for (std::size_t i = 0; i < up.size(); ++i) {
    auto sent = send(up[i]);
    if (i == 0) {
      result = std::move(sent);
    }
  }
  return result;
}

// A release of a held key replays the records stored at its press, since the layout may have
// changed in between. A release of a key not held here is worked out afresh and still sent.
std::expected<void, std::string> RecordConnection::key(const Key& which, bool press) {
  const auto held = std::find_if(held_keys_.begin(), held_keys_.end(),
                                 [&](const HeldKey& key) { return key.key == which; });
  if (!press && held != held_keys_.end()) {
    // Taken out before the erase, which destroys the entry and invalidates the iterator.
    const std::vector<records::KeyRecord> up = std::move(held->up);
    held_keys_.erase(held);
    return release(up);
  }
  // Asked anew for every press: typing can bring up another window, with a layout of its own.
  auto made = strokes(which, input_layout(*port_));
  if (!made) {
    return std::unexpected(std::move(made.error()));
  }
  if (!press) {
    return release(made->up);
  }
  // Held from the attempt on: a press that half happened is still let go of on close. A key
  // pressed again keeps what its earlier press holds down too.
  if (held == held_keys_.end()) {
    held_keys_.push_back(HeldKey{which, made->up});
  } else {
    // The new records go first, keeping the key's own release at index 0. If the first press
    // needed Shift and the second did not, {key} is joined with {key, Shift} into {key, Shift}, so
    // Shift is still let go of.
    std::vector<records::KeyRecord> up = made->up;
    for (const records::KeyRecord& earlier : held->up) {
      if (std::find(up.begin(), up.end(), earlier) == up.end()) {
        up.push_back(earlier);
      }
    }
    held->up = std::move(up);
  }
  for (const records::KeyRecord& record : made->down) {
    if (auto sent = send(record); !sent)
      return sent;
  }
  return {};
}

// Nothing is entered in held_keys_, as text_records() follows each press with its release. A
// refused record ends the typing; what came before it has already been sent.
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
  // Widened to 64 bits first, because the magnitude of the smallest 32-bit value does not fit in
  // 32 bits. Each step is a record of its own: vertical 3 sends three records of -kWheelNotch,
  // vertical -2 two of +kWheelNotch, and 0 sends none.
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

// Lets go of keys, the latest pressed first, then of buttons at the last move target. Failures are
// dropped, and each entry leaves its list before its release is sent, so none is tried twice.
void RecordConnection::close() {
  while (!held_keys_.empty()) {
    const std::vector<records::KeyRecord> up = std::move(held_keys_.back().up);
    held_keys_.pop_back();
    (void)release(up);
  }
  const std::set<Button> buttons = std::move(held_buttons_);
  // A moved-from set is valid but its contents are unspecified, so it is emptied explicitly.
  held_buttons_.clear();
  for (const Button which : buttons) {
    (void)send(button_record(which, false));
  }
}

}  // namespace agent_backend_desktop
