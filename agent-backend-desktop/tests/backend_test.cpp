/*
 * Drives DesktopBackend over a fake screen and fake input and compares the input log, pauses
 * included, with the expected sequence. Most tests go through Fixture or run(), which execute an
 * action on a fresh backend; the closing "close" entry shows that the input connection was given
 * back. Sizing, rounding, combination parsing and monitor choice are also tested directly as plain
 * functions. The last test alone uses the real desktop of the system it runs on.
 */
#include "agent_backend_desktop/backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "support/encoding.hpp"
#include "testing/agent/desktop_doubles.hpp"
#include "testing/image.hpp"
#include "testing/runtime.hpp"

namespace {

namespace adb = agent_backend_desktop;
namespace action = agent_core::types::action;
using adb::Combo;
using adb::DesktopBackend;
using adb::Monitor;
using adb::NamedKey;
using agent_core::types::Action;
using agent_core::types::AgentError;
using testing::ElementsAre;
using testing::FakeInput;
using testing::FakeScreen;

// A backend over a fake screen of `width` x `height` and fake input whose pauses are logged.
struct Fixture {
  Fixture(std::uint32_t width, std::uint32_t height)
      : screen(std::make_shared<FakeScreen>(width, height)) {}

  // The backend shares the screen with the fixture, so a test can change the picture, size or
  // monitors after this call and see how an existing backend reacts.
  DesktopBackend build() {
    auto built = DesktopBackend::over(adb::Desktop{screen, input.opener()},
                                      testing::logging_sleeper(input));
    EXPECT_TRUE(built) << built.error().display_text();
    return std::move(*built);
  }

  std::shared_ptr<FakeScreen> screen;
  FakeInput input;
};

// Starts from a new fixture each time, so logs of different actions do not mix. The optional text
// an action returns goes to `result`, which is left untouched if the action fails.
std::vector<std::string> run(std::uint32_t width, std::uint32_t height, const Action& action,
                             std::optional<std::string>* result = nullptr) {
  Fixture f(width, height);
  const DesktopBackend backend = f.build();
  auto done = backend.execute_blocking(action);
  EXPECT_TRUE(done) << done.error().display_text();
  if (done && result != nullptr) {
    *result = *done;
  }
  return f.input.log();
}

TEST(DesktopModelSize, FitsIntoTheModelSideNeverEnlarged) {
  struct Case {
    std::uint32_t width, height, model_width, model_height;
  };
  // The picture is fitted into 1024 x 768 with its proportions kept. For 1920 x 1080 the width
  // decides, 1080 * 1024 / 1920 = 576; for 1280 x 1024 the height does, 1280 * 768 / 1024 = 960.
  // No side falls below 1: for 1 x 5000 the width would be 0.15 and becomes 1.
  const Case cases[] = {
      {1920, 1080, 1024, 576}, {3840, 2160, 1024, 576}, {2560, 1440, 1024, 576},
      {1280, 1024, 960, 768},  {800, 600, 800, 600},    {640, 480, 640, 480},
      {1024, 768, 1024, 768},  {0, 0, 1, 1},            {1, 1, 1, 1},
      {0, 1080, 1, 768},       {1920, 0, 1024, 1},      {1, 5000, 1, 768},
      {4294967295U, 1, 1024, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adb::model_size_for(c.width, c.height), std::pair(c.model_width, c.model_height))
        << c.width << "x" << c.height;
  }
  // The backend fixes it from its first picture of the primary monitor.
  for (const Case& c : {cases[0], cases[3], cases[4], cases[8]}) {
    // Covers a screen bound by its width, one bound by its height, one small enough to stay as it
    // is, and a single pixel.
    Fixture f(c.width, c.height);
    EXPECT_EQ(f.build().model_size(), std::pair(c.model_width, c.model_height));
  }
}

TEST(DesktopMapping, ModelPointsLandOnScreenPixelsAndBack) {
  Fixture f(2560, 1440);
  const DesktopBackend backend = f.build();
  // Both axes have the factor 2.5, so model point (512, 288) is screen pixel (1280, 720), and the
  // cursor there has to come back as the same model point.
  ASSERT_EQ(backend.model_size(), std::pair(1024U, 576U));
  ASSERT_TRUE(backend.execute_blocking(Action{action::MouseMove{{512, 288}}}));
  f.input.set_cursor(1280, 720);
  const auto answer = backend.execute_blocking(Action{action::CursorPosition{}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "cursor at [512, 288]");
  // Each action opens and closes a connection of its own, hence the two "close" entries.
  EXPECT_THAT(f.input.log(),
              ElementsAre("move 1280 720", "close", "cursor", "close"));
}

// The model keeps giving points in the size it was first told, so that size must stay while the
// mapping follows the screen.
TEST(DesktopMapping, ResolutionChangeKeepsModelSizeAndUsesNewScreenSize) {
  Fixture f(1280, 1024);
  const DesktopBackend backend = f.build();
  ASSERT_EQ(backend.model_size(), std::pair(960U, 768U));
  // The fake keeps its picture and its reported size apart; both have to change to imitate a new
  // resolution.
  f.screen->set_picture(FakeScreen::picture(1920, 1080, [](auto, auto) { return 0x102030U; }));
  f.screen->set_size(1920, 1080);

  const auto shot = backend.capture_blocking();
  ASSERT_TRUE(shot) << shot.error().display_text();
  // The wider picture is squeezed into the old model size, without regard to its proportions.
  EXPECT_EQ(shot->width, 960U);
  EXPECT_EQ(shot->height, 768U);
  const auto jpeg = support::base64_decode(shot->data);
  ASSERT_TRUE(jpeg);
  const auto image = testing::decode_image(*jpeg);
  EXPECT_EQ(image.width, 960);
  EXPECT_EQ(image.height, 768);

  ASSERT_TRUE(backend.execute_blocking(Action{action::MouseMove{{480, 384}}}));
  ASSERT_TRUE(backend.execute_blocking(Action{action::MouseMove{{960, 768}}}));
  // The factors are now 1920 / 960 = 2 and 1080 / 768 = 1.40625, so (480, 384) becomes (960, 540).
  // The model's far corner maps to (1920, 1080), one past the last pixel; the backend passes it on
  // unclamped.
  EXPECT_THAT(f.input.log(), ElementsAre("move 960 540", "close", "move 1920 1080", "close"));
}

TEST(DesktopMapping, RoundsHalvesAwayAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(adb::round_saturated(2.5), 3);
  EXPECT_EQ(adb::round_saturated(-2.5), -3);
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these values
  // need an answer of their own.
  EXPECT_EQ(adb::round_saturated(nan), 0);
  EXPECT_EQ(adb::round_saturated(inf), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(adb::round_saturated(-inf), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(adb::round_saturated(1e300), std::numeric_limits<std::int32_t>::max());
  // A model point far outside the picture saturates rather than wrapping.
  EXPECT_EQ(adb::map_axis(std::numeric_limits<std::int32_t>::max(), 3840, 1),
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(adb::map_axis(std::numeric_limits<std::int32_t>::min(), 3840, 1),
            std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(adb::map_axis(1, 1, 2), 1);  // 0.5 rounds up
}

TEST(DesktopCombo, ParsesKeyCombinations) {
  // A Combo holds the modifiers, the main key and the first part that names no key, in that order.
  struct Case {
    const char* text;
    Combo combo;
  };
  const auto ch = [](char32_t c) { return std::optional<adb::Key>(adb::Key{c}); };
  const auto named = [](NamedKey k) { return std::optional<adb::Key>(adb::Key{k}); };
  // Modifiers keep their order and repeats, and of several main keys the last one counts, so "a+b"
  // gives b. An unknown part leaves the combination without a main key whether it comes after one,
  // as in "a+f5", or before, as in "f5+a+pgup". Case, surrounding spaces and empty parts make no
  // difference.
  const Case cases[] = {
      {"Ctrl+Shift+T", {{NamedKey::Control, NamedKey::Shift}, ch(U't'), {}}},
      {"ctrl+ctrl+a", {{NamedKey::Control, NamedKey::Control}, ch(U'a'), {}}},
      {" CMD + Option +  Delete ", {{NamedKey::Meta, NamedKey::Alt}, named(NamedKey::Delete), {}}},
      {"win+super+meta+command", {std::vector(4, NamedKey::Meta), {}, {}}},
      {"control+opt+alt", {{NamedKey::Control, NamedKey::Alt, NamedKey::Alt}, {}, {}}},
      {"shift", {{NamedKey::Shift}, {}, {}}},
      {"\xC3\x89", {{}, ch(U'\u00E9'), {}}},                  // É lower-cased to é
      {"ctrl+\xCE\xA3", {{NamedKey::Control}, ch(U'\u03C3'), {}}},  // Σ to σ
      {"a+b", {{}, ch(U'b'), {}}},
      {"Return", {{}, named(NamedKey::Return), {}}},
      {"enter", {{}, named(NamedKey::Return), {}}},
      {"page_down", {{}, named(NamedKey::PageDown), {}}},
      {"PageUp", {{}, named(NamedKey::PageUp), {}}},
      {"esc", {{}, named(NamedKey::Escape), {}}},
      {"left", {{}, named(NamedKey::Left), {}}},
      {"+", {{}, {}, {}}},
      {"", {{}, {}, {}}},
      {"ctrl+f5", {{NamedKey::Control}, {}, std::string("f5")}},
      {"a+f5", {{}, {}, std::string("f5")}},
      {"f5+a+pgup", {{}, {}, std::string("f5")}},
      {"shift+tab", {{NamedKey::Shift}, named(NamedKey::Tab), {}}},
  };
  // The text is printed with a failure, as the table is checked in one loop.
  for (const Case& c : cases) {
    EXPECT_EQ(adb::parse_combo(c.text), c.combo) << c.text;
  }
}

TEST(DesktopKeys, KeyPressesModifiersAroundTheMainKey) {
  // Modifiers go down in the order written and up in reverse, with the main key inside them. The
  // pause comes after the last release.
  EXPECT_THAT(run(1920, 1080, Action{action::Key{"Ctrl+Shift+T"}}),
              ElementsAre("key down ctrl", "key down shift", "key down 't'", "key up 't'",
                          "key up shift", "key up ctrl", "sleep 220ms", "close"));
  // A modifier alone is still a key press, unlike in HoldKey below.
  EXPECT_THAT(run(1920, 1080, Action{action::Key{"shift"}}),
              ElementsAre("key down shift", "key up shift", "sleep 220ms", "close"));

  // A part that names no key presses nothing and tells the model so.
  std::optional<std::string> result;
  // Not even Control goes down, and no pause follows. The action counts as successful, so the
  // model reads the message as its answer.
  EXPECT_THAT(run(1920, 1080, Action{action::Key{"ctrl+f5"}}, &result), ElementsAre("close"));
  EXPECT_EQ(result, "no key named f5");
  EXPECT_THAT(run(1920, 1080, Action{action::HoldKey{"shift+F13", 1}}, &result),
              ElementsAre("close"));
  // The name comes back in lower case, as the parser lowers the text first.
  EXPECT_EQ(result, "no key named f13");
}

TEST(DesktopKeys, HoldKeyHoldsTheMainKeyAtMostFiveSeconds) {
  // Starts with a text so that the check for an empty result below proves it was overwritten.
  std::optional<std::string> result = "unset";
  EXPECT_THAT(run(1920, 1080, Action{action::HoldKey{"a", 10}}, &result),
              ElementsAre("key down 'a'", "sleep 5000ms", "key up 'a'", "close"));
  EXPECT_EQ(result, std::nullopt);
  // Without a main key there is nothing to hold, so neither a key nor a pause is logged.
  EXPECT_THAT(run(1920, 1080, Action{action::HoldKey{"shift", 10}}), ElementsAre("close"));
  // The modifiers are not used.
  EXPECT_THAT(run(1920, 1080, Action{action::HoldKey{"ctrl+return", 0.25}}),
              ElementsAre("key down return", "sleep 250ms", "key up return", "close"));
}

TEST(DesktopWait, WaitsAreBounded) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Negative and NaN durations do not sleep at all, rather than sleeping for zero time.
  EXPECT_THAT(run(800, 600, Action{action::Wait{-1}}), ElementsAre("close"));
  EXPECT_THAT(run(800, 600, Action{action::Wait{nan}}), ElementsAre("close"));
  // The limit is three seconds, so 7.5 is cut to 3000ms while 0.5 passes unchanged.
  EXPECT_THAT(run(800, 600, Action{action::Wait{7.5}}), ElementsAre("sleep 3000ms", "close"));
  EXPECT_THAT(run(800, 600, Action{action::Wait{0.5}}), ElementsAre("sleep 500ms", "close"));
}

TEST(DesktopScroll, DirectionsAndTheClamp) {
  struct Case {
    const char* direction;
    std::int32_t amount;
    const char* scrolled;
  };
  // The word picks axis and sign, and the amount is limited to 100 either way. "up" turns the sign
  // round, which for the smallest 32-bit value must not overflow: it ends as +100. A word that is
  // not known scrolls horizontally by the amount as given.
  const Case cases[] = {
      {"down", 3, "scroll vertical 3"},
      {"up", 3, "scroll vertical -3"},
      {"left", 3, "scroll horizontal -3"},
      {"right", 3, "scroll horizontal 3"},
      {"sideways", 3, "scroll horizontal 3"},
      {"Up", 3, "scroll horizontal 3"},  // words are compared exactly
      {"down", 1000000, "scroll vertical 100"},
      {"up", std::numeric_limits<std::int32_t>::min(), "scroll vertical 100"},
      {"down", -2, "scroll vertical -2"},
  };
  for (const Case& c : cases) {
    // The "shift" given with each scroll leaves no trace in the log: scrolling ignores modifiers.
    EXPECT_THAT(run(800, 600, Action{action::Scroll{{10, 20}, c.direction, c.amount, "shift"}}),
                ElementsAre("move 10 20", c.scrolled, "close"))
        << c.direction << " " << c.amount;
  }
}

TEST(DesktopActions, SettlePausesFollowActionsThatChangeTheScreen) {
  const std::string pause = "sleep 220ms";
  struct Case {
    Action action;
    std::vector<std::string> log;
  };
  // Left, double and triple clicks, drags and typing are followed by the pause; right and middle
  // clicks, moves and screenshots are not. In "shift+ctrl+x" only the modifiers matter to a click:
  // they go down after the move and up before the pause, and x is dropped.
  const Case cases[] = {
      {Action{action::LeftClick{{100, 50}, {}}},
       {"move 100 50", "down left", "up left", pause, "close"}},
      {Action{action::RightClick{{100, 50}, {}}}, {"move 100 50", "down right", "up right", "close"}},
      {Action{action::MiddleClick{{1, 2}, {}}}, {"move 1 2", "down middle", "up middle", "close"}},
      {Action{action::DoubleClick{{1, 2}, {}}},
       {"move 1 2", "down left", "up left", "down left", "up left", pause, "close"}},
      {Action{action::TripleClick{{1, 2}, {}}},
       {"move 1 2", "down left", "up left", "down left", "up left", "down left", "up left", pause,
        "close"}},
      {Action{action::LeftClickDrag{{1, 2}, {30, 40}}},
       {"move 1 2", "down left", "move 30 40", "up left", pause, "close"}},
      {Action{action::Type{"h\xC3\xA9"}}, {"text h\xC3\xA9", pause, "close"}},
      {Action{action::MouseMove{{5, 6}}}, {"move 5 6", "close"}},
      {Action{action::Screenshot{}}, {"close"}},
      {Action{action::LeftClick{{1, 2}, "shift+ctrl+x"}},
       {"move 1 2", "key down shift", "key down ctrl", "down left", "up left", "key up ctrl",
        "key up shift", pause, "close"}},
  };
  // run() itself expects success, so a failing action is reported there as well as by its log.
  for (const Case& c : cases) {
    EXPECT_EQ(run(800, 600, c.action), c.log) << c.action.debug_text();
  }
}

TEST(DesktopActions, FailuresBecomeBackendErrorsAndNothingStaysHeld) {
  struct Case {
    const char* failing;
    Action action;
    std::vector<std::string> log;
  };
  // The "release" entries come from closing the connection with something still held, while "key
  // up" is sent by the action itself. A refused press counts as held, so the refused left button
  // appears as "release left".
  const Case cases[] = {
      // The drag's second move fails after the press: closing lets go of the button.
      {"move 30", Action{action::LeftClickDrag{{1, 2}, {30, 40}}},
       {"move 1 2", "down left", "move 30 40", "release left", "close"}},
      // A refused click still releases the modifiers.
      {"down left", Action{action::LeftClick{{1, 2}, "ctrl"}},
       {"move 1 2", "key down ctrl", "down left", "key up ctrl", "release left", "close"}},
      // A refused modifier ends the action at once; the connection lets go of it.
      {"key down shift", Action{action::Key{"ctrl+shift+a"}},
       {"key down ctrl", "key down shift", "release key shift", "release key ctrl", "close"}},
      {"text", Action{action::Type{"x"}}, {"text x", "close"}},
      {"cursor", Action{action::CursorPosition{}}, {"cursor", "close"}},
      {"scroll", Action{action::Scroll{{0, 0}, "up", 1, {}}}, {"move 0 0", "scroll vertical -1", "close"}},
  };
  for (const Case& c : cases) {
    Fixture f(800, 600);
    const DesktopBackend backend = f.build();
    // The failing text is the start of a log entry: "move 30" refuses the drag's second move,
    // "move 30 40", but lets the first one through.
    f.input.fail_on(c.failing, "refused by the system");
    const auto done = backend.execute_blocking(c.action);
    ASSERT_FALSE(done) << c.failing;
    // The system's text has to arrive word for word, without further context added.
    EXPECT_EQ(done.error(), AgentError::backend("refused by the system")) << c.failing;
    EXPECT_EQ(f.input.log(), c.log) << c.failing;
  }

  Fixture f(800, 600);
  const DesktopBackend backend = f.build();
  // Changed after building, since the backend reads the size again for a later action, even for a
  // screenshot.
  f.screen->set_size(0, 600);
  auto done = backend.execute_blocking(Action{action::Screenshot{}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), AgentError::backend("could not read the screen size"));
  // Input is opened for each action and not when the backend is built, so an existing backend can
  // meet this failure.
  f.input.fail_open("input is not available");
  done = backend.execute_blocking(Action{action::LeftClick{{1, 1}, {}}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display_text(), "backend error: input is not available");
}

TEST(DesktopScreen, PicksThePrimaryMonitorEveryTime) {
  struct Case {
    std::vector<Monitor> monitors;
    std::uintptr_t picked;
  };
  // The flags have to equal kMonitorPrimary as a whole; a further bit disqualifies a monitor, as
  // in the last case.
  const Case cases[] = {
      {{{1, 0}, {2, adb::kMonitorPrimary}}, 2},
      {{{1, std::nullopt}, {2, 0}}, 1},                          // none primary: the first
      {{{1, std::nullopt}, {2, adb::kMonitorPrimary}}, 2},       // unreadable passed over
      {{{1, adb::kMonitorPrimary | 0x2}, {2, adb::kMonitorPrimary}}, 2},  // flags equal exactly
  };
  for (const Case& c : cases) {
    FakeScreen screen(10, 10);
    screen.set_monitors(c.monitors);
    const auto monitor = adb::primary(screen);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->handle, c.picked);
  }

  // A backend that already exists must look up the monitors again at each capture, so a list
  // changed after building decides which one is copied.
  Fixture f(800, 600);
  const DesktopBackend backend = f.build();
  f.screen->set_monitors(std::vector<Monitor>{{7, 0}, {9, adb::kMonitorPrimary}});
  ASSERT_TRUE(backend.capture_blocking());
  EXPECT_EQ(f.screen->captured().back().handle, 9U);

  f.screen->set_monitors(std::vector<Monitor>{});
  EXPECT_EQ(backend.capture_blocking().error(), AgentError::backend("no monitor found"));
  f.screen->set_monitors(std::unexpected(std::string("EnumDisplayMonitors failed: no")));
  EXPECT_EQ(backend.capture_blocking().error(),
            AgentError::backend("EnumDisplayMonitors failed: no"));
  // Building needs a first picture to fix the model size, so it fails for the same reason. The
  // empty sleeper is never called.
  EXPECT_EQ(DesktopBackend::over({f.screen, f.input.opener()}, {}).error(),
            AgentError::backend("EnumDisplayMonitors failed: no"));
  // A valid list is put back first, so that the capture itself is what fails.
  f.screen->set_monitors(std::vector<Monitor>{{1, adb::kMonitorPrimary}});
  f.screen->fail_capture("BitBlt failed: denied");
  EXPECT_EQ(backend.capture_blocking().error(), AgentError::backend("BitBlt failed: denied"));
}

TEST(DesktopCapture, GivesAStandardBase64JpegOfTheModelSize) {
  Fixture f(1920, 1080);
  // Left half red, right half blue.
  f.screen->set_picture(FakeScreen::picture(
      1920, 1080, [](std::uint32_t x, std::uint32_t) { return x < 960 ? 0xFF0000U : 0x0000FFU; }));
  const DesktopBackend backend = f.build();
  const auto shot = backend.capture_blocking();
  ASSERT_TRUE(shot) << shot.error().display_text();
  EXPECT_EQ(shot->media_type, "image/jpeg");
  EXPECT_EQ(shot->width, 1024U);
  EXPECT_EQ(shot->height, 576U);
  // Padded base64 comes in groups of four characters.
  ASSERT_EQ(shot->data.size() % 4, 0U);
  EXPECT_EQ(shot->data.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  const auto jpeg = support::base64_decode(shot->data);
  ASSERT_TRUE(jpeg);
  const auto image = testing::decode_image(*jpeg);
  ASSERT_EQ(image.width, 1024);
  ASSERT_EQ(image.height, 576);
  ASSERT_EQ(image.channels, 3);
  const auto pixel = [&](int x, int y) {
    // Rows follow one another without padding, three bytes a pixel: pixel (100, 100) starts at
    // (100 * 1024 + 100) * 3 = 307500.
    const std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + x) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // The border between the colours falls at column 512 after shrinking. Both points lie well away
  // from it, and the tolerance of 8 allows for JPEG loss.
  for (const auto& [x, y, r, b] : {std::array{100, 100, 255, 0}, std::array{900, 400, 0, 255}}) {
    const auto [pr, pg, pb] = pixel(x, y);
    EXPECT_NEAR(pr, r, 8) << x;
    EXPECT_NEAR(pg, 0, 8) << x;
    EXPECT_NEAR(pb, b, 8) << x;
  }

  // A picture that does not hold its own size is refused, not read past its end.
  auto broken = FakeScreen::picture(4, 4, [](auto, auto) { return 0U; });
  // A 4 x 4 picture needs 64 bytes, four for each pixel; this one keeps 10.
  broken.bgra.resize(10);
  f.screen->set_picture(broken);
  EXPECT_EQ(backend.capture_blocking().error().kind(), AgentError::Kind::Backend);
}

TEST(DesktopCapture, ShrinksCommonScreensEvenly) {
  // Shrinking an axis by 1.16 to 1.57 is where the resizer's own checks have misfired; debug
  // builds run with them on. The last case grows a picture smaller than the model size.
  struct Case {
    std::uint32_t width, height, model_width, model_height, picture_width, picture_height;
  };
  // The first pair of numbers fixes the model size when the backend is built, the last pair is the
  // picture captured afterwards. In the first four rows they agree: 1366 / 1024 is 1.33 and 1600 /
  // 1024 is 1.56. The fifth shrinks by 2 across and 1.41 down.
  const Case cases[] = {
      {1366, 768, 1024, 576, 1366, 768},  {1440, 900, 1024, 640, 1440, 900},
      {1600, 900, 1024, 576, 1600, 900},  {1280, 800, 1024, 640, 1280, 800},
      {1280, 1024, 960, 768, 1920, 1080}, {1920, 1080, 1024, 576, 800, 600},
  };
  static constexpr std::uint32_t kColour = 0x2060A0;
  for (const Case& c : cases) {
    Fixture f(c.width, c.height);
    const DesktopBackend backend = f.build();
    // Set after building, so that its size can differ from the one the model size came from.
    f.screen->set_picture(
        FakeScreen::picture(c.picture_width, c.picture_height, [](auto, auto) { return kColour; }));
    const auto shot = backend.capture_blocking();
    ASSERT_TRUE(shot) << shot.error().display_text();
    const auto jpeg = support::base64_decode(shot->data);
    ASSERT_TRUE(jpeg);
    const auto image = testing::decode_image(*jpeg);
    ASSERT_EQ(image.width, static_cast<int>(c.model_width)) << c.width;
    ASSERT_EQ(image.height, static_cast<int>(c.model_height)) << c.width;
    ASSERT_EQ(image.channels, 3);
    // Counts pixels with a channel more than 4 off. In an even picture, filter weights that do not
    // add up to 1 would show as a change of colour. One check on the count replaces up to 589824
    // separate ones.
    int off = 0;
    for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
      off += std::abs(image.pixels[i] - 0x20) > 4 || std::abs(image.pixels[i + 1] - 0x60) > 4 ||
             std::abs(image.pixels[i + 2] - 0xA0) > 4;
    }
    EXPECT_EQ(off, 0) << c.picture_width << "x" << c.picture_height << " to " << c.model_width
                      << "x" << c.model_height;
  }
}

// A pause blocks its thread, so it must not happen on the thread that runs the coroutines. The
// sleeper notes its thread instead of sleeping, which keeps the test quick.
TEST(DesktopAsync, WorkRunsOffTheRuntimeThreads) {
  auto screen = std::make_shared<FakeScreen>(800, 600);
  FakeInput input;
  // The sleeper is called from another thread than the one that set up the list.
  std::mutex mutex;
  std::vector<std::thread::id> sleepers;
  auto built = DesktopBackend::over({screen, input.opener()}, [&](std::chrono::nanoseconds) {
    std::lock_guard lock(mutex);
    sleepers.push_back(std::this_thread::get_id());
  });
  ASSERT_TRUE(built);
  auto backend = std::make_shared<DesktopBackend>(std::move(*built));
  // With a single runtime thread, one comparison is enough to show that the work ran elsewhere.
  testing::Runtime runtime(1);
  std::thread::id runtime_thread;
  const auto result = runtime.run([&]() -> boost::asio::awaitable<std::expected<std::optional<std::string>, AgentError>> {
    runtime_thread = std::this_thread::get_id();
    auto shot = co_await backend->capture();
    EXPECT_TRUE(shot);
    const Action hold{action::HoldKey{"a", 1}};  // named: g++ 12 frees temporaries in co_await twice
    co_return co_await backend->execute(hold);
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::nullopt);
  // Holding a key pauses once and the capture not at all, so exactly one entry is expected.
  ASSERT_EQ(sleepers.size(), 1U);
  EXPECT_NE(sleepers.front(), runtime_thread);
  EXPECT_EQ(backend->app_at(agent_core::backend::ModelPoint{1, 2}), std::nullopt);
}

TEST(DesktopSystem, BuildsOverThisSystemsDesktopWhereThereIsOne) {
  // On Windows this takes a real first picture and so needs a desktop session. Elsewhere
  // system_desktop() refuses, and that refusal has to arrive as a backend error.
  const auto backend = DesktopBackend::new_();
#if defined(_WIN32)
  ASSERT_TRUE(backend) << backend.error().display_text();
  EXPECT_GT(backend->model_size().first, 0U);
#else
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().kind(), AgentError::Kind::Backend);
#endif
}

}  // namespace
