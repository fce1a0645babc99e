/*
 * Connects the clipboard logic in lc to Win32. SystemClipboard turns each port operation into one
 * or a few system calls, and the functions at the end run that logic on such a port. For changes,
 * WinClipboard starts a detached thread with a message-only window; Windows notifies that window,
 * and its procedure passes the news to the Bridge that thread and object share. The window handle
 * comes back through a promise and then serves as owner when set_text writes.
 */
#include "keltopc_host/win/clipboard.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "keltopc_host/win/error.hpp"
#include "keltopc_host/win/thread_name.hpp"
#include "support/utf8.hpp"
#include "support/win/text.hpp"

namespace keltopc_host::win::clipboard {

namespace {

namespace lc = keltopc_host::logic::clipboard;

constexpr auto kStartWait = std::chrono::seconds(2);
constexpr wchar_t kClassName[] = L"KeltoPCClipboardListener";

// Puts one format on the open clipboard; on success the block belongs to the system.
std::expected<void, std::string> set_clipboard_bytes(UINT format, support::ByteView bytes) {
  // A movable block of size 0 is created discarded and can't be locked, so empty input still gets
  // one byte.
  HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
  if (block == nullptr) {
    return std::unexpected("clipboard: alloc failed: " + last_error_text());
  }
  void* data = ::GlobalLock(block);
  if (data == nullptr) {
    ::GlobalFree(block);
    return std::unexpected(std::string("clipboard: GlobalLock failed"));
  }
  if (!bytes.empty()) {
    std::memcpy(data, bytes.data(), bytes.size());
  }
  (void)::GlobalUnlock(block);
  if (::SetClipboardData(format, block) == nullptr) {
    // The error text is taken before GlobalFree, which could overwrite the last error. The block
    // is freed here because a failed SetClipboardData leaves it with the caller.
    std::string error = "clipboard: set failed: " + last_error_text();
    ::GlobalFree(block);
    return std::unexpected(std::move(error));
  }
  return {};
}

class SystemClipboard final : public lc::ClipboardPort {
 public:
  bool open(Window owner) override { return ::OpenClipboard(reinterpret_cast<HWND>(owner)) != 0; }
  void close() override { (void)::CloseClipboard(); }
  bool empty() override { return ::EmptyClipboard() != 0; }
  std::expected<void, std::string> set_bytes(std::uint32_t format,
                                             support::ByteView bytes) override {
    return set_clipboard_bytes(format, bytes);
  }
  bool has_format(std::uint32_t format) override {
    return ::IsClipboardFormatAvailable(format) != 0;
  }
  // The clipboard must be open on this thread. The handle stays the clipboard's property, so it is
  // unlocked but not freed, and the text is returned as a copy.
  std::optional<std::u16string> text(std::size_t max_units) override {
    HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) {
      return std::nullopt;
    }
    const auto* units = static_cast<const char16_t*>(::GlobalLock(data));
    if (units == nullptr) {
      return std::nullopt;
    }
    // Up to the first 0 unit, and never past the block, whatever the program that wrote it
    // put there.
    const std::size_t capacity = std::min(::GlobalSize(data) / sizeof(char16_t), max_units);
    std::size_t length = 0;
    while (length < capacity && units[length] != u'\0') {
      ++length;
    }
    std::u16string text(units, length);
    (void)::GlobalUnlock(data);
    return text;
  }
  std::uint32_t register_format(std::string_view name) override {
    return ::RegisterClipboardFormatW(support::win::wide(name).c_str());
  }
  std::uint32_t sequence_number() override { return ::GetClipboardSequenceNumber(); }
  std::string last_error() override { return last_error_text(); }
  void pause(std::chrono::milliseconds duration) override {
    ::Sleep(static_cast<DWORD>(duration.count()));
  }
};

// The listener thread's bridge, for its window procedure; empty on every other thread.
thread_local lc::Bridge* listener_state = nullptr;

std::optional<std::uint32_t> exclude_format_id() {
  // Registered once, when the first change is read, and kept for the life of the process.
  static const std::optional<std::uint32_t> id = registered_format(lc::kExcludeFormat);
  return id;
}

LRESULT CALLBACK wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE) {
    // A posted WM_CLOSE would destroy the window and end clipboard sharing without a word.
    return 0;
  }
  if (message != WM_CLIPBOARDUPDATE) {
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  if (listener_state != nullptr) {
    SystemClipboard port;
    (void)listener_state->changed(port, exclude_format_id());
  }
  return 0;
}

// The result of RegisterClassW is ignored: for a second WinClipboard the class already exists, and
// the window can still be created from it. HWND_MESSAGE makes the window invisible and keeps
// broadcasts away from it.
std::optional<HWND> create_message_window() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = wndproc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kClassName;
  (void)::RegisterClassW(&window_class);
  HWND window = ::CreateWindowExW(0, kClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  instance, nullptr);
  if (window == nullptr) {
    return std::nullopt;
  }
  return window;
}

void pump_messages() {
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 for an error, so the comparison with 0 ends the loop
  // on both.
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// Runs the listener thread. The window has to be created here, since its messages go to the thread
// that made it, and listener_state is set first so that the procedure finds the bridge. The shared
// pointers keep the bridge and promise valid even if the WinClipboard is gone.
void listen(std::shared_ptr<lc::Bridge> bridge,
            std::shared_ptr<std::promise<std::optional<Window>>> handover) {
  name_this_thread(L"keltopc-clipboard");
  listener_state = bridge.get();
  const auto window = create_message_window();
  if (!window || !::AddClipboardFormatListener(*window)) {
    handover->set_value(std::nullopt);
    return;
  }
  handover->set_value(reinterpret_cast<Window>(*window));
  pump_messages();
  listener_state = nullptr;
}

}  // namespace

WinClipboard::WinClipboard() : bridge_(std::make_shared<lc::Bridge>()) {
  auto handover = std::make_shared<std::promise<std::optional<Window>>>();
  // Taken before the promise is moved into the thread. If no answer comes within 2 seconds, the
  // constructor returns without a window handle, and a late answer does no harm because the thread
  // co-owns the promise.
  auto reported = handover->get_future();
  try {
    std::thread(listen, bridge_, std::move(handover)).detach();
  } catch (const std::system_error&) {
    return;  // no listener: set_text says so
  }
  if (reported.wait_for(kStartWait) == std::future_status::ready) {
    window_ = reported.get();
  }
}

support::BroadcastReceiver<std::string> WinClipboard::watch() {
  return bridge_->watch();
}

keltopc_host_core::platform::Result<void> WinClipboard::set_text(std::string_view text) {
  SystemClipboard port;
  return bridge_->set_text(port, window_, text);
}

std::expected<std::uint32_t, std::string> write_text(Window owner, std::string_view text,
                                                    std::span<const ExtraFormat> extra) {
  SystemClipboard port;
  return lc::write_text(port, owner, text, extra);
}

std::expected<std::uint32_t, std::string> copy_private_text(Window owner, std::string_view text) {
  SystemClipboard port;
  return lc::copy_private_text(port, owner, text);
}

std::expected<void, std::string> empty(Window owner) {
  SystemClipboard port;
  return lc::empty(port, owner);
}

std::optional<std::uint32_t> sequence_number() {
  SystemClipboard port;
  return lc::sequence_number(port);
}

lc::ClipboardPort& system_port() {
  // Stateless: one shared instance serves every thread.
  static SystemClipboard port;
  return port;
}

// Windows gives the same name the same id in every program of the session, which is how programs
// agree on custom formats. An id of 0 means failure and becomes nullopt.
std::optional<std::uint32_t> registered_format(std::string_view name) {
  SystemClipboard port;
  const std::uint32_t id = port.register_format(name);
  if (id == 0) {
    return std::nullopt;
  }
  return id;
}

}  // namespace keltopc_host::win::clipboard
