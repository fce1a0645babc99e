/*
 * Implements the screen and input interfaces with Win32 calls. WinScreen lists monitors and copies
 * their pixels through copy_screen(); WinRecordPort passes records to SendInput and answers layout
 * questions for RecordConnection. system_desktop() puts both together, with a new connection and
 * port for each opening of the input. Failures become text through last_error_text(), which has to
 * run before another system call replaces the thread's last error.
 */
#include "agent_backend_desktop/win/system.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "agent_backend_desktop/connection.hpp"
#include "support/win/system_text.hpp"

namespace agent_backend_desktop::win {

namespace {

// GetLastError's code as the HRESULT that wraps it.
std::uint32_t hresult_of(DWORD code) {
  // Access denied, code 5, becomes 0x80070005; 0 stays 0.
  return code == 0 ? 0 : (code & 0xFFFFU) | 0x80070000U;
}

class WinScreen final : public Screen {
 public:
  std::expected<std::vector<Monitor>, std::string> monitors() override {
    std::vector<Monitor> found;
    // The lambda captures nothing, as only then does it convert to the plain callback pointer; the
    // list travels through the LPARAM instead.
    const auto add = [](HMONITOR handle, HDC, LPRECT, LPARAM list) -> BOOL {
      MONITORINFO info{};
      // GetMonitorInfoW refuses a structure whose size is not filled in.
      info.cbSize = sizeof(info);
      Monitor monitor{reinterpret_cast<std::uintptr_t>(handle), std::nullopt};
      // A monitor whose details cannot be read is still listed, with its flags left empty.
      if (::GetMonitorInfoW(handle, &info)) {
        monitor.flags = info.dwFlags;
      }
      reinterpret_cast<std::vector<Monitor>*>(list)->push_back(monitor);
      return TRUE;
    };
    if (!::EnumDisplayMonitors(nullptr, nullptr, add, reinterpret_cast<LPARAM>(&found))) {
      return std::unexpected(fmt::format("EnumDisplayMonitors failed: {}", last_error_text()));
    }
    return found;
  }

  std::expected<Picture, std::string> capture(const Monitor& monitor) override {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    // The rectangle is read at each capture, so a change of resolution or position is followed.
    if (!::GetMonitorInfoW(reinterpret_cast<HMONITOR>(monitor.handle), &info)) {
      return std::unexpected(fmt::format("GetMonitorInfoW failed: {}", last_error_text()));
    }
    const RECT& r = info.rcMonitor;
    // From -1920 to 0 gives 1920; an empty or reversed range gives 0, refused below.
    const auto side = [](LONG from, LONG to) {
      return to > from ? static_cast<std::uint32_t>(to - from) : 0U;
    };
    const records::Rect rect{r.left, r.top, side(r.left, r.right), side(r.top, r.bottom)};
    if (rect.width == 0 || rect.height == 0) {
      return std::unexpected(std::string("the monitor has no pixels"));
    }
    return copy_screen(rect);
  }

  std::pair<std::int32_t, std::int32_t> size() override {
    // The primary monitor alone, unlike virtual_screen(), which spans all of them.
    return {::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  }
};

// Holds no state, so virtual_key() can create one just for a single lookup.
class WinRecordPort final : public RecordPort {
 public:
  bool send(const records::Record& record) override { return send_record(record); }
  std::string last_error() override { return last_error_text(); }
  // Without the qualifier the name would find this member again and recurse without end.
  records::VirtualScreen virtual_screen() override { return win::virtual_screen(); }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override {
    return cursor_position();
  }
  std::uint32_t foreground_thread() override {
    // No foreground window gives thread 0.
    return ::GetWindowThreadProcessId(::GetForegroundWindow(), nullptr);
  }
  Layout thread_layout(std::uint32_t thread) override {
    // For thread 0 the system answers with the calling thread's layout.
    return reinterpret_cast<Layout>(::GetKeyboardLayout(thread));
  }
  std::int16_t key_scan(char16_t character, Layout layout) override {
    return ::VkKeyScanExW(static_cast<WCHAR>(character), reinterpret_cast<HKL>(layout));
  }
  std::uint32_t map_virtual_key(std::uint32_t code, KeyMapping mapping, Layout layout) override {
    return ::MapVirtualKeyExW(code, static_cast<UINT>(mapping), reinterpret_cast<HKL>(layout));
  }
};

// map_virtual_key() casts the enumerator straight to the system's constant, so the values have to
// agree. The EX variant tells left and right modifiers apart.
static_assert(static_cast<UINT>(KeyMapping::VirtualKeyToScan) == MAPVK_VK_TO_VSC);
static_assert(static_cast<UINT>(KeyMapping::ScanToVirtualKey) == MAPVK_VSC_TO_VK_EX);

}  // namespace

std::string last_error_text() {
  // Read before anything else here, since the message lookup may make system calls that change it.
  const std::uint32_t code = hresult_of(::GetLastError());
  const auto message = support::win::system_message(code);
  if (!message || message->empty()) {
    return fmt::format("0x{:08X}", code);
  }
  return fmt::format("{} (0x{:08X})", *message, code);
}

// Sends a single record, so SendInput's count of inserted events is either 1 or a failure.
bool send_record(const records::Record& record) {
  INPUT input{};
  if (const auto* key = std::get_if<records::KeyRecord>(&record)) {
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key->vk;
    input.ki.wScan = key->scan;
    input.ki.dwFlags = key->flags;
  } else {
    const auto& mouse = std::get<records::MouseRecord>(record);
    input.type = INPUT_MOUSE;
    input.mi.dx = mouse.dx;
    input.mi.dy = mouse.dy;
    // A negative wheel delta keeps its bit pattern: -120 becomes 0xFFFFFF88, which the system
    // reads as signed again.
    input.mi.mouseData = static_cast<DWORD>(mouse.data);
    input.mi.dwFlags = mouse.flags;
  }
  return ::SendInput(1, &input, sizeof(INPUT)) == 1;
}

records::VirtualScreen virtual_screen() {
  // The origin is negative when a monitor lies left of or above the primary one.
  return {::GetSystemMetrics(SM_XVIRTUALSCREEN), ::GetSystemMetrics(SM_YVIRTUALSCREEN),
          ::GetSystemMetrics(SM_CXVIRTUALSCREEN), ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() {
  POINT point{};
  if (!::GetCursorPos(&point)) {
    return std::nullopt;
  }
  return std::pair<std::int32_t, std::int32_t>{point.x, point.y};
}

// Expects the E0 prefix in the high byte, such as 0xE048 for the Up arrow, and uses the foreground
// window's layout.
std::uint16_t virtual_key(std::uint16_t prefixed_scan) {
  WinRecordPort port;
  return static_cast<std::uint16_t>(
      port.map_virtual_key(prefixed_scan, KeyMapping::ScanToVirtualKey, input_layout(port)));
}

// Copies a rectangle given in virtual desktop coordinates into a BGRA picture, top row first. Each
// way out gives back the handles acquired so far.
std::expected<Picture, std::string> copy_screen(const records::Rect& rect) {
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) {
    return std::unexpected(std::string("GetDC(None) returned an invalid DC"));
  }
  HDC memory = ::CreateCompatibleDC(screen);
  if (memory == nullptr) {
    ::ReleaseDC(nullptr, screen);
    return std::unexpected(std::string("CreateCompatibleDC failed"));
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(rect.width);
  info.bmiHeader.biHeight = -static_cast<LONG>(rect.height);  // rows top-down
  info.bmiHeader.biPlanes = 1;
  // At 32 bits a pixel the rows need no padding, so the data is exactly width * 4 * height bytes,
  // the size encode_screenshot() insists on.
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP section = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (section == nullptr) {
    // Taken before the clean-up calls, which could replace the last error.
    const std::string error = last_error_text();
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    return std::unexpected(fmt::format("CreateDIBSection failed: {}", error));
  }
  // The former bitmap is kept to be put back, because a bitmap cannot be deleted while it is
  // selected into a DC.
  HGDIOBJ old = ::SelectObject(memory, section);
  // CAPTUREBLT brings layered windows into the copy as well.
  const BOOL copied = ::BitBlt(memory, 0, 0, static_cast<int>(rect.width),
                               static_cast<int>(rect.height), screen, rect.x, rect.y,
                               SRCCOPY | CAPTUREBLT);
  std::expected<Picture, std::string> result;
  if (!copied) {
    result = std::unexpected(fmt::format("BitBlt failed: {}", last_error_text()));
  } else if (bits == nullptr) {
    result = std::unexpected(std::string("BitBlt failed: None"));
  } else {
    Picture picture;
    picture.width = rect.width;
    picture.height = rect.height;
    const auto* begin = static_cast<const std::uint8_t*>(bits);
    // The section owns these bytes, so they are copied before it is deleted below. A 1920 x 1080
    // monitor takes 8294400 bytes.
    picture.bgra.assign(begin, begin + std::size_t{rect.width} * 4 * rect.height);
    result = std::move(picture);
  }
  ::SelectObject(memory, old);
  ::DeleteObject(section);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  return result;
}

}  // namespace agent_backend_desktop::win

namespace agent_backend_desktop {

std::expected<Desktop, std::string> system_desktop() {
  Desktop desktop;
  desktop.screen = std::make_shared<win::WinScreen>();
  // Each call gives a connection with its own port and its own lists of held keys and buttons; the
  // screen is shared.
  desktop.open_input = []() -> std::expected<std::unique_ptr<InputConnection>, std::string> {
    return std::make_unique<RecordConnection>(std::make_unique<win::WinRecordPort>());
  };
  return desktop;
}

}  // namespace agent_backend_desktop
