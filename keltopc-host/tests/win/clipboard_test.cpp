// The clipboard bridge against the system clipboard (Wine's, on the X server here).
#include "keltopc_host/win/clipboard.hpp"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "testing/runtime.hpp"

namespace {

namespace wc = keltopc_host::win::clipboard;

// Copies `text` as another program would: its own window owns the clipboard.
void copy_as_another_program(const std::u16string& text, bool exclude = false) {
  HWND owner = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  // As programs do, it tries again while someone else has the clipboard open: the bridge's
  // listener reads it after every change.
  bool opened = ::OpenClipboard(owner) != 0;
  for (int tries = 0; tries < 200 && !opened; ++tries) {
    ::Sleep(10);
    opened = ::OpenClipboard(owner) != 0;
  }
  ASSERT_TRUE(opened);
  ASSERT_TRUE(::EmptyClipboard());
  const std::size_t bytes = (text.size() + 1) * sizeof(char16_t);
  HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  std::memcpy(::GlobalLock(block), text.c_str(), bytes);
  ::GlobalUnlock(block);
  ASSERT_NE(::SetClipboardData(CF_UNICODETEXT, block), nullptr);
  if (exclude) {
    const UINT format =
        ::RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
    HGLOBAL flag = ::GlobalAlloc(GMEM_MOVEABLE, 4);
    std::memset(::GlobalLock(flag), 0, 4);
    ::GlobalUnlock(flag);
    ASSERT_NE(::SetClipboardData(format, flag), nullptr);
  }
  ASSERT_TRUE(::CloseClipboard());
  ::DestroyWindow(owner);
}

// The 4-byte value of a registered format on the clipboard.
std::optional<std::uint32_t> format_value(const wchar_t* name) {
  const UINT format = ::RegisterClipboardFormatW(name);
  if (!::OpenClipboard(nullptr)) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> value;
  if (HANDLE data = ::GetClipboardData(format)) {
    if (const void* bytes = ::GlobalLock(data); bytes != nullptr && ::GlobalSize(data) >= 4) {
      std::uint32_t v = 0;
      std::memcpy(&v, bytes, 4);
      value = v;
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return value;
}

std::string clipboard_text() {
  std::string text;
  if (::OpenClipboard(nullptr)) {
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* units = static_cast<const char16_t*>(::GlobalLock(data))) {
        for (std::size_t i = 0; units[i] != 0; ++i) {
          text.push_back(units[i] < 0x80 ? static_cast<char>(units[i]) : '?');
        }
        ::GlobalUnlock(data);
      }
    }
    ::CloseClipboard();
  }
  return text;
}

// One bridge for the whole program, as the tray has: its listener thread lives as long as the
// process.
wc::WinClipboard& bridge() {
  static wc::WinClipboard clipboard;
  return clipboard;
}

class WinClipboardTest : public ::testing::Test {
 protected:
  // The next text the receiver gets, or "<none>" after a few seconds.
  std::string next(support::BroadcastReceiver<std::string>& receiver) {
    return runtime.run([&]() -> boost::asio::awaitable<std::string> {
      auto next = co_await receiver.receive();
      co_return next ? *next : std::string("<error>");
    }(), std::chrono::seconds(10));
  }

  testing::Runtime runtime{1};
};

TEST_F(WinClipboardTest, TheListenerSharesCopiesButNotExcludedOnesNorItsOwnWrites) {
  wc::WinClipboard& clipboard = bridge();
  ASSERT_TRUE(clipboard.listener_window());
  auto receiver = clipboard.watch();

  copy_as_another_program(u"first copy");
  EXPECT_EQ(next(receiver), "first copy");

  copy_as_another_program(u"secret", true);
  ASSERT_TRUE(clipboard.set_text("from the phone"));
  // Wine hands the clipboard to the X server behind the call; read back within two seconds.
  std::string written = clipboard_text();
  for (int tries = 0; tries < 200 && written != "from the phone"; ++tries) {
    ::Sleep(10);
    written = clipboard_text();
  }
  EXPECT_EQ(written, "from the phone");
  ASSERT_TRUE(wc::copy_private_text(*clipboard.listener_window(), "kelto://pairing-link"));
  copy_as_another_program(std::u16string{u'l', 0xD800, u'!'});
  // Neither the excluded copy, nor the phone's text, nor the private link came through.
  EXPECT_EQ(next(receiver), "l\xEF\xBF\xBD!");
}

TEST_F(WinClipboardTest, PrivateTextCarriesItsFormatsAndCanBeTakenOffAgain) {
  HWND owner = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  const auto window = reinterpret_cast<wc::Window>(owner);
  const auto sequence = wc::copy_private_text(window, "kelto://pair?x=1");
  ASSERT_TRUE(sequence) << sequence.error();
  EXPECT_EQ(wc::sequence_number(), *sequence);
  EXPECT_EQ(clipboard_text(), "kelto://pair?x=1");
  EXPECT_EQ(format_value(L"ExcludeClipboardContentFromMonitorProcessing"), 1U);
  EXPECT_EQ(format_value(L"CanIncludeInClipboardHistory"), 0U);
  EXPECT_EQ(format_value(L"CanUploadToCloudClipboard"), 0U);
  EXPECT_TRUE(wc::registered_format("CanUploadToCloudClipboard"));

  ASSERT_TRUE(wc::empty(window));
  EXPECT_EQ(clipboard_text(), "");
  EXPECT_NE(wc::sequence_number(), *sequence);
  ::DestroyWindow(owner);
}

TEST_F(WinClipboardTest, APostedCloseDoesNotEndTheListener) {
  wc::WinClipboard& clipboard = bridge();
  ASSERT_TRUE(clipboard.listener_window());
  auto receiver = clipboard.watch();
  const auto window = reinterpret_cast<HWND>(*clipboard.listener_window());
  ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
  copy_as_another_program(u"after close");
  EXPECT_EQ(next(receiver), "after close");
  EXPECT_TRUE(::IsWindow(window));
}

}  // namespace
