#include "keltopc_host/win/tray.hpp"

#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "keltopc_host/logic/tray_actions.hpp"
#include "keltopc_host/win/error.hpp"
#include "support/utf8.hpp"
#include "support/win/text.hpp"

namespace keltopc_host::win::tray {

namespace {

namespace la = keltopc_host::logic::tray_actions;
namespace st = keltopc_host::logic::status;

constexpr UINT kIconId = 1;
// Fixed items count from 1; the device rows from here on.
constexpr UINT kFirstDeviceCommand = 0x100;

enum Command : UINT {
  kStatus = 1,
  kPairNew,
  kCopyLink,
  kPauseAgent,
  kSettings,
  kLaunchLogin,
  kQuit,
};

bool append(HMENU menu, UINT flags, UINT_PTR command, std::string_view text) {
  const std::wstring label = support::win::wide(text);
  return ::AppendMenuW(menu, MF_STRING | flags, command, label.c_str()) != FALSE;
}

}  // namespace

std::expected<HICON, std::string> status_icon(std::uint32_t rgb) {
  const st::IconPixels pixels = st::icon_pixels(rgb);
  constexpr int kSide = static_cast<int>(st::kIconSide);

  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = kSide;
  header.bV5Height = -kSide;  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;

  HDC screen = ::GetDC(nullptr);
  void* bits = nullptr;
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr || bits == nullptr) {
    return std::unexpected("could not draw the tray icon: " + last_error_text());
  }
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < st::kIconSide * st::kIconSide; ++i) {
    out[i * 4 + 0] = pixels[i * 4 + 2];  // blue
    out[i * 4 + 1] = pixels[i * 4 + 1];
    out[i * 4 + 2] = pixels[i * 4 + 0];  // red
    out[i * 4 + 3] = pixels[i * 4 + 3];
  }
  // The colour's alpha decides; a mask of zeros leaves every pixel to it.
  const std::array<std::uint8_t, 2 * st::kIconSide> zeros{};
  HBITMAP mask = ::CreateBitmap(kSide, kSide, 1, 1, zeros.data());
  if (mask == nullptr) {
    ::DeleteObject(colour);
    return std::unexpected("could not draw the tray icon: " + last_error_text());
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = ::CreateIconIndirect(&info);
  const std::string error = icon == nullptr ? last_error_text() : std::string();
  ::DeleteObject(mask);
  ::DeleteObject(colour);
  if (icon == nullptr) {
    return std::unexpected("could not make the tray icon: " + error);
  }
  return icon;
}

std::expected<std::unique_ptr<TrayMenu>, std::string> TrayMenu::build(bool launch_at_login) {
  HMENU menu = ::CreatePopupMenu();
  HMENU devices = ::CreatePopupMenu();
  if (menu == nullptr || devices == nullptr) {
    std::string error = "could not create the tray menu: " + last_error_text();
    if (menu != nullptr) {
      ::DestroyMenu(menu);
    }
    if (devices != nullptr) {
      ::DestroyMenu(devices);
    }
    return std::unexpected(std::move(error));
  }
  // From here the menu owns the submenu once it is appended; until then this does.
  std::unique_ptr<TrayMenu> tray(new TrayMenu(menu, devices));
  const bool built =
      append(menu, MF_GRAYED, kStatus, st::kStarting) &&
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr) &&
      append(menu, 0, kPairNew, "Pair New Device...") &&
      append(menu, MF_GRAYED, kCopyLink, "Copy Link for a Browser") &&
      append(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(devices), "Paired devices") &&
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr) &&
      append(menu, MF_UNCHECKED, kPauseAgent, "Pause agent") &&
      append(menu, 0, kSettings, "Settings...") &&
      append(menu, launch_at_login ? MF_CHECKED : MF_UNCHECKED, kLaunchLogin, "Launch at login") &&
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr) && append(menu, 0, kQuit, "Quit");
  if (!built) {
    return std::unexpected("could not build the tray menu: " + last_error_text());
  }
  return tray;
}

TrayMenu::TrayMenu(HMENU menu, HMENU devices)
    : menu_(menu),
      devices_(devices),
      ids_{{kStatus, std::string(la::kStatusId)},         {kPairNew, std::string(la::kPairNewId)},
           {kCopyLink, std::string(la::kCopyLinkId)},     {kPauseAgent, std::string(la::kPauseAgentId)},
           {kSettings, std::string(la::kSettingsId)},     {kLaunchLogin, std::string(la::kLaunchLoginId)},
           {kQuit, std::string(la::kQuitId)}},
      next_device_command_(kFirstDeviceCommand) {}

TrayMenu::~TrayMenu() {
  remove_icon();
  // Destroying the menu destroys its submenu, once it was appended.
  const bool attached = ::GetSubMenu(menu_, 4) == devices_;
  ::DestroyMenu(menu_);
  if (!attached) {
    ::DestroyMenu(devices_);
  }
}

UINT TrayMenu::command_for(st::TrayItem item) const {
  switch (item) {
    case st::TrayItem::Status:
      return kStatus;
    case st::TrayItem::CopyLink:
      return kCopyLink;
    case st::TrayItem::PauseAgent:
      return kPauseAgent;
    case st::TrayItem::LaunchLogin:
      return kLaunchLogin;
  }
  return 0;
}

std::optional<UINT> TrayMenu::command_of(std::string_view id) const {
  const auto found =
      std::ranges::find_if(ids_, [&](const auto& entry) { return entry.second == id; });
  if (found == ids_.end()) {
    return std::nullopt;
  }
  return found->first;
}

std::optional<std::string> TrayMenu::id_of(UINT command) const {
  if (auto found = ids_.find(command); found != ids_.end()) {
    return found->second;
  }
  return std::nullopt;
}

void TrayMenu::set_text(st::TrayItem item, std::string_view text) {
  std::wstring label = support::win::wide(text);
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = MIIM_STRING;
  info.dwTypeData = label.data();
  (void)::SetMenuItemInfoW(menu_, command_for(item), FALSE, &info);
}

void TrayMenu::set_enabled(st::TrayItem item, bool enabled) {
  (void)::EnableMenuItem(menu_, command_for(item), MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
}

void TrayMenu::set_checked(st::TrayItem item, bool checked) {
  (void)::CheckMenuItem(menu_, command_for(item), MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
}

void TrayMenu::clear_devices() {
  while (::GetMenuItemCount(devices_) > 0) {
    if (!::DeleteMenu(devices_, 0, MF_BYPOSITION)) {
      break;
    }
  }
  std::erase_if(ids_, [](const auto& entry) { return entry.first >= kFirstDeviceCommand; });
  next_device_command_ = kFirstDeviceCommand;
}

void TrayMenu::append_device(std::string_view id, std::string_view text, bool enabled) {
  const UINT command = next_device_command_++;
  if (append(devices_, enabled ? 0 : MF_GRAYED, command, text) && !id.empty()) {
    ids_.emplace(command, std::string(id));
  }
}

void TrayMenu::set_tooltip(std::string_view text) {
  tooltip_ = support::win::wide(text);
  update_icon(NIM_MODIFY);
}

void TrayMenu::set_icon(bool attention) {
  attention_ = attention;
  update_icon(NIM_MODIFY);
}

bool TrayMenu::add_icon(HWND owner, HICON normal, HICON attention, std::string_view tooltip) {
  owner_ = owner;
  normal_ = normal;
  attention_icon_ = attention;
  tooltip_ = support::win::wide(tooltip);
  if (shown_) {
    remove_icon();
  }
  shown_ = true;
  update_icon(NIM_ADD);
  return shown_;
}

bool TrayMenu::restore_icon() {
  if (owner_ == nullptr) {
    return false;
  }
  shown_ = true;
  update_icon(NIM_ADD);
  return shown_;
}

void TrayMenu::remove_icon() {
  if (!shown_) {
    return;
  }
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = owner_;
  data.uID = kIconId;
  (void)::Shell_NotifyIconW(NIM_DELETE, &data);
  shown_ = false;
}

void TrayMenu::update_icon(DWORD message) {
  if (!shown_ || owner_ == nullptr) {
    return;
  }
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = owner_;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = attention_ ? attention_icon_ : normal_;
  const std::size_t length = std::min(tooltip_.size(), std::size(data.szTip) - 1);
  std::wmemcpy(data.szTip, tooltip_.data(), length);
  data.szTip[length] = L'\0';
  if (!::Shell_NotifyIconW(message, &data) && message == NIM_ADD) {
    shown_ = false;
  }
}

void TrayMenu::on_icon_message(LPARAM lparam) {
  switch (LOWORD(lparam)) {
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU:
      open_menu();
      break;
    default:
      break;
  }
}

void TrayMenu::open_menu() {
  POINT at{};
  (void)::GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  (void)::SetForegroundWindow(owner_);
  const BOOL chosen = ::TrackPopupMenuEx(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                         at.x, at.y, owner_, nullptr);
  (void)::PostMessageW(owner_, WM_NULL, 0, 0);
  if (chosen != 0) {
    if (auto id = id_of(static_cast<UINT>(chosen))) {
      events_.push_back(std::move(*id));
    }
  }
}

std::vector<std::string> TrayMenu::take_events() {
  std::vector<std::string> events(std::make_move_iterator(events_.begin()),
                                  std::make_move_iterator(events_.end()));
  events_.clear();
  return events;
}

}  // namespace keltopc_host::win::tray
