/*
 * Builds the mouse and keyboard records that are later handed to SendInput; nothing here sends or
 * keeps state. Screen pixels become absolute coordinates from 0 to 65535 across the whole virtual
 * desktop, clamped to its edges. Keys go from HID usage to scan code and virtual key, with the
 * layout lookup passed in by the caller. Text and characters without a key become UTF-16 units
 * sent as Unicode input.
 */
#include "agent_backend_desktop/records.hpp"

#include <algorithm>
#include <string>

#include "sarvin_wire/keys.hpp"
#include "support/utf8.hpp"

namespace agent_backend_desktop::records {

namespace {

constexpr std::uint32_t kNormMax = 0xFFFF;

// Maps a pixel to the middle of its share of the 0 to 65535 range, (2c + 1) * 65536 / (2 * span),
// so that rounding on the way back finds the same pixel. Pixel 960 of 1920 gives 1921 * 65536 /
// 3840 = 32785, and 32785 * 1920 / 65536 is 960.5, cut to 960.
std::uint32_t norm_axis(std::int64_t pixel, std::int32_t origin, std::uint32_t size) {
  // At least 1, or span - 1 would wrap and the division below would be by zero.
  const std::uint64_t span = std::max<std::uint32_t>(size, 1);
  const std::int64_t offset = pixel - origin;
  const std::uint64_t c =
      offset < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(offset), span - 1);
  // The shift leaves the low 17 bits clear, so the OR adds exactly 65536, the half pixel.
  const std::uint64_t n = ((c << 17) | 0x10000U) / (2 * span);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kNormMax));
}

}  // namespace

// Sizes of 0 or less become 1, so a failed or empty metric still gives a usable rectangle.
Rect desktop_of(const VirtualScreen& screen) {
  const auto side = [](std::int32_t value) {
    return value < 2 ? 1U : static_cast<std::uint32_t>(value);
  };
  return {screen.x, screen.y, side(screen.width), side(screen.height)};
}

std::pair<std::uint32_t, std::uint32_t> pixel_to_virtual_norm(std::int64_t x, std::int64_t y,
                                                              const Rect& desktop) {
  // The origin can be negative when a monitor lies left of the primary one: with x = -1920 and
  // width 3840, pixel 0 is at offset 1920 and maps to 32776.
  return {norm_axis(x, desktop.x, desktop.width), norm_axis(y, desktop.y, desktop.height)};
}

MouseRecord move_record(std::int64_t x, std::int64_t y, const Rect& desktop) {
  const auto [nx, ny] = pixel_to_virtual_norm(x, y, desktop);
  return {static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny), 0, kMouseMoveAbsolute};
}

MouseRecord button_record(Button button, bool press) {
  // Left is set before the switch, so its case has nothing to do. The record has no movement and
  // acts where the cursor is.
  std::uint32_t down = kMouseLeftDown;
  std::uint32_t up = kMouseLeftUp;
  switch (button) {
    case Button::Left:
      break;
    case Button::Right:
      down = kMouseRightDown;
      up = kMouseRightUp;
      break;
    case Button::Middle:
      down = kMouseMiddleDown;
      up = kMouseMiddleUp;
      break;
  }
  return {0, 0, 0, press ? down : up};
}

MouseRecord button_record_at(Button button, bool press, std::int64_t x, std::int64_t y,
                             const Rect& desktop) {
  // Move and button share one record, so no other input can come between them.
  MouseRecord record = move_record(x, y, desktop);
  record.flags |= button_record(button, press).flags;
  return record;
}

// Takes the scan code without its E0 prefix. Many of these codes mean another key when unprefixed,
// as 0x1D is the left Control, so only extended keys may be looked up here.
std::optional<std::uint16_t> extended_virtual_key(std::uint16_t scan) {
  struct Entry {
    std::uint16_t scan;
    std::uint16_t vk;
  };
  static constexpr Entry kTable[] = {
      {0x1C, 0x0D},  // keypad Enter: VK_RETURN
      {0x1D, 0xA3},  // VK_RCONTROL
      {0x20, 0xAD},  // VK_VOLUME_MUTE
      {0x2E, 0xAE},  // VK_VOLUME_DOWN
      {0x30, 0xAF},  // VK_VOLUME_UP
      {0x35, 0x6F},  // keypad slash: VK_DIVIDE
      {0x37, 0x2C},  // VK_SNAPSHOT
      {0x38, 0xA5},  // VK_RMENU
      {0x47, 0x24},  // VK_HOME
      {0x48, 0x26},  // VK_UP
      {0x49, 0x21},  // VK_PRIOR
      {0x4B, 0x25},  // VK_LEFT
      {0x4D, 0x27},  // VK_RIGHT
      {0x4F, 0x23},  // VK_END
      {0x50, 0x28},  // VK_DOWN
      {0x51, 0x22},  // VK_NEXT
      {0x52, 0x2D},  // VK_INSERT
      {0x53, 0x2E},  // VK_DELETE
      {0x5B, 0x5B},  // VK_LWIN
      {0x5C, 0x5C},  // VK_RWIN
      {0x5D, 0x5D},  // VK_APPS
  };
  for (const Entry& entry : kTable) {
    if (entry.scan == scan) {
      return entry.vk;
    }
  }
  return std::nullopt;
}

// Gives nothing for a usage without a scan code. The Up arrow, usage 0x52, becomes scan 0x48 with
// the extended flag and virtual key 0x26. For extended keys the callback runs even when the table
// has the answer, since value_or's argument is evaluated first.
std::optional<KeyRecord> key_record(std::uint16_t usage, bool press,
                                    const VirtualKeyOf& virtual_key) {
  const auto scan = sarvin_wire::keys::hid_to_windows_scancode(usage);
  if (!scan) {
    return std::nullopt;
  }
  std::uint32_t flags = kKeyScancode;
  std::uint16_t vk = 0;
  if (scan->extended) {
    flags |= kKeyExtended;
    // Wine's scan-code map ignores the E0 prefix (Mute would come back as D), and these keys
    // have the same virtual key on every layout.
    vk = extended_virtual_key(scan->code)
             .value_or(virtual_key(static_cast<std::uint16_t>(0xE000U | scan->code)));
  } else {
    vk = virtual_key(scan->code);
  }
  if (!press) {
    flags |= kKeyUp;
  }
  return KeyRecord{vk, scan->code, flags};
}

// Each UTF-16 unit is pressed and released before the next, so U+1F600 gives four records: D83D
// down and up, then DE00 down and up. Invalid UTF-8 is replaced beforehand; if the conversion
// still fails, the list is empty.
std::vector<KeyRecord> text_records(std::string_view text) {
  std::vector<KeyRecord> records;
  const auto units = support::utf8::to_utf16(support::utf8::replace_invalid(text));
  if (!units) {
    return records;
  }
  records.reserve(units->size() * 2);
  for (const char16_t unit : *units) {
    records.push_back(KeyRecord{0, unit, kKeyUnicode});
    records.push_back(KeyRecord{0, unit, kKeyUnicode | kKeyUp});
  }
  return records;
}

std::vector<KeyRecord> unicode_key_records(char32_t character, bool press) {
  const std::uint32_t flags = press ? kKeyUnicode : kKeyUnicode | kKeyUp;
  if (character >= 0x10000 && character <= 0x10FFFF) {
    // For U+1F600 the offset is 0xF600: its upper bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00.
    const char32_t offset = character - 0x10000;
    return {KeyRecord{0, static_cast<std::uint16_t>(0xD800 + (offset >> 10)), flags},
            KeyRecord{0, static_cast<std::uint16_t>(0xDC00 + (offset & 0x3FF)), flags}};
  }
  // Lone surrogates and values above 0x10FFFF are no characters and are sent as U+FFFD.
  const bool representable = character < 0x10000 && !(character >= 0xD800 && character <= 0xDFFF);
  return {KeyRecord{0, static_cast<std::uint16_t>(representable ? character : 0xFFFD), flags}};
}

}  // namespace agent_backend_desktop::records
