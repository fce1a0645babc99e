// The app switcher and the system actions against the real window manager: the test window
// program, and windows of this program's own made on a thread that serves their messages (the
// switcher's calls run on the blocking pool and send messages to them).
#include "keltopc_host/win/actions.hpp"
#include "keltopc_host/win/switcher.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "../target/paint_grid.hpp"
#include "test_window.hpp"
#include "testing/image.hpp"
#include "testing/runtime.hpp"

namespace {

namespace act = sarvin_wire::action;
using keltopc_host::test_window::TestWindow;
using keltopc_host::win::actions::WinActions;
using keltopc_host::win::switcher::WinApps;
using keltopc_host_core::HostError;
using keltopc_host_core::platform::AppInfo;
using keltopc_host_core::platform::WindowInfo;
using sarvin_wire::ThumbnailKind;

// The most bytes an encoded thumbnail may take; the tests pass it with each request, and the
// picture test holds the JPEG to it.
constexpr std::size_t kBudget = 60000;
// Far beyond the moment a change takes: Wine on a loaded machine can take many seconds.
constexpr auto kActionWait = std::chrono::seconds(60);

// Whether `condition` holds within `limit`, asked every 10 ms: the window manager (the X server
// under Wine) applies some changes after the call that asked for them returns.
template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
  // The steady clock keeps a change of the system time from moving the deadline. The condition is
  // asked again after each sleep before the deadline is looked at, so a change that lands during
  // the last sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    ::Sleep(10);
  }
  return true;
}

// Leaves everything to the default handling, under which WM_CLOSE destroys the window.
LRESULT CALLBACK plain_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Paints the test grid, also when asked to print itself (all that Wine's PrintWindow asks for).
LRESULT CALLBACK grid_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The device context to draw on comes in wparam here. BeginPaint has no place in this branch: it
  // serves the window's own update region, not a caller's context.
  if (message == WM_PRINTCLIENT) {
    keltopc_host::test_window::paint_grid(window, reinterpret_cast<HDC>(wparam));
    return 0;
  }
  if (message == WM_PAINT) {
    // BeginPaint also marks the update region as painted; without it Windows would keep sending
    // WM_PAINT.
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(window, &ps);
    keltopc_host::test_window::paint_grid(window, dc);
    ::EndPaint(window, &ps);
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// A main window with an owned dialog open over it, a borderless window that paints the test
// grid, and a message-only window, all made and served by a thread of their own until this
// object goes away. (Wine's PrintWindow draws a window of this program only: the device context
// it hands over means nothing in another process.)
class OwnWindows {
 public:
  // Returns only once the thread has made all four windows, so a test can use the handles at once
  // and without a lock.
  OwnWindows() {
    std::promise<void> made;
    auto ready = made.get_future();
    // A window's messages go to the thread that created it, so creation and the message loop share
    // this lambda. The promise can only be moved, and set_value changes it, hence the move capture
    // and `mutable`.
    thread_ = std::thread([this, made = std::move(made)]() mutable {
      thread_id_ = ::GetCurrentThreadId();
      const HINSTANCE instance = ::GetModuleHandleW(nullptr);
      // Classes stay registered after the thread ends. When a later test in the same process makes
      // another OwnWindows, registering fails and the windows use the classes already there, so
      // the results are not looked at.
      WNDCLASSW window_class{};
      window_class.lpfnWndProc = plain_proc;
      window_class.hInstance = instance;
      window_class.lpszClassName = L"KeltoPCSwitcherTest";
      ::RegisterClassW(&window_class);
      WNDCLASSW grid_class = window_class;
      grid_class.lpfnWndProc = grid_proc;
      grid_class.lpszClassName = L"KeltoPCSwitcherGrid";
      ::RegisterClassW(&grid_class);
      // A popup without caption or border has a client area as large as the window, so the picture
      // holds the grid alone, with no frame around it.
      picture = ::CreateWindowExW(0, grid_class.lpszClassName, L"Kelto switcher picture",
                                  WS_POPUP | WS_VISIBLE, 100, 100, kPictureWidth, kPictureHeight,
                                  nullptr, nullptr, instance, nullptr);
      main = ::CreateWindowExW(0, window_class.lpszClassName, L"Kelto switcher test",
                               WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 300, 200, nullptr,
                               nullptr, instance, nullptr);
      // For a popup the parent argument names the owner, so `main` must exist by now. Being owned
      // is what should keep this visible, captioned window out of the switcher's list.
      dialog = ::CreateWindowExW(WS_EX_DLGMODALFRAME, window_class.lpszClassName,
                                 L"Kelto switcher dialog", WS_POPUP | WS_CAPTION | WS_VISIBLE, 80,
                                 80, 200, 100, main, nullptr, instance, nullptr);
      hidden = ::CreateWindowExW(0, window_class.lpszClassName, L"Kelto message window", 0, 0, 0,
                                 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
      // Comes after the thread id and every handle are stored, which makes them visible to the
      // waiting constructor. Creating windows has also given this thread its message queue, which
      // the destructor's WM_QUIT needs.
      made.set_value();
      MSG message;
      // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop. The windows are
      // then destroyed here because only their own thread may do so, the dialog before `main`
      // because destroying an owner takes its owned windows with it.
      while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
      ::DestroyWindow(picture);
      ::DestroyWindow(hidden);
      ::DestroyWindow(dialog);
      ::DestroyWindow(main);
    });
    ready.wait();
  }

  ~OwnWindows() {
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    // After the join the windows are gone, so they cannot show up in a later test's lists.
    thread_.join();
  }

  // Twice the 320 by 180 that the picture test expects of the thumbnail, so the scaling is even in
  // both directions.
  static constexpr int kPictureWidth = 640;
  static constexpr int kPictureHeight = 360;

  HWND main = nullptr;
  HWND dialog = nullptr;
  HWND hidden = nullptr;
  HWND picture = nullptr;

 private:
  std::thread thread_;
  DWORD thread_id_ = 0;
};

// Window handles have only 32 significant bits, even in a 64-bit process, so the narrowing loses
// nothing.
std::uint32_t id_of(HWND window) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window));
}

// The result points into `windows`, so callers keep the list in a variable for as long as they use
// it; null when the window is not listed.
const WindowInfo* find(const std::vector<WindowInfo>& windows, HWND window) {
  const auto found = std::find_if(windows.begin(), windows.end(),
                                  [&](const WindowInfo& w) { return w.id == id_of(window); });
  return found == windows.end() ? nullptr : &*found;
}

class WinSwitcherTest : public ::testing::Test {
 protected:
  // Runs before the first fixture is built, and so before the first test window program starts;
  // the handle itself is not needed.
  static void SetUpTestSuite() { (void)::GetDesktopWindow(); }

  // The program was already started when the `target` member was built. A failed ASSERT here keeps
  // the test body from running with a null `window`.
  void SetUp() override {
    ASSERT_TRUE(target.running());
    const auto ready = target.next("ready ");
    ASSERT_TRUE(ready) << "the test window did not start";
    unsigned long long handle = 0;
    // The program prints its window handle in decimal: "ready 65870" gives the handle 65870.
    ASSERT_EQ(std::sscanf(ready->c_str(), "ready %llu", &handle), 1);
    window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle));
  }

  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "test window lines skipped:\n%s", target.skipped().c_str());
    }
  }

  // An empty `app_id` asks for the windows of all apps. A failed call comes back as an empty list,
  // so it shows up in a test as a window that was not found.
  std::vector<WindowInfo> windows(std::string app_id = {}) {
    auto listed = runtime.run(switcher.windows(std::move(app_id)));
    return listed ? std::move(*listed) : std::vector<WindowInfo>{};
  }

  // The app id the switcher gives the test window program.
  std::string target_app() {
    const auto listed = windows();
    const WindowInfo* info = find(listed, window);
    return info != nullptr ? info->app_id : std::string();
  }

  // Success says that the call went through, not that the window has changed yet; tests of a
  // visible effect follow it with within().
  keltopc_host_core::platform::Result<void> execute(sarvin_wire::TileAction action) {
    return runtime.run(actions.execute(std::move(action)));
  }

  // Declared first and so destroyed last, after the switcher and the actions whose calls run on
  // it.
  testing::Runtime runtime{2};
  WinApps switcher;
  WinActions actions;
  TestWindow target;
  HWND window = nullptr;
};

TEST_F(WinSwitcherTest, BothListsShowTheWindowsByImagePathButNotAnOwnedDialog) {
  OwnWindows own;
  const auto listed = windows();
  const WindowInfo* target_info = find(listed, window);
  ASSERT_NE(target_info, nullptr);
  EXPECT_TRUE(target_info->app_id.ends_with("\\keltopc_test_window.exe")) << target_info->app_id;
  EXPECT_EQ(target_info->title, "Kelto PC test window");
  EXPECT_FALSE(target_info->minimized);
  EXPECT_NE(target_info->display, 0U);

  const WindowInfo* main_info = find(listed, own.main);
  ASSERT_NE(main_info, nullptr);
  EXPECT_TRUE(main_info->app_id.ends_with("\\keltopc_host_win_tests.exe")) << main_info->app_id;
  EXPECT_EQ(main_info->title, "Kelto switcher test");
  EXPECT_EQ(find(listed, own.dialog), nullptr);
  EXPECT_EQ(find(listed, own.hidden), nullptr);

  // The windows of `own` are still open, so a single result shows that the filter leaves out other
  // apps.
  const auto of_target = windows(target_info->app_id);
  ASSERT_EQ(of_target.size(), 1U);
  EXPECT_EQ(of_target[0].id, id_of(window));

  const auto apps = runtime.run(switcher.apps());
  ASSERT_TRUE(apps);
  const auto app = std::find_if(apps->begin(), apps->end(),
                                [&](const AppInfo& a) { return a.id == target_info->app_id; });
  ASSERT_NE(app, apps->end());
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  EXPECT_EQ(app->pid, pid);
  EXPECT_EQ(app->windows, 1U);
  EXPECT_EQ(app->name, "Kelto PC test window");
  const auto own_app = std::find_if(apps->begin(), apps->end(),
                                    [&](const AppInfo& a) { return a.id == main_info->app_id; });
  ASSERT_NE(own_app, apps->end());
  EXPECT_EQ(own_app->windows, 2U);  // the main window and the picture; not the dialog
}

TEST_F(WinSwitcherTest, AWindowPictureDecodesToThePaintedGrid) {
  OwnWindows own;
  const auto jpeg = runtime.run(
      switcher.thumbnail(ThumbnailKind::Window, std::to_string(id_of(own.picture)), kBudget));
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_LE(jpeg->size(), kBudget);
  const auto image = testing::decode_image(*jpeg);
  // Asserted, as the channel count is below, because the loop computes pixel offsets from the
  // width and three bytes a pixel.
  ASSERT_EQ(image.width, 320);
  EXPECT_EQ(image.height, 180);
  ASSERT_EQ(image.channels, 3);
  namespace tw = keltopc_host::test_window;
  for (int row = 0; row < tw::kCells; ++row) {
    for (int column = 0; column < tw::kCells; ++column) {
      // The middle of the cell: column 0 gives half a cell's width, column 1 one and a half.
      // Scaling and JPEG blur the edges between cells, so samples stay away from them.
      const int x = (2 * column + 1) * image.width / (2 * tw::kCells);
      const int y = (2 * row + 1) * image.height / (2 * tw::kCells);
      // Rows follow each other without padding: x 160, y 90 in a 320-wide image is byte (90 * 320
      // + 160) * 3 = 86880.
      const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 3;
      const tw::Rgb want = tw::cell_colour(column, row);
      // JPEG is lossy, so each channel may be off by up to 24: 200 matches 224 but not 225.
      const auto close_to = [](int a, int b) { return std::abs(a - b) <= 24; };
      EXPECT_TRUE(close_to(p[0], want.r) && close_to(p[1], want.g) && close_to(p[2], want.b))
          << "cell " << column << "," << row << ": " << int{p[0]} << " " << int{p[1]} << " "
          << int{p[2]};
    }
  }

  // Starts with digits on purpose: the whole text must be a number, not just its beginning.
  const auto refused = runtime.run(switcher.thumbnail(ThumbnailKind::Window, "12a", kBudget));
  EXPECT_EQ(refused.error(), HostError::not_found("not a window id: 12a"));
}

TEST_F(WinSwitcherTest, AnAppIconIsAPngFromTheShell) {
  const std::string app = target_app();
  ASSERT_FALSE(app.empty());
  const auto png = runtime.run(switcher.thumbnail(ThumbnailKind::AppIcon, app, kBudget));
  ASSERT_TRUE(png) << png.error().text();
  const auto image = testing::decode_image(*png);
  EXPECT_GT(image.width, 0);
  // The fourth channel is alpha, which PNG keeps and JPEG could not.
  EXPECT_EQ(image.channels, 4);

  const std::string absent = "C:\\windows\\notepad.exe";  // there, but not running
  EXPECT_EQ(runtime.run(switcher.thumbnail(ThumbnailKind::AppIcon, absent, kBudget)).error(),
            HostError::not_found("no icon for app " + absent));
}

TEST_F(WinSwitcherTest, LaunchFailuresReadAsTheirKinds) {
  const std::string missing = "C:\\no\\such\\program.exe";
  EXPECT_EQ(execute(act::Launch{missing}).error(),
            HostError::not_found("could not launch " + missing));
  // An id of this form is no file path and goes to the activation manager. Only the start of the
  // text is compared, since the rest depends on the system's answer.
  const auto packaged = execute(act::Launch{"Contoso.Notes_8wekyb3d8bbwe!App"});
  ASSERT_FALSE(packaged);
  EXPECT_EQ(packaged.error().kind, HostError::Failed);
  EXPECT_TRUE(packaged.error().text().starts_with("activation manager: "))
      << packaged.error().text();
  EXPECT_EQ(execute(act::RunShortcut{"x"}).error().kind, HostError::Unsupported);
}

TEST_F(WinSwitcherTest, AMediaKeyReachesTheFocusedWindowAsItsVirtualKey) {
  ASSERT_TRUE(execute(act::MediaKey{sarvin_wire::MediaKey::PlayPause}));
  // 179 is VK_MEDIA_PLAY_PAUSE. next() drops the lines it skips, so the two checks also require
  // the press to come before the release. The space after the number keeps longer numbers from
  // matching.
  EXPECT_TRUE(target.next("key down 179 "));
  EXPECT_TRUE(target.next("key up 179 "));
}

TEST_F(WinSwitcherTest, HideFocusAndCloseActOnTheTargetAndUnlistedWindowsAreRefused) {
  const std::string app = target_app();
  ASSERT_FALSE(app.empty());

  ASSERT_TRUE(execute(act::HideApp{app}));
  EXPECT_TRUE(within(kActionWait, [&] { return ::IsIconic(window) != 0; }));

  // The app id is wrong on purpose: the window id alone decides which window gets the focus, and a
  // minimized one has to be restored first.
  ASSERT_TRUE(execute(act::FocusWindow{"another app", id_of(window)}));
  EXPECT_TRUE(within(kActionWait, [&] {
    return ::IsIconic(window) == 0 && ::GetForegroundWindow() == window;
  }));

  {
    OwnWindows own;
    EXPECT_EQ(execute(act::CloseWindow{id_of(own.hidden)}).error(),
              HostError::not_found("no window " + std::to_string(id_of(own.hidden))));
    // The dialog is visible and a real window, yet it is refused because the switcher does not
    // list it.
    EXPECT_EQ(execute(act::FocusWindow{app, id_of(own.dialog)}).error(),
              HostError::not_found("no window " + std::to_string(id_of(own.dialog))));
    // The refused close must also have left the message-only window alive.
    EXPECT_TRUE(::IsWindow(own.hidden));
  }

  // Comes last because it destroys the window that the steps above act on.
  ASSERT_TRUE(execute(act::CloseWindow{id_of(window)}));
  EXPECT_TRUE(within(kActionWait, [&] { return ::IsWindow(window) == 0; }));
}

}  // namespace
