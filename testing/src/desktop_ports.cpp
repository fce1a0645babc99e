/*
 * Keeps input, clipboard, power and tray state in memory, so that logic written against those
 * ports runs without touching the desktop. A test prepares answers and failures through the
 * setters, the code under test calls the port methods, and the test then reads back what was
 * recorded. Methods that touch an object's state hold its mutex for their whole access, and
 * readers return copies, so a test may look while another thread is calling. Power and tray calls
 * are kept as text lines in the order they arrived.
 */
#include "testing/desktop_ports.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace testing {

// --- Input -----------------------------------------------------------------------------------

void RecordingInputPort::set_virtual_screen(keltopc_host::logic::input::VirtualScreen screen) {
  std::lock_guard lock(mutex_);
  screen_ = screen;
}

void RecordingInputPort::set_cursor(std::optional<std::pair<std::int32_t, std::int32_t>> cursor) {
  std::lock_guard lock(mutex_);
  cursor_ = cursor;
}

void RecordingInputPort::map_virtual_key(std::uint16_t prefixed_scan, std::uint16_t vk) {
  std::lock_guard lock(mutex_);
  virtual_keys_[prefixed_scan] = vk;
}

std::vector<RecordingInputPort::Record> RecordingInputPort::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> RecordingInputPort::log_lines() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Copies out and empties under one lock, so a record sent meanwhile lands in this batch or the
// next, never in both or neither.
std::vector<RecordingInputPort::Record> RecordingInputPort::take_records() {
  std::lock_guard lock(mutex_);
  return std::exchange(records_, {});
}

void RecordingInputPort::send(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

keltopc_host::logic::input::VirtualScreen RecordingInputPort::virtual_screen() {
  std::lock_guard lock(mutex_);
  return screen_;
}

std::optional<std::pair<std::int32_t, std::int32_t>> RecordingInputPort::cursor() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

std::uint16_t RecordingInputPort::virtual_key(std::uint16_t prefixed_scan) {
  std::lock_guard lock(mutex_);
  const auto it = virtual_keys_.find(prefixed_scan);
  // Zero stands for a scan code that the test has not mapped.
  return it == virtual_keys_.end() ? 0 : it->second;
}

void RecordingInputPort::log(std::string_view line) {
  std::lock_guard lock(mutex_);
  log_.emplace_back(line);
}

// --- Clipboard -------------------------------------------------------------------------------

void FakeClipboardPort::refuse_opens(int times) {
  std::lock_guard lock(mutex_);
  // A countdown, not a switch: after refuse_opens(2) the next two open() calls fail and the third
  // goes through, provided the clipboard is not open already.
  refused_opens_ = times;
}

void FakeClipboardPort::refuse_empty(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_empty_ = refuse;
}

void FakeClipboardPort::refuse_registration(std::string name) {
  std::lock_guard lock(mutex_);
  unregistrable_.insert(std::move(name));
}

void FakeClipboardPort::fail_format(std::uint32_t format, std::string message) {
  std::lock_guard lock(mutex_);
  failing_formats_[format] = std::move(message);
}

// Replaces the whole contents without needing the clipboard open, as if another program had copied
// text. No terminator is added: the caller's units are stored as given, so a test can also leave
// it out.
void FakeClipboardPort::put_text_units(std::u16string units_with_terminator) {
  support::Bytes bytes;
  for (const char16_t unit : units_with_terminator) {
    // Low byte first, the order text() reads back: the unit 0x20AC is stored as AC 20.
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  std::lock_guard lock(mutex_);
  contents_.clear();
  contents_[keltopc_host::logic::clipboard::kUnicodeText] = std::move(bytes);
  ++sequence_;
}

void FakeClipboardPort::put_format(std::uint32_t format, support::Bytes bytes) {
  std::lock_guard lock(mutex_);
  // Adds to the other formats or replaces the same one; unlike put_text_units() it does not clear
  // the rest.
  contents_[format] = std::move(bytes);
  ++sequence_;
}

bool FakeClipboardPort::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::optional<FakeClipboardPort::Window> FakeClipboardPort::last_owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

int FakeClipboardPort::open_calls() const {
  std::lock_guard lock(mutex_);
  return open_calls_;
}

std::vector<std::chrono::milliseconds> FakeClipboardPort::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

std::map<std::uint32_t, support::Bytes> FakeClipboardPort::contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

// Looks a name up without registering it, so a test can check that the code under test did so.
std::optional<std::uint32_t> FakeClipboardPort::format_id(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = registered_.find(name);
  if (it == registered_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::size_t FakeClipboardPort::most_units_read() const {
  std::lock_guard lock(mutex_);
  return most_units_read_;
}

bool FakeClipboardPort::open(Window owner) {
  std::lock_guard lock(mutex_);
  // Counted before any refusal, so open_calls() includes failed attempts.
  ++open_calls_;
  if (refused_opens_ > 0) {
    --refused_opens_;
    return false;
  }
  // A second open fails until close(), even for the same owner, and leaves the recorded owner as
  // it was.
  if (open_) {
    return false;
  }
  open_ = true;
  owner_ = owner;
  return true;
}

void FakeClipboardPort::close() {
  std::lock_guard lock(mutex_);
  // The owner is kept, so last_owner() still answers after the clipboard is closed.
  open_ = false;
}

bool FakeClipboardPort::empty() {
  std::lock_guard lock(mutex_);
  if (!open_ || refuse_empty_) {
    return false;
  }
  contents_.clear();
  ++sequence_;
  return true;
}

std::expected<void, std::string> FakeClipboardPort::set_bytes(std::uint32_t format,
                                                              support::ByteView bytes) {
  std::lock_guard lock(mutex_);
  // Looked up before the open check, so a prepared message is returned even when the clipboard is
  // closed. It stays in force for later calls.
  if (const auto it = failing_formats_.find(format); it != failing_formats_.end()) {
    return std::unexpected(it->second);
  }
  if (!open_) {
    return std::unexpected(std::string("clipboard: set failed: not open"));
  }
  contents_[format] = support::Bytes(bytes.begin(), bytes.end());
  // Moves once per format: emptying the clipboard and then setting two formats raises the number
  // by 3.
  ++sequence_;
  return {};
}

bool FakeClipboardPort::has_format(std::uint32_t format) {
  std::lock_guard lock(mutex_);
  // A closed clipboard reports no format, even when the contents hold it.
  return open_ && contents_.contains(format);
}

std::optional<std::u16string> FakeClipboardPort::text(std::size_t max_units) {
  std::lock_guard lock(mutex_);
  const auto it = contents_.find(keltopc_host::logic::clipboard::kUnicodeText);
  if (!open_ || it == contents_.end()) {
    return std::nullopt;
  }
  std::u16string units;
  // Reads whole pairs only, so an odd last byte is dropped. For the bytes 41 00 42 00 00 00, a
  // limit of 10 gives "AB", stopped by the zero unit, and a limit of 1 gives "A".
  for (std::size_t i = 0; i + 1 < it->second.size() && units.size() < max_units; i += 2) {
    const auto unit = static_cast<char16_t>(it->second[i] | (it->second[i + 1] << 8));
    if (unit == 0) {
      break;
    }
    units.push_back(unit);
  }
  // Keeps the largest count over all reads, without the terminator, so a test can check that the
  // caller's limit held.
  most_units_read_ = std::max(most_units_read_, units.size());
  return units;
}

std::uint32_t FakeClipboardPort::register_format(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Tested first, so a name refused after it was registered also gives 0.
  if (unregistrable_.contains(name)) {
    return 0;
  }
  // The same name gets the same number each time; only a new name uses up the next one.
  if (const auto it = registered_.find(name); it != registered_.end()) {
    return it->second;
  }
  const std::uint32_t id = next_format_++;
  registered_.emplace(std::string(name), id);
  return id;
}

std::uint32_t FakeClipboardPort::sequence_number() {
  std::lock_guard lock(mutex_);
  return sequence_;
}

// The text is the same whichever call failed, and no state is read, so no lock is taken.
std::string FakeClipboardPort::last_error() {
  return "Access is denied. (0x80070005)";
}

// Only notes the duration and returns at once, so retry loops run at full speed and a test checks
// the waits through pauses().
void FakeClipboardPort::pause(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  pauses_.push_back(duration);
}

// --- Power -----------------------------------------------------------------------------------

namespace {

std::string_view name_of(FakePowerPort::Type type) {
  return type == FakePowerPort::Type::System ? "system" : "display";
}

}  // namespace

void FakePowerPort::fail_create(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  create_error_ = std::move(error);
}

void FakePowerPort::fail_set(Type type, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // Each type has its own prepared error, which stays until nullopt removes it; failing one type
  // leaves the other working.
  if (error) {
    set_errors_[type] = std::move(*error);
  } else {
    set_errors_.erase(type);
  }
}

std::vector<std::string> FakePowerPort::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakePowerPort::log_lines() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::set<FakePowerPort::Handle> FakePowerPort::open_handles() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::u16string FakePowerPort::last_reason() const {
  std::lock_guard lock(mutex_);
  return last_reason_;
}

std::expected<FakePowerPort::Handle, std::string> FakePowerPort::create(
    std::u16string_view reason) {
  std::lock_guard lock(mutex_);
  // Stored before the failure check, so last_reason() also shows the reason of an attempt that
  // failed.
  last_reason_ = std::u16string(reason);
  if (create_error_) {
    calls_.push_back("create failed");
    return std::unexpected(*create_error_);
  }
  // A number is taken only on success and never reused, so lines about different handles cannot be
  // confused.
  const Handle handle = next_++;
  open_.insert(handle);
  calls_.push_back(fmt::format("create {}", handle));
  return handle;
}

std::expected<void, std::string> FakePowerPort::set(Handle handle, Type type) {
  std::lock_guard lock(mutex_);
  // Recorded before the outcome is known: a set that fails leaves the same line as one that
  // succeeds, while a failed create has a line of its own.
  calls_.push_back(fmt::format("set {} {}", handle, name_of(type)));
  if (const auto it = set_errors_.find(type); it != set_errors_.end()) {
    return std::unexpected(it->second);
  }
  return {};
}

void FakePowerPort::clear(Handle handle, Type type) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("clear {} {}", handle, name_of(type)));
}

void FakePowerPort::close(Handle handle) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("close {}", handle));
  // Erasing an unknown handle does nothing, but the line is still recorded, so a double close
  // shows in calls(). Handles left in the set were never closed.
  open_.erase(handle);
}

void FakePowerPort::log(std::string_view line) {
  std::lock_guard lock(mutex_);
  log_.emplace_back(line);
}

}  // namespace testing

// --- Tray ------------------------------------------------------------------------------------

namespace testing {

namespace {

std::string_view item_name(RecordingTrayPort::Item item) {
  switch (item) {
    case RecordingTrayPort::Item::Status:
      return "status";
    case RecordingTrayPort::Item::CopyLink:
      return "copy-link";
    case RecordingTrayPort::Item::PauseAgent:
      return "pause-agent";
    case RecordingTrayPort::Item::LaunchLogin:
      return "launch-login";
  }
  // Reached only by a value outside the enumeration. With no default case, compilers can warn when
  // a new item lacks a name.
  return "?";
}

}  // namespace

// Empties only the lines. The count from call_count() keeps running across takes, and the device
// list stays.
std::vector<std::string> RecordingTrayPort::take_calls() {
  std::lock_guard lock(mutex_);
  return std::exchange(calls_, {});
}

std::size_t RecordingTrayPort::call_count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<std::string> RecordingTrayPort::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

void RecordingTrayPort::set_text(Item item, std::string_view text) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("text {} {}", item_name(item), text));
  ++count_;
}

void RecordingTrayPort::set_enabled(Item item, bool enabled) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("enabled {} {}", item_name(item), enabled ? 1 : 0));
  ++count_;
}

void RecordingTrayPort::set_checked(Item item, bool checked) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("checked {} {}", item_name(item), checked ? 1 : 0));
  ++count_;
}

void RecordingTrayPort::clear_devices() {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("clear devices");
  ++count_;
  // Together with append_device() this keeps `devices_` equal to what the menu would show now,
  // while `calls_` holds the history.
  devices_.clear();
}

void RecordingTrayPort::append_device(std::string_view id, std::string_view text, bool enabled) {
  std::lock_guard lock(mutex_);
  // The call line carries the enabled state, the device list does not: id 7 with text Phone gives
  // "device [7] Phone enabled" here and "7 Phone" there.
  calls_.push_back(fmt::format("device [{}] {} {}", id, text, enabled ? "enabled" : "disabled"));
  ++count_;
  devices_.push_back(fmt::format("{} {}", id, text));
}

void RecordingTrayPort::set_tooltip(std::string_view text) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("tooltip {}", text));
  ++count_;
}

void RecordingTrayPort::set_icon(bool attention) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("icon {}", attention ? "attention" : "normal"));
  ++count_;
}

}  // namespace testing
