// Toasts against the system's WinRT (Wine's here, which registers none of the toast classes:
// every notification falls back to the tray).
#include "keltopc_host/win/ui/toast.hpp"

#include <gtest/gtest.h>
#include <shobjidl.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

namespace wt = keltopc_host::win::ui::toast;

TEST(ToasterTest, InitNamesTheApplicationForTheUser) {
  wt::Toaster::init();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\AppUserModelId\\Brackwel.KeltoPC",
                          0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  wchar_t name[32] = {};
  DWORD type = 0;
  DWORD size = sizeof(name);
  EXPECT_EQ(
      RegQueryValueExW(key, L"DisplayName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size),
      ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // The size is in bytes with the terminator: 8 characters plus 1, at 2 bytes each.
  EXPECT_EQ(size, 18u);
  EXPECT_STREQ(name, L"Kelto PC");
  PWSTR id = nullptr;
  // The id is compared only if the system can report it. The returned string belongs to the caller
  // and is freed with CoTaskMemFree.
  if (SUCCEEDED(GetCurrentProcessExplicitAppUserModelID(&id))) {
    EXPECT_STREQ(id, L"Brackwel.KeltoPC");
    CoTaskMemFree(id);
  }
}

TEST(ToasterTest, FirstWinRtFailureLogsOnceAndSwitchesToastsOff) {
  wt::Toaster::init();
  std::vector<std::string> lines;
  wt::Toaster toaster([&](std::string_view line) { lines.emplace_back(line); });
  // Switched off is not a failure: notify returns false, which leaves the message to the tray, and
  // logs nothing.
  EXPECT_FALSE(toaster.notify("Off", "not enabled yet"));
  EXPECT_TRUE(lines.empty());

  toaster.set_enabled(true);
  // Both texts contain characters that have a meaning in XML.
  EXPECT_FALSE(toaster.notify("Fish & Chips", "say \"<hi>\""));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "keltopc-toast: WinRT toast failed, falling back to the tray for the rest of this run: "))
      << lines[0];
  // The fixed prefix is 86 characters long, so more than 90 means that at least five characters of
  // cause follow it.
  EXPECT_GT(lines[0].size(), 90u) << "the failure names its cause";
  EXPECT_FALSE(toaster.enabled());

  EXPECT_FALSE(toaster.notify("Settings saved", ""));
  // Still one line: after the first failure, notify returns false without logging again.
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
