// The Windows helpers that every Windows source shares: owned handles and wide text. Windows
// builds only.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <utility>

#include "support/win/handle.hpp"
#include "support/win/text.hpp"

namespace {

using support::win::UniqueHandle;

// An event, to tell whether a handle to it is still open.
HANDLE new_event() {
  return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// The query fails on a closed handle. Windows may reuse handle values, so ask before creating
// another handle, or a closed one can seem open.
bool is_open(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

TEST(WinHandle, ClosesWhatItOwnsOnceWhereverItGoes) {
  const HANDLE event = new_event();
  ASSERT_NE(event, nullptr);
  {
    // Ownership passes through move construction and move assignment. The event must survive both
    // and close when the scope ends; the moved-from objects are empty and must not close it again.
    UniqueHandle first(event);
    EXPECT_TRUE(first.valid());
    UniqueHandle second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), event);
    UniqueHandle third;
    third = std::move(second);
    EXPECT_TRUE(is_open(event));
  }
  EXPECT_FALSE(is_open(event));

  const HANDLE kept = new_event();
  UniqueHandle released(kept);
  // Release gives the handle up without closing it, so nothing owns it until reset takes it below.
  EXPECT_EQ(released.release(), kept);
  EXPECT_FALSE(released);
  EXPECT_TRUE(is_open(kept));

  UniqueHandle replaced(new_event());
  const HANDLE before = replaced.get();
  // Reset closes the event held before and takes over the new one.
  replaced.reset(kept);
  EXPECT_FALSE(is_open(before));
  // Close returns a Windows error code, and calling it on an empty object counts as success.
  EXPECT_EQ(replaced.close(), static_cast<std::uint32_t>(ERROR_SUCCESS));
  EXPECT_FALSE(is_open(kept));
  EXPECT_EQ(replaced.close(), static_cast<std::uint32_t>(ERROR_SUCCESS));  // nothing left
}

TEST(WinHandle, BothFailureValuesMeanNoHandle) {
  EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE).valid());
  EXPECT_FALSE(UniqueHandle(nullptr).valid());
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, yet get() must return null, so callers
  // have one empty value to test.
  UniqueHandle none(::CreateFileW(L"Z:\\no\\such\\folder\\file", GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), nullptr);
}

TEST(WinText, WideIsUtf16WithReplacementForIllFormedBytes) {
  EXPECT_EQ(support::win::wide(""), L"");
  EXPECT_EQ(support::win::wide("B\xC3\xBCro"), L"B\u00FCro");
  EXPECT_EQ(support::win::wide("\xF0\x9F\x98\x80"), std::wstring({0xD83D, 0xDE00}));
  // The literal is split because a hex escape takes every hex digit after it, and b is one.
  EXPECT_EQ(support::win::wide("a\xFF"
                               "b"),
            L"a\uFFFD"
            L"b");
  // The explicit length of 3 carries the embedded null through; measuring up to the terminator
  // would leave just x.
  EXPECT_EQ(support::win::wide(std::string_view("x\0y", 3)), std::wstring(L"x\0y", 3));
}

}  // namespace

#endif  // _WIN32
