// The tray's menu and notification-area icon. The menu is built once from the tray's item
// table; every item is known by its text id ("status", "revoke:<peer id>", ...) and carries a
// command number that the facility maps back to the id when it is chosen. A click on the icon
// opens the menu; the chosen ids wait in a queue for the message loop. A refresh reaches the
// menu and icon through the `TrayPort` operations. An icon the notification area refuses is
// kept and added again by add_icon() (at "TaskbarCreated"). Belongs to the UI thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keltopc_host/logic/status.hpp"

namespace keltopc_host::win::tray {

// The icon's message to its owner window; its lParam holds the mouse message.
inline constexpr UINT kIconMessage = WM_APP + 2;

// A 16 x 16 icon of the status disc in `rgb` (0xBBGGRR), or the error's text.
[[nodiscard]] std::expected<HICON, std::string> status_icon(std::uint32_t rgb);

class TrayMenu final : public logic::status::TrayPort {
 public:
  // The menu of the table, "Launch at login" checked as given; the error is the system's text.
  [[nodiscard]] static std::expected<std::unique_ptr<TrayMenu>, std::string> build(
      bool launch_at_login);
  ~TrayMenu() override;
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // The icon for `owner`, showing `normal` or `attention` as the last set_icon() said, with the
  // last tooltip. `owner` receives kIconMessage and passes it to on_icon_message(). Adding again
  // replaces the icon; false when the notification area refused it.
  bool add_icon(HWND owner, HICON normal, HICON attention, std::string_view tooltip);
  // Adds the icon again as it was last shown (the taskbar was created anew).
  bool restore_icon();
  // Takes the icon out of the notification area.
  void remove_icon();
  [[nodiscard]] bool icon_shown() const { return shown_; }

  // A mouse message of the icon: a click opens the menu.
  void on_icon_message(LPARAM lparam);
  // Opens the menu at the cursor, in front, and queues the id of the item chosen.
  void open_menu();
  // The ids chosen since the last call, in order.
  [[nodiscard]] std::vector<std::string> take_events();

  // The command number of an item id, and back.
  [[nodiscard]] std::optional<UINT> command_of(std::string_view id) const;
  [[nodiscard]] std::optional<std::string> id_of(UINT command) const;
  [[nodiscard]] HMENU menu() const { return menu_; }
  [[nodiscard]] HMENU devices_menu() const { return devices_; }

  void set_text(logic::status::TrayItem item, std::string_view text) override;
  void set_enabled(logic::status::TrayItem item, bool enabled) override;
  void set_checked(logic::status::TrayItem item, bool checked) override;
  void clear_devices() override;
  void append_device(std::string_view id, std::string_view text, bool enabled) override;
  void set_tooltip(std::string_view text) override;
  void set_icon(bool attention) override;

 private:
  TrayMenu(HMENU menu, HMENU devices);
  [[nodiscard]] UINT command_for(logic::status::TrayItem item) const;
  void update_icon(DWORD message);

  HMENU menu_;
  HMENU devices_;
  std::map<UINT, std::string> ids_;
  UINT next_device_command_;
  std::deque<std::string> events_;
  HWND owner_ = nullptr;
  HICON normal_ = nullptr;
  HICON attention_icon_ = nullptr;
  bool attention_ = false;
  std::wstring tooltip_;
  bool shown_ = false;
};

}  // namespace keltopc_host::win::tray
