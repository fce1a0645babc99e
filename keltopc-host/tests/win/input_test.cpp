// SendInput through WinInput into the test window program, which logs what it receives.
#include "keltopc_host/win/input.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_window.hpp"

namespace {

namespace tw = keltopc_host::test_window;
using tw::TestWindow;

namespace in = sarvin_wire::input;
using keltopc_host_core::platform::DisplayGeom;
using sarvin_wire::MouseButton;

// Whether the cursor reaches (x, y) within a minute, leaving where it last was in `cursor`;
// false at once when `moved_away` says that something has taken it elsewhere. Wine reads the
// cursor back from the X server, which may not have seen the move yet, and on a loaded machine
// for a long time.
bool cursor_reaches(int x, int y, POINT& cursor, const std::function<bool()>& moved_away = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    if (::GetCursorPos(&cursor) && cursor.x == x && cursor.y == y) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline || (moved_away && moved_away())) {
      return false;
    }
    ::Sleep(10);
  }
}

class WinInputTest : public ::testing::Test {
 protected:
  // Wine starts its desktop process for the first window of a session; started from here it
  // does not inherit the test window's pipes.
  static void SetUpTestSuite() { (void)::GetDesktopWindow(); }

  void SetUp() override {
    ASSERT_TRUE(window.running());
    const auto ready = window.next("ready ");
    ASSERT_TRUE(ready) << "the test window did not start";
    unsigned long long handle = 0;
    ASSERT_EQ(std::sscanf(ready->c_str(), "ready %llu %d %d", &handle, &width, &height), 3);
    screen = {0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  }

  // The position across the screen that names pixel (x, y).
  in::PointerAt at(int x, int y) const {
    const auto axis = [](int pixel, int size) {
      return static_cast<std::uint16_t>((static_cast<long long>(pixel) * 65535 + size - 1) / size);
    };
    return {axis(x, width), axis(y, height)};
  }

  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "test window lines skipped:\n%s", window.skipped().c_str());
    }
  }

  void inject(const sarvin_wire::InputFrame& event) {
    input.inject(kSerial, event, screen);
  }

  static constexpr std::uint64_t kSerial = 1;
  TestWindow window;
  keltopc_host::win::input::WinInput input{false};
  int width = 0;
  int height = 0;
  DisplayGeom screen;
};

TEST_F(WinInputTest, PointerButtonsAndWheels) {
  // The window says it is ready before the X server has mapped it, and a move made before then
  // reaches no window: move back and forth until it reports one.
  bool mapped = false;
  for (int tries = 0; tries < 100 && !mapped; ++tries) {
    inject(tries % 2 == 0 ? at(40, 40) : at(60, 60));
    mapped = window.next_within("move ", std::chrono::milliseconds(100)).has_value();
  }
  ASSERT_TRUE(mapped) << "the test window reported no pointer move";
  // Those moves can still reach the window late on a loaded machine (Wine warps the X pointer
  // for each and hears the X server's motion back) and take the cursor back with them: let
  // them end, and move again should one still come in between.
  for (int echoes = 0; echoes < 50; ++echoes) {
    if (!window.next_within("move ", std::chrono::milliseconds(300))) {
      break;
    }
  }
  // Puts the pointer at (100, 200) and waits until both the window and the cursor say so.
  const auto put_at_100_200 = [&] {
    bool moved = false;
    for (int tries = 0; tries < 10 && !moved; ++tries) {
      inject(at(100, 200));
      moved = window
                  .next_matching([](const std::string& line) { return line == "move 100 200"; },
                                 std::chrono::seconds(1))
                  .has_value();
    }
    EXPECT_TRUE(moved);
    POINT cursor{};
    EXPECT_TRUE(cursor_reaches(100, 200, cursor))
        << "the cursor is at " << cursor.x << " " << cursor.y << ", not at 100 200";
  };

  // A relative move starts from where the cursor is. A late echo can still take the cursor back
  // to an earlier place just before the move reads it: the window then reports that place and
  // the move from it, seven right and three up. Such a try is made again; any other place the
  // move lands is a fault, and so is a move that never comes.
  bool relative = false;
  for (int tries = 0; tries < 10 && !relative && !HasFailure(); ++tries) {
    put_at_100_200();
    std::pair<int, int> last{100, 200};
    inject(in::PointerDelta{7, -3});
    while (true) {
      const auto line = window.next("move ");
      ASSERT_TRUE(line.has_value())
          << "no move came 7 right and 3 up of (100, 200), nor of an echo's place before it";
      std::pair<int, int> place{};
      ASSERT_EQ(std::sscanf(line->c_str(), "move %d %d", &place.first, &place.second), 2) << *line;
      if (place == std::pair{107, 197}) {
        relative = true;
        break;
      }
      if (place == std::pair{last.first + 7, last.second - 3}) {
        break;  // moved from an echo's place
      }
      last = place;
    }
  }
  EXPECT_TRUE(relative) << "the relative move never started from the place the pointer was put";

  // A button goes where the pointer was last put. On a loaded machine Wine can still hand the
  // window the X server's late echo of the move to (100, 200), but the button names its place.
  const auto expect_button = [&](const std::string& what) {
    const auto line = window.next(what + " ");
    ASSERT_TRUE(line.has_value()) << "no " << what;
    EXPECT_EQ(*line, what + " 107 197");
  };
  inject(in::ButtonDown{MouseButton::Left});
  inject(in::ButtonUp{MouseButton::Left});
  expect_button("down left");
  expect_button("up left");
  inject(in::Click{MouseButton::Right, 1});
  expect_button("down right");
  expect_button("up right");
  inject(in::ButtonDown{MouseButton::Middle});
  expect_button("down middle");
  input.release_all(kSerial);  // lets go of the held middle button
  expect_button("up middle");

  inject(in::Scroll{0, 40});
  EXPECT_TRUE(window.expect("wheel 120"));
  inject(in::Scroll{-40, 0});
  EXPECT_TRUE(window.expect("hwheel 120"));
}

TEST_F(WinInputTest, ScanCodeKeysGiveCharacters) {
  inject(in::HidKeyDown{0x04, 0});  // A
  inject(in::HidKeyUp{0x04, 0});
  EXPECT_TRUE(window.expect("key down 65 30 0"));
  EXPECT_TRUE(window.expect("char U+0061"));
  EXPECT_TRUE(window.expect("key up 65 30 0"));

  inject(in::KeyDown{11, sarvin_wire::modifier::kShift});  // macOS B with Shift
  EXPECT_TRUE(window.expect("key down 16 42 0"));
  EXPECT_TRUE(window.expect("key down 66 48 0"));
  EXPECT_TRUE(window.expect("char U+0042"));
  EXPECT_TRUE(window.expect("key up 16 42 0"));

  // The held B is released with the session.
  input.release_all(kSerial);
  EXPECT_TRUE(window.expect("key up 66 48 0"));

  inject(in::HidKeyDown{0x50, 0});  // Left arrow: an extended key
  EXPECT_TRUE(window.expect("key down 37 75 1"));
  input.release_all(kSerial);
  EXPECT_TRUE(window.expect("key up 37 75 1"));
}

TEST_F(WinInputTest, UnicodeText) {
  inject(in::Text{"h\xC3\xA9\xE2\x82\xAC"});
  EXPECT_TRUE(window.expect("char U+0068"));
  EXPECT_TRUE(window.expect("char U+00E9"));
  EXPECT_TRUE(window.expect("char U+20AC"));
}

TEST_F(WinInputTest, MediaKeys) {
  inject(in::HidKeyDown{0x7F, 0});  // Mute
  inject(in::HidKeyUp{0x7F, 0});
  EXPECT_TRUE(window.expect("key down 173 32 1"));  // VK_VOLUME_MUTE
  EXPECT_TRUE(window.expect("key up 173 32 1"));
  inject(in::HidKeyDown{0x80, 0});  // Volume Up
  EXPECT_TRUE(window.expect("key down 175 48 1"));
  input.release_all(kSerial);
  EXPECT_TRUE(window.expect("key up 175 48 1"));
}

// Two windows of programs of their own in opposite corners of the screen, as a tray icon and an
// editor can be: clicks go back and forth between them, each aimed far from the pointer's last
// place, and every one must land in the window it was aimed at. A window that has just had the
// pointer can hand Wine its late echo of that move, after the move away from it.
class WinInputClickTest : public ::testing::Test {
 protected:
  static constexpr int kClicks = 100;
  static constexpr std::uint64_t kSerial = 1;

  static void SetUpTestSuite() { (void)::GetDesktopWindow(); }

  void SetUp() override {
    ASSERT_EQ(corners.wait_shown([&](int x, int y) { inject(at(x, y)); }), "");
  }

  void TearDown() override {
    if (HasFailure()) {
      corners.print_skipped();
    }
  }

  in::PointerAt at(int x, int y) const {
    const auto axis = [](int pixel, int size) {
      return static_cast<std::uint16_t>((static_cast<long long>(pixel) * 65535 + size - 1) / size);
    };
    return {axis(x, corners.width), axis(y, corners.height)};
  }

  void inject(const sarvin_wire::InputFrame& event) { input.inject(kSerial, event, screen); }

  tw::CornerWindows corners;
  const DisplayGeom screen{0, 0, static_cast<std::uint32_t>(corners.width),
                           static_cast<std::uint32_t>(corners.height)};
  keltopc_host::win::input::WinInput input{false};
};

TEST_F(WinInputClickTest, EveryClickLandsInTheWindowAimedAt) {
  // Click i goes to window i % 2 at its own point of that window, so that every line names the
  // click it came from.
  const auto point = [](int click) { return 40 + click; };
  for (int click = 0; click < kClicks; ++click) {
    const auto& target = corners.aimed_at(click);
    inject(at(target.left + point(click), target.top + point(click)));
    inject(in::Click{MouseButton::Left, 1});
  }
  // Every press and release lands in one window or the other; gather them until all have come.
  const auto lines = tw::button_lines(corners.first.window, corners.second.window, 2 * kClicks,
                                      std::chrono::seconds(60));
  std::array<std::vector<std::string>, 2> expected;
  for (int click = 0; click < kClicks; ++click) {
    const std::string at = std::to_string(point(click)) + " " + std::to_string(point(click));
    expected[click % 2].push_back("down left " + at);
    expected[click % 2].push_back("up left " + at);
  }
  std::fprintf(stderr, "%d clicks: %d presses and releases went astray\n", kClicks,
               tw::astray(lines, expected));
  EXPECT_EQ(lines[0], expected[0]);
  EXPECT_EQ(lines[1], expected[1]);
}

// A phone clicks in the first window and its session ends; the owner takes the pointer to the
// second window with the computer's own mouse; the next session's first click, before any move
// of its own, lands where the pointer is, not where the ended session last aimed.
TEST_F(WinInputClickTest, ANewSessionsFirstClickGoesWhereThePointerIs) {
  constexpr std::uint64_t kNextSerial = 2;
  inject(at(corners.first.left + 40, corners.first.top + 40));
  inject(in::Click{MouseButton::Left, 1});
  EXPECT_TRUE(corners.first.window.expect("up left 40 40"));
  input.release_all(kSerial);
  // Let the late echoes of the moves into the first window end before the pointer leaves it.
  for (int echoes = 0; echoes < 50; ++echoes) {
    if (!corners.first.window.next_within("move ", std::chrono::milliseconds(300))) {
      break;
    }
  }

  const int x = corners.second.left + 50;
  const int y = corners.second.top + 50;
  ASSERT_TRUE(::SetCursorPos(x, y));
  ASSERT_TRUE(corners.second.window.expect("move 50 50"));
  // The cursor may not show the move at once, and a late echo of a move into the first window
  // can still take the pointer back there, where the ended session aimed. The pointer counts as
  // moved once the cursor is there and the first window has heard no move for a second; until
  // then it is put there again, at once when the first window hears a move while the cursor is
  // awaited.
  POINT cursor{};
  const auto cursor_there = [&] {
    return cursor_reaches(x, y, cursor, [&] {
      return corners.first.window.next_within("move ", std::chrono::milliseconds(0)).has_value();
    });
  };
  bool still = false;
  for (int tries = 0; tries < 20 && !still; ++tries) {
    still = cursor_there() && !corners.first.window.next_within("move ", std::chrono::seconds(1)) &&
            cursor_there();
    if (!still) {
      ASSERT_TRUE(::SetCursorPos(x, y));
    }
  }
  ASSERT_TRUE(still) << "the pointer did not stay in the second window; it is at " << cursor.x
                     << " " << cursor.y;

  input.inject(kNextSerial, in::Click{MouseButton::Left, 1}, screen);
  input.release_all(kNextSerial);
  const auto lines =
      tw::button_lines(corners.first.window, corners.second.window, 2, std::chrono::seconds(10));
  EXPECT_EQ(lines[0], std::vector<std::string>{});
  EXPECT_EQ(lines[1], (std::vector<std::string>{"down left 50 50", "up left 50 50"}));
}

}  // namespace
