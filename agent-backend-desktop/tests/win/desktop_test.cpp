// The desktop backend over this system's screen and input, aimed at the test window program,
// which paints a known grid over the whole primary screen and logs the input it receives.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_backend_desktop/backend.hpp"
#include "pattern.hpp"
#include "support/encoding.hpp"
#include "test_window.hpp"
#include "testing/image.hpp"

namespace {

namespace action = agent_core::types::action;
namespace tw = keltopc_host::test_window;
using agent_backend_desktop::DesktopBackend;
using agent_core::types::Action;

// How long a picture or the cursor is read again while the X server catches up (on a loaded
// machine under Wine, long), and how long apart.
constexpr auto kWait = std::chrono::seconds(60);
constexpr DWORD kTryPauseMs = 50;

class DesktopBackendTest : public ::testing::Test {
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
    auto built = DesktopBackend::new_();
    ASSERT_TRUE(built) << built.error().display_text();
    backend.emplace(std::move(*built));
    model = backend->model_size();
  }

  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "test window lines skipped:\n%s", window.skipped().c_str());
    }
  }

  // The screen pixel that a model point maps to.
  std::pair<int, int> screen_of(int x, int y) const {
    return {static_cast<int>(std::lround(double(x) * width / model.first)),
            static_cast<int>(std::lround(double(y) * height / model.second))};
  }

  tw::TestWindow window;
  int width = 0;
  int height = 0;
  std::optional<DesktopBackend> backend;
  std::pair<std::uint32_t, std::uint32_t> model;
};

TEST_F(DesktopBackendTest, CaptureShowsThePatternAtMappedModelPoints) {
  EXPECT_EQ(model, agent_backend_desktop::model_size_for(width, height));
  // windows.h defines `near`; the helpers are named around it.
  const auto centre = [](int index, std::uint32_t model_side) {
    return static_cast<int>((index * 2 + 1) * double(model_side) / (2 * tw::kCells));
  };
  const auto colour_in = [](const testing::DecodedImage& image, int x, int y) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 3;
    return tw::Rgb{p[0], p[1], p[2]};
  };
  const auto alike = [](tw::Rgb a, tw::Rgb b) {
    return std::abs(a.r - b.r) <= 24 && std::abs(a.g - b.g) <= 24 && std::abs(a.b - b.b) <= 24;
  };
  testing::DecodedImage image;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (true) {
    const auto shot = backend->capture_blocking();
    ASSERT_TRUE(shot) << shot.error().display_text();
    ASSERT_EQ(shot->width, model.first);
    ASSERT_EQ(shot->height, model.second);
    const auto jpeg = support::base64_decode(shot->data);
    ASSERT_TRUE(jpeg);
    image = testing::decode_image(*jpeg);
    ASSERT_EQ(image.width, static_cast<int>(model.first));
    ASSERT_EQ(image.height, static_cast<int>(model.second));
    if (alike(colour_in(image, centre(tw::kCells - 1, model.first),
                        centre(tw::kCells - 1, model.second)),
              tw::cell_colour(tw::kCells - 1, tw::kCells - 1)) ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    ::Sleep(kTryPauseMs);
  }
  for (int row = 0; row < tw::kCells; ++row) {
    for (int column = 0; column < tw::kCells; ++column) {
      const int x = centre(column, model.first);
      const int y = centre(row, model.second);
      const tw::Rgb seen = colour_in(image, x, y);
      const tw::Rgb painted = tw::cell_colour(column, row);
      EXPECT_TRUE(alike(seen, painted))
          << "cell " << column << "," << row << " at model " << x << "," << y << ": seen "
          << int(seen.r) << " " << int(seen.g) << " " << int(seen.b) << ", painted "
          << int(painted.r) << " " << int(painted.g) << " " << int(painted.b);
    }
  }
}

TEST_F(DesktopBackendTest, LeftClickLandsOnTheMappedPixel) {
  const int mx = static_cast<int>(model.first) / 3;
  const int my = static_cast<int>(model.second) / 4;
  const auto done = backend->execute_blocking(Action{action::LeftClick{{mx, my}, {}}});
  ASSERT_TRUE(done) << done.error().display_text();
  EXPECT_EQ(*done, std::nullopt);
  const auto [x, y] = screen_of(mx, my);
  const std::string at = std::to_string(x) + " " + std::to_string(y);
  EXPECT_TRUE(window.expect("down left " + at));
  EXPECT_TRUE(window.expect("up left " + at));
}

TEST_F(DesktopBackendTest, KeyCombinationAndTextReachTheWindow) {
  auto done = backend->execute_blocking(Action{action::Key{"ctrl+a"}});
  ASSERT_TRUE(done) << done.error().display_text();
  EXPECT_TRUE(window.expect("key down 17 29 0"));
  EXPECT_TRUE(window.expect("key down 65 30 0"));
  EXPECT_TRUE(window.expect("char U+0001"));  // Control-A
  EXPECT_TRUE(window.expect("key up 65 30 0"));
  EXPECT_TRUE(window.expect("key up 17 29 0"));

  done = backend->execute_blocking(Action{action::Type{"h\xC3\xA9"}});
  ASSERT_TRUE(done) << done.error().display_text();
  EXPECT_TRUE(window.expect("char U+0068"));
  EXPECT_TRUE(window.expect("char U+00E9"));
}

TEST_F(DesktopBackendTest, CursorPositionAnswersInModelPoints) {
  const int mx = static_cast<int>(model.first) * 3 / 4;
  const int my = static_cast<int>(model.second) / 2;
  ASSERT_TRUE(backend->execute_blocking(Action{action::MouseMove{{mx, my}}}));
  const auto [x, y] = screen_of(mx, my);
  EXPECT_TRUE(window.expect("move " + std::to_string(x) + " " + std::to_string(y)));
  const std::string wanted = "cursor at [" + std::to_string(mx) + ", " + std::to_string(my) + "]";
  std::optional<std::string> answer;
  // Wine reads the cursor back from the X server, which may not have seen the move yet.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (answer != wanted) {
    const auto done = backend->execute_blocking(Action{action::CursorPosition{}});
    ASSERT_TRUE(done) << done.error().display_text();
    answer = *done;
    if (answer != wanted) {
      if (std::chrono::steady_clock::now() > deadline) {
        break;
      }
      ::Sleep(kTryPauseMs);
    }
  }
  EXPECT_EQ(answer, wanted);
}

// Two windows of programs of their own in opposite corners of the screen, as the tray icon and
// an editor can be: the agent's clicks go back and forth between them, each far from the
// pointer's last place, and every one must land in the window it was aimed at. Right clicks, as
// they end without the pause of a left click and so come as fast as Wine's echoes of moves.
class DesktopBackendClickTest : public ::testing::Test {
 protected:
  static constexpr int kClicks = 60;

  static void SetUpTestSuite() { (void)::GetDesktopWindow(); }

  void SetUp() override {
    auto built = DesktopBackend::new_();
    ASSERT_TRUE(built) << built.error().display_text();
    backend.emplace(std::move(*built));
    model = backend->model_size();
    const std::string fault = corners.wait_shown([&](int x, int y) {
      EXPECT_TRUE(backend->execute_blocking(Action{action::MouseMove{model_of(x, y)}}));
    });
    ASSERT_EQ(fault, "");
  }

  void TearDown() override {
    if (HasFailure()) {
      corners.print_skipped();
    }
  }

  // The model point nearest a screen pixel, and the screen pixel that a model point maps to.
  agent_core::types::Coordinate model_of(int x, int y) const {
    return {static_cast<std::int32_t>(std::lround(double(x) * model.first / corners.width)),
            static_cast<std::int32_t>(std::lround(double(y) * model.second / corners.height))};
  }
  std::pair<int, int> screen_of(const agent_core::types::Coordinate& point) const {
    return {static_cast<int>(std::lround(double(point.x) * corners.width / model.first)),
            static_cast<int>(std::lround(double(point.y) * corners.height / model.second))};
  }

  tw::CornerWindows corners;
  std::optional<DesktopBackend> backend;
  std::pair<std::uint32_t, std::uint32_t> model;
};

TEST_F(DesktopBackendClickTest, EveryClickLandsInTheWindowAimedAt) {
  std::array<std::vector<std::string>, 2> expected;
  for (int click = 0; click < kClicks; ++click) {
    const auto& target = corners.aimed_at(click);
    // Each click at its own point of its window, so that every line names the click it came from.
    const auto point = model_of(target.left + 40 + click * 2, target.top + 40 + click * 2);
    const auto done = backend->execute_blocking(Action{action::RightClick{point, {}}});
    ASSERT_TRUE(done) << done.error().display_text();
    const auto [x, y] = screen_of(point);
    const std::string at = std::to_string(x - target.left) + " " + std::to_string(y - target.top);
    expected[click % 2].push_back("down right " + at);
    expected[click % 2].push_back("up right " + at);
  }
  const auto lines = tw::button_lines(corners.first.window, corners.second.window, 2 * kClicks,
                                      std::chrono::seconds(60));
  std::fprintf(stderr, "%d clicks: %d presses and releases went astray\n", kClicks,
               tw::astray(lines, expected));
  EXPECT_EQ(lines[0], expected[0]);
  EXPECT_EQ(lines[1], expected[1]);
}

}  // namespace
