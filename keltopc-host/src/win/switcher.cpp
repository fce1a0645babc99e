#include "keltopc_host/win/switcher.hpp"

#include <windows.h>
#include <dwmapi.h>
#include <objbase.h>
#include <propsys.h>
#include <propvarutil.h>
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
#include <span>

#include "support/blocking.hpp"

namespace keltopc_host::win::switcher {

namespace {

namespace wf = keltopc_host::logic::windows_filter;
using keltopc_host_core::platform::Result;

// Spelled out here: GCC ignores the uuid attributes that would give the headers' own.
constexpr IID kIidPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
constexpr PROPERTYKEY kAppUserModelId = {
    {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};

constexpr int kClassNameUnits = 256;
constexpr DWORD kImagePathUnits = 1024;
constexpr UINT kIconWait = 500;  // ms for a window to hand over its icon
constexpr UINT kRenderFullContent = 2;  // PW_RENDERFULLCONTENT

HWND hwnd(Window window) { return reinterpret_cast<HWND>(window); }

std::u16string units(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

BOOL CALLBACK enum_proc(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<Window>*>(list)->push_back(reinterpret_cast<Window>(window));
  return TRUE;
}

// A memory device context compatible with the screen, and the screen's own, released together.
class MemoryDc {
 public:
  MemoryDc() : screen_(::GetDC(nullptr)), dc_(screen_ != nullptr ? ::CreateCompatibleDC(screen_) : nullptr) {}
  ~MemoryDc() {
    if (dc_ != nullptr) {
      ::DeleteDC(dc_);
    }
    if (screen_ != nullptr) {
      ::ReleaseDC(nullptr, screen_);
    }
  }
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;

  [[nodiscard]] HDC screen() const { return screen_; }
  [[nodiscard]] HDC get() const { return dc_; }

 private:
  HDC screen_;
  HDC dc_;
};

// The bitmap's rows as a top-down 32-bit picture; the number of rows read. The bitmap must not
// be selected into a device context.
int read_top_down(HDC dc, HBITMAP bitmap, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return ::GetDIBits(dc, bitmap, 0, height, out.data(), &info, DIB_RGB_COLORS);
}

class SystemDesktop final : public wf::DesktopPort {
 public:
  std::vector<Window> top_level_windows() override {
    std::vector<Window> windows;
    (void)::EnumWindows(enum_proc, reinterpret_cast<LPARAM>(&windows));
    return windows;
  }

  Window foreground() override { return reinterpret_cast<Window>(::GetForegroundWindow()); }
  bool is_visible(Window window) override { return ::IsWindowVisible(hwnd(window)) != 0; }

  bool is_cloaked(Window window) override {
    DWORD cloaked = 0;
    return SUCCEEDED(::DwmGetWindowAttribute(hwnd(window), DWMWA_CLOAKED, &cloaked,
                                             sizeof(cloaked))) &&
           cloaked != 0;
  }

  std::uint32_t extended_style(Window window) override {
    return static_cast<std::uint32_t>(::GetWindowLongW(hwnd(window), GWL_EXSTYLE));
  }

  Window root(Window window) override {
    return reinterpret_cast<Window>(::GetAncestor(hwnd(window), GA_ROOT));
  }
  Window owner(Window window) override {
    return reinterpret_cast<Window>(::GetWindow(hwnd(window), GW_OWNER));
  }
  Window last_active_popup(Window window) override {
    return reinterpret_cast<Window>(::GetLastActivePopup(hwnd(window)));
  }

  int title_length(Window window) override { return ::GetWindowTextLengthW(hwnd(window)); }

  std::u16string title(Window window) override {
    const int length = ::GetWindowTextLengthW(hwnd(window));
    if (length <= 0) {
      return {};
    }
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = ::GetWindowTextW(hwnd(window), text.data(), length + 1);
    return units(text.data(), copied > 0 ? static_cast<std::size_t>(copied) : 0);
  }

  std::u16string class_name(Window window) override {
    wchar_t name[kClassNameUnits + 1] = {};
    const int length = ::GetClassNameW(hwnd(window), name, kClassNameUnits + 1);
    return units(name, length > 0 ? static_cast<std::size_t>(length) : 0);
  }

  std::optional<std::u16string> app_user_model_id(Window window) override {
    IPropertyStore* store = nullptr;
    if (FAILED(::SHGetPropertyStoreForWindow(hwnd(window), kIidPropertyStore,
                                             reinterpret_cast<void**>(&store))) ||
        store == nullptr) {
      return std::nullopt;
    }
    std::optional<std::u16string> id;
    PROPVARIANT value;
    ::PropVariantInit(&value);
    if (SUCCEEDED(store->GetValue(kAppUserModelId, &value))) {
      wchar_t* text = nullptr;
      if (SUCCEEDED(::PropVariantToStringAlloc(value, &text)) && text != nullptr) {
        id = units(text, std::wcslen(text));
        ::CoTaskMemFree(text);
      }
      (void)::PropVariantClear(&value);
    }
    store->Release();
    return id;
  }

  std::uint32_t process_id(Window window) override {
    DWORD pid = 0;
    (void)::GetWindowThreadProcessId(hwnd(window), &pid);
    return pid;
  }

  std::optional<std::u16string> process_image(std::uint32_t pid) override {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
      return std::nullopt;
    }
    std::wstring path(kImagePathUnits, L'\0');
    DWORD length = kImagePathUnits;
    const bool read = ::QueryFullProcessImageNameW(process, 0, path.data(), &length) != 0;
    ::CloseHandle(process);
    if (!read) {
      return std::nullopt;
    }
    return units(path.data(), length);
  }

  bool is_minimized(Window window) override { return ::IsIconic(hwnd(window)) != 0; }

  std::optional<std::u16string> monitor_name(Window window) override {
    HMONITOR monitor = ::MonitorFromWindow(hwnd(window), MONITOR_DEFAULTTONEAREST);
    MONITORINFOEXW info{};
    info.cbSize = sizeof(info);
    if (monitor == nullptr || !::GetMonitorInfoW(monitor, &info)) {
      return std::nullopt;
    }
    return units(info.szDevice, ::wcsnlen(info.szDevice, CCHDEVICENAME));
  }

  std::optional<wf::Picture> print_window(Window window) override {
    // Drawing is a message to the window's thread: one that does not answer is not asked.
    if (::IsHungAppWindow(hwnd(window))) {
      return std::nullopt;
    }
    RECT rect{};
    if (!::GetWindowRect(hwnd(window), &rect)) {
      return std::nullopt;
    }
    const auto side = [](LONG length) { return length < 2 ? 1U : static_cast<std::uint32_t>(length); };
    const std::uint32_t width = side(rect.right - rect.left);
    const std::uint32_t height = side(rect.bottom - rect.top);
    MemoryDc dc;
    if (dc.get() == nullptr) {
      return std::nullopt;
    }
    HBITMAP bitmap = ::CreateCompatibleBitmap(dc.screen(), static_cast<int>(width),
                                              static_cast<int>(height));
    if (bitmap == nullptr) {
      return std::nullopt;
    }
    HGDIOBJ previous = ::SelectObject(dc.get(), bitmap);
    const bool printed = ::PrintWindow(hwnd(window), dc.get(), kRenderFullContent) != 0;
    ::SelectObject(dc.get(), previous);
    std::optional<wf::Picture> picture;
    if (printed) {
      wf::Picture read{support::Bytes(static_cast<std::size_t>(width) * height * 4), width, height};
      if (read_top_down(dc.get(), bitmap, width, height, read.bgra) != 0) {
        picture = std::move(read);
      }
    }
    ::DeleteObject(bitmap);
    return picture;
  }

  wf::Icon window_icon(Window window) override {
    DWORD_PTR icon = 0;
    if (::SendMessageTimeoutW(hwnd(window), WM_GETICON, ICON_BIG, 0, SMTO_ABORTIFHUNG, kIconWait,
                              &icon) == 0) {
      icon = 0;
    }
    if (icon == 0) {
      icon = static_cast<DWORD_PTR>(::GetClassLongPtrW(hwnd(window), GCLP_HICON));
    }
    return static_cast<wf::Icon>(icon);
  }

  wf::Icon file_icon(std::u16string_view path) override {
    const std::wstring file(path.begin(), path.end());
    SHFILEINFOW info{};
    if (::SHGetFileInfoW(file.c_str(), 0, &info, sizeof(info), SHGFI_ICON) != 0 &&
        info.hIcon != nullptr) {
      return reinterpret_cast<wf::Icon>(info.hIcon);
    }
    HICON large = nullptr;
    if (::ExtractIconExW(file.c_str(), 0, &large, nullptr, 1) > 0 && large != nullptr) {
      return reinterpret_cast<wf::Icon>(large);
    }
    return 0;
  }

  void destroy_icon(wf::Icon icon) override { (void)::DestroyIcon(reinterpret_cast<HICON>(icon)); }

  std::optional<wf::IconBitmaps> icon_bitmaps(wf::Icon icon) override {
    ICONINFO info{};
    if (!::GetIconInfo(reinterpret_cast<HICON>(icon), &info)) {
      return std::nullopt;
    }
    return wf::IconBitmaps{reinterpret_cast<wf::Bitmap>(info.hbmColor),
                           reinterpret_cast<wf::Bitmap>(info.hbmMask)};
  }

  std::optional<std::pair<std::uint32_t, std::uint32_t>> bitmap_size(wf::Bitmap bitmap) override {
    BITMAP description{};
    if (::GetObjectW(reinterpret_cast<HBITMAP>(bitmap), sizeof(description), &description) == 0) {
      return std::nullopt;
    }
    return std::pair{static_cast<std::uint32_t>(std::abs(description.bmWidth)),
                     static_cast<std::uint32_t>(std::abs(description.bmHeight))};
  }

  int read_bitmap(wf::Bitmap bitmap, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out) override {
    MemoryDc dc;
    if (dc.get() == nullptr) {
      return 0;
    }
    return read_top_down(dc.get(), reinterpret_cast<HBITMAP>(bitmap), width, height, out);
  }

  void delete_bitmap(wf::Bitmap bitmap) override {
    (void)::DeleteObject(reinterpret_cast<HBITMAP>(bitmap));
  }
};

// Runs `work` on the blocking pool with COM ready there. Lambdas are named before they are
// awaited: GCC 12 can destroy a capturing temporary inside a co_await expression twice.
template <typename F>
auto on_pool(F work) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  auto with_com = [work = std::move(work)] {
    ensure_com_initialized();
    return work();
  };
  co_return co_await support::run_blocking(std::move(with_com));
}

}  // namespace

wf::DesktopPort& system_desktop() {
  static SystemDesktop desktop;
  return desktop;
}

void ensure_com_initialized() {
  thread_local bool initialized = false;
  if (!initialized) {
    (void)::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    initialized = true;
  }
}

boost::asio::awaitable<Result<std::vector<keltopc_host_core::platform::AppInfo>>> WinApps::apps() {
  auto work = [] { return Result<std::vector<wf::AppInfo>>(wf::apps(system_desktop())); };
  co_return co_await on_pool(std::move(work));
}

boost::asio::awaitable<Result<std::vector<keltopc_host_core::platform::WindowInfo>>>
WinApps::windows(std::string app_id) {
  auto work = [app_id = std::move(app_id)] {
    return Result<std::vector<wf::WindowInfo>>(wf::windows(system_desktop(), app_id));
  };
  co_return co_await on_pool(std::move(work));
}

boost::asio::awaitable<Result<support::Bytes>> WinApps::thumbnail(sarvin_wire::ThumbnailKind kind,
                                                                  std::string id,
                                                                  std::size_t max_bytes) {
  auto work = [kind, id = std::move(id), max_bytes] {
    return wf::thumbnail(system_desktop(), kind, id, max_bytes);
  };
  co_return co_await on_pool(std::move(work));
}

std::vector<Window> windows_for_app(std::string_view app_id) {
  ensure_com_initialized();
  return wf::windows_for_app(system_desktop(), app_id);
}

std::string resolve_app_id(Window window, std::uint32_t pid) {
  ensure_com_initialized();
  return wf::resolve_app_id(system_desktop(), window, pid);
}

wf::WindowAttrs window_attrs(Window window) { return wf::window_attrs(system_desktop(), window); }

std::string window_title(Window window) { return wf::window_title(system_desktop(), window); }

std::uint32_t window_pid(Window window) { return system_desktop().process_id(window); }

}  // namespace keltopc_host::win::switcher
