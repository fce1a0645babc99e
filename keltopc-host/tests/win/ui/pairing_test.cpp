// The pairing window on the system's window manager (Wine's here, on an X server).
#include "keltopc_host/win/ui/pairing.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ui_harness.hpp"

namespace {

namespace pw = keltopc_host::win::ui::pairing;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kLink =
    "sarvinmac://pair?v=1&pk=AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM0w&n=Desk-PC"
    "&rt=paWlpaWlpaWlpaWlpaWlpQ&sas=042917&pv=2";

pw::PairingView view(std::uint64_t seconds, std::string host = "Desk-PC",
                     std::string code = "042917") {
  return {std::string(kLink), std::move(code), std::move(host), seconds};
}

// Time moves on by a millisecond whenever it is read, as it does for a real window, and jumps
// when a test says so.
class PairingWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ui_test::become_dpi_aware(); }

  pw::PairingWindow window{[this](std::string link) { copies.push_back(std::move(link)); },
                           [this] { ++cancels; }, [this] { return now += 1ms; }};
  steady_clock::time_point now = steady_clock::time_point{} + 1000h;
  std::vector<std::string> copies;
  int cancels = 0;

  // Title, host, code, countdown, copy, cancel.
  std::vector<HWND> controls() const { return ui_test::children(window.window()); }
};

TEST_F(PairingWindowTest, ShowCreatesOnceAndRefreshesInPlace) {
  ASSERT_TRUE(window.show(view(60)).has_value());
  const HWND first = window.window();
  ASSERT_NE(first, nullptr);
  ui_test::pump(first);
  wchar_t class_name[64] = {};
  GetClassNameW(first, class_name, 64);
  EXPECT_STREQ(class_name, L"KeltoPCPairingWindow");
  EXPECT_EQ(ui_test::text_of(first), "Pair New Device");
  auto items = controls();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(ui_test::text_of(items[0]), "Scan with the Kelto PC app");
  EXPECT_EQ(ui_test::text_of(items[1]), "This computer: Desk-PC");
  EXPECT_EQ(ui_test::text_of(items[2]), "Code 042917");
  EXPECT_EQ(ui_test::text_of(items[3]), "Expires in 0:59");  // the fraction is dropped
  EXPECT_EQ(ui_test::text_of(items[4]), "Copy link");
  EXPECT_EQ(ui_test::text_of(items[5]), "Cancel");
  EXPECT_EQ(GetDlgCtrlID(items[4]), pw::kCopyId);
  EXPECT_EQ(GetDlgCtrlID(items[5]), pw::kCancelId);
  RECT client{};
  GetClientRect(first, &client);
  EXPECT_EQ(client.right, 460);
  EXPECT_EQ(client.bottom, 540);

  ASSERT_TRUE(window.show(view(120, "Büro", "777111")).has_value());
  EXPECT_EQ(window.window(), first);
  items = controls();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(ui_test::text_of(items[1]), "This computer: Büro");
  EXPECT_EQ(ui_test::text_of(items[2]), "Code 777111");
  EXPECT_EQ(ui_test::text_of(items[3]), "Expires in 1:59");
  EXPECT_EQ(cancels, 0);
}

TEST_F(PairingWindowTest, AWindowTheSystemWillNotCreateIsAnErrorAndTheNextShowWorks) {
  using When = ui_test::WindowCreationRefused::When;
  // The window's record, callbacks and all, belongs to the PairingWindow whatever became of a
  // window: `alive` counts the copy its copy callback holds.
  const auto alive = std::make_shared<int>(0);
  pw::PairingWindow own([alive](std::string) {}, [this] { ++cancels; },
                        [this] { return now += 1ms; });
  for (const When when : {When::BeforeTheWindowExists, When::AfterWmNcCreate}) {
    SCOPED_TRACE(static_cast<int>(when));
    {
      ui_test::WindowCreationRefused refusal(pw::kClassName, when);
      ASSERT_TRUE(refusal.installed());
      const auto shown = own.show(view(60));
      ASSERT_FALSE(shown.has_value());
      EXPECT_TRUE(shown.error().starts_with("could not create the pairing window: "))
          << shown.error();
      EXPECT_EQ(refusal.refused(), 1);
      EXPECT_EQ(own.window(), nullptr);
      EXPECT_EQ(alive.use_count(), 2) << "the failed window took the record with it";
    }
    ASSERT_TRUE(own.show(view(60)).has_value());
    ASSERT_NE(own.window(), nullptr);
    EXPECT_EQ(ui_test::text_of(ui_test::children(own.window()).at(2)), "Code 042917");
    own.close_without_cancel();
    EXPECT_EQ(own.window(), nullptr);
    EXPECT_EQ(alive.use_count(), 2);
  }
  EXPECT_EQ(cancels, 0);
}

TEST_F(PairingWindowTest, CountdownTicksAndTheLastTickCancels) {
  ASSERT_TRUE(window.show(view(60)).has_value());
  const HWND shown = window.window();
  const HWND countdown = controls().at(3);
  now += 58s + 200ms;
  SendMessageW(shown, WM_TIMER, pw::kTimerId, 0);
  EXPECT_EQ(ui_test::text_of(countdown), "Expires in 0:01");
  EXPECT_EQ(cancels, 0);
  now += 1s;  // less than a whole second left
  SendMessageW(shown, WM_TIMER, pw::kTimerId, 0);
  EXPECT_FALSE(IsWindow(shown));
  EXPECT_EQ(window.window(), nullptr);
  EXPECT_EQ(cancels, 1);

  // No time at all still opens the window for a second.
  ASSERT_TRUE(window.show(view(0)).has_value());
  EXPECT_EQ(ui_test::text_of(controls().at(3)), "Expires in 0:00");
  ASSERT_NE(window.window(), nullptr);
  now += 1s;
  SendMessageW(window.window(), WM_TIMER, pw::kTimerId, 0);
  EXPECT_EQ(window.window(), nullptr);
  EXPECT_EQ(cancels, 2);
}

TEST_F(PairingWindowTest, KeysAndTheCloseBoxCopyOrCancelOnce) {
  ASSERT_TRUE(window.show(view(60)).has_value());
  HWND shown = window.window();
  ui_test::pump(shown);
  ui_test::press_key(shown, controls().at(4), VK_RETURN);
  ASSERT_EQ(copies, std::vector<std::string>{std::string(kLink)});
  EXPECT_TRUE(IsWindow(shown));

  ui_test::press_key(shown, controls().at(4), VK_ESCAPE);
  EXPECT_FALSE(IsWindow(shown));
  EXPECT_EQ(cancels, 1);

  ASSERT_TRUE(window.show(view(60)).has_value());
  shown = window.window();
  PostMessageW(shown, WM_CLOSE, 0, 0);
  PostMessageW(shown, WM_CLOSE, 0, 0);
  ui_test::pump(shown);
  EXPECT_FALSE(IsWindow(shown));
  EXPECT_EQ(cancels, 2);

  // Closed by the application: no cancellation, then or later.
  ASSERT_TRUE(window.show(view(60)).has_value());
  shown = window.window();
  window.close_without_cancel();
  ui_test::pump();
  EXPECT_FALSE(IsWindow(shown));
  EXPECT_EQ(cancels, 2);
  window.close_without_cancel();
  EXPECT_EQ(copies.size(), 1u);
}

TEST_F(PairingWindowTest, PaintedCodeReadsBackAsTheLink) {
  ASSERT_TRUE(window.show(view(60)).has_value());
  const HWND shown = window.window();
  SetWindowPos(shown, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  std::string diagnostics;
  std::optional<std::string> link;
  // The X server shows the window once Wine has mapped and painted it, which on a loaded
  // machine can take long: try until a minute has passed.
  const auto give_up = steady_clock::now() + 60s;
  do {
    RedrawWindow(shown, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    GdiFlush();
    ui_test::pump(shown);
    link = ui_test::read_qr_on_screen(shown, &diagnostics);
  } while (!link && steady_clock::now() < give_up);
  ASSERT_TRUE(link.has_value()) << diagnostics;
  EXPECT_EQ(*link, kLink);
}

// Run by its own CTest entry in a prefix whose screen is set to 144 DPI.
TEST_F(PairingWindowTest, AtHighDpiScalesTheDesign) {
  ASSERT_TRUE(window.show(view(60)).has_value());
  const HWND shown = window.window();
  ASSERT_EQ(GetDpiForWindow(shown), 144u);
  RECT client{};
  GetClientRect(shown, &client);
  EXPECT_EQ(client.right, 690);
  EXPECT_EQ(client.bottom, 810);
  RECT cancel{};
  GetWindowRect(controls().at(5), &cancel);
  MapWindowPoints(nullptr, shown, reinterpret_cast<POINT*>(&cancel), 2);
  EXPECT_EQ(cancel.left, 495);
  EXPECT_EQ(cancel.top, 735);
  EXPECT_EQ(cancel.right - cancel.left, 165);
}

}  // namespace
