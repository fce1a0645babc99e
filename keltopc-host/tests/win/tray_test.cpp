// The tray's menu and icon against the system (Wine here): what a refresh sets is read back
// from the menu itself.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keltopc_host/logic/status.hpp"
#include "keltopc_host/win/tray.hpp"
#include "support/utf8.hpp"

namespace {

namespace st = keltopc_host::logic::status;
namespace wt = keltopc_host::win::tray;
using keltopc_host_core::platform::HostState;
using ::testing::ElementsAre;

// One menu entry as the tests compare it. Both flags default to off, so Item{"Quit"} means enabled
// and unchecked, and a separator is written Item{"-"}.
struct Item {
  std::string text;
  bool checked = false;
  bool disabled = false;
  bool operator==(const Item&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Item. A mismatch then prints as "Launch at login" checked instead of raw bytes.
void PrintTo(const Item& item, std::ostream* out) {
  *out << '"' << item.text << '"' << (item.checked ? " checked" : "")
       << (item.disabled ? " disabled" : "");
}

// The TRUE passed to GetMenuItemInfoW makes `position` a zero-based place in the menu, not a
// command id, so separators and the submenu entry can be read too, and separators count towards
// the positions used below.
Item read_item(HMENU menu, UINT position) {
  wchar_t buffer[512] = {};
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = MIIM_STRING | MIIM_STATE | MIIM_FTYPE;
  info.dwTypeData = buffer;
  // On input this is the buffer's capacity in characters, terminator included, so at most 511
  // characters of text come back.
  info.cch = std::size(buffer);
  EXPECT_TRUE(::GetMenuItemInfoW(menu, position, TRUE, &info));
  if ((info.fType & MFT_SEPARATOR) != 0) {
    return {"-", false, false};
  }
  const std::u16string units(reinterpret_cast<const char16_t*>(buffer));
  return {support::utf8::from_utf16_lossy(units), (info.fState & MFS_CHECKED) != 0,
          (info.fState & MFS_DISABLED) != 0};
}

std::vector<Item> read_menu(HMENU menu) {
  std::vector<Item> items;
  // This is -1 when the call fails. The loop then does not run, and the comparison fails on an
  // empty list.
  const int count = ::GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    items.push_back(read_item(menu, static_cast<UINT>(i)));
  }
  return items;
}

class TrayMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = wt::TrayMenu::build(true);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use tray_
    // without checking it.
    ASSERT_TRUE(built.has_value()) << built.error();
    tray_ = std::move(*built);
  }

  // Sends the fixture's fields through refresh_tray, so a test changes a field first and then
  // calls this. Leaving `rows` out is not the same as passing an empty vector, which the menu
  // shows as "No paired devices".
  void refresh(bool host_running, std::optional<std::vector<st::DeviceRow>> rows = std::nullopt) {
    st::refresh_tray(cached_, st::TrayInputs{state_, host_running, tracker_, notice_, launch_,
                                             permissions_, std::move(rows)},
                     *tray_);
  }

  std::unique_ptr<wt::TrayMenu> tray_;
  HostState state_;
  st::ErrorTracker tracker_;
  std::optional<std::string> notice_;
  bool launch_ = true;
  std::vector<keltopc_host_core::platform::PermissionStatus> permissions_ =
      st::p1_permissions(true, true);
  // Empty before the first refresh, then handed back to refresh_tray on each later one together
  // with the same tray_.
  std::optional<st::TrayView> cached_;
};

TEST_F(TrayMenuTest, TheMenuStartsAsItsTableSays) {
  EXPECT_THAT(read_menu(tray_->menu()),
              ElementsAre(Item{"Starting\u2026", false, true}, Item{"-"},
                          Item{"Pair New Device..."}, Item{"Copy Link for a Browser", false, true},
                          Item{"Paired devices"}, Item{"-"}, Item{"Pause agent"},
                          Item{"Settings..."}, Item{"Launch at login", true, false}, Item{"-"},
                          Item{"Quit"}));
  // Position 4 counts the separator: status 0, separator 1, pair 2, copy 3, paired devices 4. By
  // the same count "Pause agent" is 6 and "Launch at login" is 8.
  EXPECT_EQ(::GetSubMenu(tray_->menu(), 4), tray_->devices_menu());
  EXPECT_EQ(::GetMenuItemCount(tray_->devices_menu()), 0);
  for (const char* id : {"status", "pair-new", "copy-link", "pause-agent", "settings",
                         "launch-login", "quit"}) {
    auto command = tray_->command_of(id);
    ASSERT_TRUE(command.has_value()) << id;
    EXPECT_EQ(tray_->id_of(*command), id);
  }
  // This entry opens a submenu and so has no command to map.
  EXPECT_FALSE(tray_->command_of("paired-devices").has_value());
}

TEST_F(TrayMenuTest, RefreshesAreReadBackFromTheMenu) {
  refresh(false);
  EXPECT_THAT(read_menu(tray_->devices_menu()), ElementsAre(Item{"Starting\u2026", false, true}));
  EXPECT_EQ(read_item(tray_->menu(), 6), (Item{"Pause agent", false, true}));

  state_.paired_count = 2;
  state_.pairing_open = true;
  state_.agent_paused = true;
  // The fixture starts with this on, so the refresh has to clear a check mark that is already
  // there.
  launch_ = false;
  // The two ids share no character, so swapped rows would show when the commands are mapped back.
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  refresh(true, std::vector<st::DeviceRow>{{a, "Tom & Jerry"}, {b, "Pixel \xF0\x9F\x93\xB1"}});
  EXPECT_EQ(read_item(tray_->menu(), 0),
            (Item{"2 paired, 0 connected, pairing open, agent paused", false, true}));
  EXPECT_EQ(read_item(tray_->menu(), 3), (Item{"Copy Link for a Browser", false, false}));
  EXPECT_EQ(read_item(tray_->menu(), 6), (Item{"Pause agent", true, false}));
  EXPECT_EQ(read_item(tray_->menu(), 8), (Item{"Launch at login", false, false}));
  // A single & in Win32 menu text marks the shortcut letter, so the one in the name must arrive
  // doubled. The emoji lies outside the 16-bit range and checks that a surrogate pair survives the
  // way there and back.
  EXPECT_THAT(read_menu(tray_->devices_menu()),
              ElementsAre(Item{"Revoke Tom && Jerry"}, Item{"Revoke Pixel \xF0\x9F\x93\xB1"}));
  // Each row's command maps back to its revoke id.
  const UINT first = ::GetMenuItemID(tray_->devices_menu(), 0);
  const UINT second = ::GetMenuItemID(tray_->devices_menu(), 1);
  EXPECT_EQ(tray_->id_of(first), "revoke:" + a);
  EXPECT_EQ(tray_->id_of(second), "revoke:" + b);

  // The error takes the place of the status summary, and the entry becomes enabled because a click
  // on it dismisses the error.
  ASSERT_TRUE(tracker_.observe("the relay did not answer", false));
  refresh(true, std::vector<st::DeviceRow>{});
  EXPECT_EQ(read_item(tray_->menu(), 0),
            (Item{"Error: the relay did not answer (click to dismiss)", false, false}));
  EXPECT_THAT(read_menu(tray_->devices_menu()), ElementsAre(Item{"No paired devices", false, true}));
  EXPECT_FALSE(tray_->id_of(first).has_value());  // the rows' commands went with them

  // state_ has not changed since the second refresh, so once the error is gone the same summary
  // must return, disabled again.
  tracker_.dismiss();
  refresh(true, std::vector<st::DeviceRow>{});
  EXPECT_EQ(read_item(tray_->menu(), 0),
            (Item{"2 paired, 0 connected, pairing open, agent paused", false, true}));
}

TEST(TrayIconTest, StatusIconsAreSixteenPixelDiscs) {
  auto icon = wt::status_icon(st::kNormalColour);
  ASSERT_TRUE(icon.has_value()) << icon.error();
  ICONINFO info{};
  // GetIconInfo creates new bitmaps for the colour and the mask. The caller owns both, which is
  // why they are deleted separately from the icon.
  ASSERT_TRUE(::GetIconInfo(*icon, &info));
  BITMAP colour{};
  ASSERT_TRUE(::GetObjectW(info.hbmColor, sizeof(colour), &colour));
  EXPECT_EQ(colour.bmWidth, 16);
  EXPECT_EQ(colour.bmHeight, 16);
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  ::DestroyIcon(*icon);
}

}  // namespace
