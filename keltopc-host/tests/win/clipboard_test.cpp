// The clipboard bridge against the system clipboard (Wine's, on the X server here).
#include "keltopc_host/win/clipboard.hpp"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

#include "testing/runtime.hpp"

namespace {

namespace wc = keltopc_host::win::clipboard;

// How long a wait for the clipboard or the bridge lasts: a healthy run needs a moment, a loaded
// machine under Wine far longer.
constexpr auto kWait = std::chrono::seconds(60);

// Opens the clipboard, trying again for as long as a wait lasts while someone else has it open,
// as programs do: the bridge's listener reads it after every change, this test's own copies too.
bool open_clipboard(HWND owner) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  bool opened = ::OpenClipboard(owner) != 0;
  while (!opened && std::chrono::steady_clock::now() < deadline) {
    ::Sleep(10);
    opened = ::OpenClipboard(owner) != 0;
  }
  return opened;
}

// Copies `text` as another program would: its own window owns the clipboard.
void copy_as_another_program(const std::u16string& text, bool exclude = false) {
  HWND owner = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  ASSERT_TRUE(open_clipboard(owner));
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
  if (!open_clipboard(nullptr)) {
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

// The clipboard's text, or "<not opened>".
std::string clipboard_text() {
  if (!open_clipboard(nullptr)) {
    return "<not opened>";
  }
  std::string text;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* units = static_cast<const char16_t*>(::GlobalLock(data))) {
      for (std::size_t i = 0; units[i] != 0; ++i) {
        text.push_back(units[i] < 0x80 ? static_cast<char>(units[i]) : '?');
      }
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

// What `read` gives once it gives `awaited`, or once a wait has passed: Wine hands the clipboard
// to the X server behind each write, and the bridge's listener reads it after every change.
template <typename Read, typename Value>
Value settled(Read read, const Value& awaited) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  Value value = read();
  while (value != awaited && std::chrono::steady_clock::now() < deadline) {
    ::Sleep(10);
    value = read();
  }
  return value;
}

// One bridge for the whole program, as the tray has: its listener thread lives as long as the
// process.
wc::WinClipboard& bridge() {
  static wc::WinClipboard clipboard;
  return clipboard;
}

class WinClipboardTest : public ::testing::Test {
 protected:
  // The next text the receiver gets; none within a wait ends the program.
  std::string next(support::BroadcastReceiver<std::string>& receiver) {
    return runtime.run(
        [&]() -> boost::asio::awaitable<std::string> {
          auto next = co_await receiver.receive();
          co_return next ? *next : std::string("<error>");
        }(),
        kWait);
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
  EXPECT_EQ(settled(clipboard_text, std::string("from the phone")), "from the phone");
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
  EXPECT_EQ(settled(clipboard_text, std::string("kelto://pair?x=1")), "kelto://pair?x=1");
  const auto format = [](const wchar_t* name, std::uint32_t awaited) {
    return settled([name] { return format_value(name); }, std::optional(awaited));
  };
  EXPECT_EQ(format(L"ExcludeClipboardContentFromMonitorProcessing", 1), 1U);
  EXPECT_EQ(format(L"CanIncludeInClipboardHistory", 0), 0U);
  EXPECT_EQ(format(L"CanUploadToCloudClipboard", 0), 0U);
  EXPECT_TRUE(wc::registered_format("CanUploadToCloudClipboard"));

  ASSERT_TRUE(wc::empty(window));
  EXPECT_EQ(settled(clipboard_text, std::string()), "");
  EXPECT_NE(wc::sequence_number(), *sequence);
  ::DestroyWindow(owner);
}

TEST_F(WinClipboardTest, ALongCopyIsSharedCutAtACharacterBoundary) {
  wc::WinClipboard& clipboard = bridge();
  ASSERT_TRUE(clipboard.listener_window());
  auto receiver = clipboard.watch();

  // 60,002 bytes of UTF-8 whose last character starts at byte 60,000: the first 60,000 go.
  copy_as_another_program(std::u16string(60000, u'a') + u"\u00E9");
  const std::string first = next(receiver);
  EXPECT_EQ(first.size(), 60000U);
  EXPECT_TRUE(first == std::string(60000, 'a'));

  // 60,002 bytes whose last character covers bytes 59,999 to 60,001: it goes whole or not at
  // all.
  copy_as_another_program(std::u16string(59999, u'b') + u"\u20AC");
  const std::string second = next(receiver);
  EXPECT_EQ(second.size(), 59999U);
  EXPECT_TRUE(second == std::string(59999, 'b'));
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
