// Stand-ins for the small system ports of the executable's Windows modules, for tests of their
// portable logic: each records what it was asked, in order, and answers as a test scripts it.
// Safe for concurrent calls (the input port is driven by an injector thread while the test
// reads); the recorded lists are returned as copies.
#pragma once

#include <chrono>
#include <expected>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keltopc_host/logic/clipboard.hpp"
#include "keltopc_host/logic/input.hpp"
#include "keltopc_host/logic/power.hpp"
#include "keltopc_host/logic/status.hpp"

namespace testing {

// --- Input -----------------------------------------------------------------------------------

// Records every input record and log line. The virtual screen starts as one 1920 x 1080
// display at the origin, the cursor at (0, 0), and every scan code maps to virtual key 0 until
// a test maps it.
class RecordingInputPort final : public keltopc_host::logic::input::InputPort {
 public:
  using Record = keltopc_host::logic::input::Record;

  void set_virtual_screen(keltopc_host::logic::input::VirtualScreen screen);
  // Nothing makes cursor() fail, as GetCursorPos can.
  void set_cursor(std::optional<std::pair<std::int32_t, std::int32_t>> cursor);
  void map_virtual_key(std::uint16_t prefixed_scan, std::uint16_t vk);

  [[nodiscard]] std::vector<Record> records() const;
  [[nodiscard]] std::vector<std::string> log_lines() const;
  // Takes the records so far, leaving none.
  [[nodiscard]] std::vector<Record> take_records();

  void send(const Record& record) override;
  keltopc_host::logic::input::VirtualScreen virtual_screen() override;
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override;
  std::uint16_t virtual_key(std::uint16_t prefixed_scan) override;
  void log(std::string_view line) override;

 private:
  mutable std::mutex mutex_;
  keltopc_host::logic::input::VirtualScreen screen_{0, 0, 1920, 1080};
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_{std::pair{0, 0}};
  std::map<std::uint16_t, std::uint16_t> virtual_keys_;
  std::vector<Record> records_;
  std::vector<std::string> log_;
};

// --- Clipboard -------------------------------------------------------------------------------

// A clipboard in memory: formats and their bytes, an owner while open, and a sequence number
// that counts changes. Opens can be refused, formats made unregistrable and single formats
// made to fail.
class FakeClipboardPort final : public keltopc_host::logic::clipboard::ClipboardPort {
 public:
  using Window = keltopc_host::logic::clipboard::Window;

  // The next `times` opens fail.
  void refuse_opens(int times);
  void refuse_empty(bool refuse);
  void refuse_registration(std::string name);
  // Setting this format fails with `message`.
  void fail_format(std::uint32_t format, std::string message);
  // Puts content as another program would (the clipboard must be closed).
  void put_text_units(std::u16string units_with_terminator);
  void put_format(std::uint32_t format, support::Bytes bytes);

  [[nodiscard]] bool is_open() const;
  [[nodiscard]] std::optional<Window> last_owner() const;
  [[nodiscard]] int open_calls() const;
  [[nodiscard]] std::vector<std::chrono::milliseconds> pauses() const;
  // The formats on the clipboard with their bytes.
  [[nodiscard]] std::map<std::uint32_t, support::Bytes> contents() const;
  // The id that a name was registered under, if it was.
  [[nodiscard]] std::optional<std::uint32_t> format_id(std::string_view name) const;
  // The most units a reader of the text was handed at once.
  [[nodiscard]] std::size_t most_units_read() const;

  bool open(Window owner) override;
  void close() override;
  bool empty() override;
  std::expected<void, std::string> set_bytes(std::uint32_t format,
                                             support::ByteView bytes) override;
  bool has_format(std::uint32_t format) override;
  std::optional<std::u16string> text(std::size_t max_units) override;
  std::uint32_t register_format(std::string_view name) override;
  std::uint32_t sequence_number() override;
  std::string last_error() override;
  void pause(std::chrono::milliseconds duration) override;

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  std::optional<Window> owner_;
  int refused_opens_ = 0;
  int open_calls_ = 0;
  bool refuse_empty_ = false;
  std::set<std::string, std::less<>> unregistrable_;
  std::map<std::string, std::uint32_t, std::less<>> registered_;
  std::uint32_t next_format_ = 0xC000;
  std::map<std::uint32_t, std::string> failing_formats_;
  std::map<std::uint32_t, support::Bytes> contents_;
  std::uint32_t sequence_ = 1;
  std::vector<std::chrono::milliseconds> pauses_;
  std::size_t most_units_read_ = 0;
};

// --- Power -----------------------------------------------------------------------------------

// Power requests as numbered handles; every call is recorded as one line ("create 1",
// "set 1 system", "clear 1 display", "close 1", "create failed"). Steps can be made to fail.
class FakePowerPort final : public keltopc_host::logic::power::PowerPort {
 public:
  using Handle = keltopc_host::logic::power::PowerPort::Handle;
  using Type = keltopc_host::logic::power::RequestType;

  void fail_create(std::optional<std::string> error);
  void fail_set(Type type, std::optional<std::string> error);

  [[nodiscard]] std::vector<std::string> calls() const;
  [[nodiscard]] std::vector<std::string> log_lines() const;
  // Handles created and not yet closed.
  [[nodiscard]] std::set<Handle> open_handles() const;
  [[nodiscard]] std::u16string last_reason() const;

  std::expected<Handle, std::string> create(std::u16string_view reason) override;
  std::expected<void, std::string> set(Handle handle, Type type) override;
  void clear(Handle handle, Type type) override;
  void close(Handle handle) override;
  void log(std::string_view line) override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> create_error_;
  std::map<Type, std::string> set_errors_;
  Handle next_ = 1;
  std::set<Handle> open_;
  std::vector<std::string> calls_;
  std::vector<std::string> log_;
  std::u16string last_reason_;
};

// --- Tray ------------------------------------------------------------------------------------

// Records every call as one line ("text status Starting…", "enabled copy-link 1",
// "checked pause-agent 0", "clear devices", "device [revoke:ab…] Revoke Pixel enabled",
// "tooltip Kelto PC: …", "icon attention") and keeps the submenu's rows.
class RecordingTrayPort final : public keltopc_host::logic::status::TrayPort {
 public:
  using Item = keltopc_host::logic::status::TrayItem;

  // Takes the calls so far, leaving none.
  [[nodiscard]] std::vector<std::string> take_calls();
  [[nodiscard]] std::size_t call_count() const;
  // The submenu's rows now, each "<id> <text>".
  [[nodiscard]] std::vector<std::string> devices() const;

  void set_text(Item item, std::string_view text) override;
  void set_enabled(Item item, bool enabled) override;
  void set_checked(Item item, bool checked) override;
  void clear_devices() override;
  void append_device(std::string_view id, std::string_view text, bool enabled) override;
  void set_tooltip(std::string_view text) override;
  void set_icon(bool attention) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::size_t count_ = 0;
  std::vector<std::string> devices_;
};

}  // namespace testing
