#include "keltopc_host/logic/input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sarvin_wire/keys.hpp"
#include "testing/desktop_ports.hpp"

namespace {

namespace li = keltopc_host::logic::input;
namespace in = sarvin_wire::input;
using li::KeyRecord;
using li::MouseRecord;
using li::Record;
using keltopc_host_core::platform::DisplayGeom;
using sarvin_wire::MouseButton;

constexpr DisplayGeom kFullHd{0, 0, 1920, 1080};

// A key record as the injector sends it for a scan code.
Record key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  return KeyRecord{vk, scan, flags};
}
Record down(std::uint16_t scan, std::uint16_t vk = 0) {
  return key(vk, scan, li::kKeyScancode);
}
Record up(std::uint16_t scan, std::uint16_t vk = 0) {
  return key(vk, scan, li::kKeyScancode | li::kKeyUp);
}
Record mouse(std::uint32_t flags, std::int32_t data = 0) {
  return MouseRecord{0, 0, data, flags};
}
Record move(std::int32_t x, std::int32_t y) {
  return MouseRecord{x, y, 0, li::kMouseMoveAbsolute};
}

// Scan codes of set 1.
constexpr std::uint16_t kShiftScan = 0x2A;
constexpr std::uint16_t kControlScan = 0x1D;
constexpr std::uint16_t kAltScan = 0x38;
constexpr std::uint16_t kAScan = 0x1E;

class InjectorTest : public ::testing::Test {
 protected:
  std::vector<Record> apply(const sarvin_wire::InputFrame& event, std::uint64_t serial = 1,
                            DisplayGeom display = kFullHd) {
    injector.apply(serial, event, display);
    return port.take_records();
  }

  testing::RecordingInputPort port;
  li::Injector injector{port, false};
};

// --- Pure arithmetic -------------------------------------------------------------------------

TEST(InputMath, WheelIsThreeUnitsPerStepClampedAndHorizontalReversed) {
  EXPECT_EQ(li::wheel_data(5, 20000), (li::Wheel{32767, -15}));
  EXPECT_EQ(li::wheel_data(-20000, -20000), (li::Wheel{-32767, 32767}));
  EXPECT_EQ(li::wheel_data(1, -1), (li::Wheel{-3, -3}));
  EXPECT_EQ(li::wheel_data(0, 0), (li::Wheel{0, 0}));
}

TEST(InputMath, NormalisedPixelCentres) {
  struct Case {
    std::int64_t x, y;
    DisplayGeom desktop;
    std::uint32_t nx, ny;
  };
  const Case cases[] = {
      {0, 0, kFullHd, 17, 30},
      {1919, 1079, kFullHd, 65518, 65505},
      {-50, 5000, kFullHd, 17, 65505},           // outside: the nearest edge
      {-1920, 0, {-1920, 0, 3840, 1080}, 8, 30},  // a desktop left of the origin
      {7, 7, {0, 0, 1, 1}, 32768, 32768},         // a one-pixel desktop: its centre
      {0, 0, {0, 0, 0, 0}, 32768, 32768},         // no size counts as one pixel
  };
  for (const Case& c : cases) {
    EXPECT_EQ(li::pixel_to_virtual_norm(c.x, c.y, c.desktop), std::pair(c.nx, c.ny))
        << c.x << "," << c.y;
  }
}

TEST(InputMath, AbsolutePositionsAcrossADisplay) {
  using Pixel = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(li::absolute_pixel(65535, 65535, kFullHd), Pixel(1919, 1079));
  EXPECT_EQ(li::absolute_pixel(0, 0, kFullHd), Pixel(0, 0));
  EXPECT_EQ(li::absolute_pixel(65535, 0, {1920, 0, 2560, 1440}).first, 4479);
  EXPECT_EQ(li::absolute_pixel(32768, 32768, {-100, -50, 0, 0}), Pixel(-100, -50));
  EXPECT_EQ(li::map_absolute(65535, 65535, kFullHd, kFullHd), std::pair(65518U, 65505U));
  EXPECT_EQ(li::map_absolute(0, 0, kFullHd, kFullHd), std::pair(17U, 30U));
}

TEST(InputMath, ClampToDesktop) {
  EXPECT_EQ(li::clamp_to_desktop(-5, 2000, kFullHd), std::pair(0, 1079));
  EXPECT_EQ(li::clamp_to_desktop(2500, -1, {-1920, 0, 3840, 1080}), std::pair(1919, 0));
  EXPECT_EQ(li::clamp_to_desktop(10, 10, {3, 4, 0, 0}), std::pair(3, 4));
}

TEST(InputMath, DesktopSidesBelowTwoCountAsOne) {
  EXPECT_EQ(li::desktop_of({-10, 5, 0, -3}), (DisplayGeom{-10, 5, 1, 1}));
  EXPECT_EQ(li::desktop_of({0, 0, 1, 2}), (DisplayGeom{0, 0, 1, 2}));
}

TEST(InputMath, ModifierUsages) {
  EXPECT_EQ(li::canonical_modifier_hid(0x01), 0xE1);
  EXPECT_EQ(li::canonical_modifier_hid(0x02), 0xE0);
  EXPECT_EQ(li::canonical_modifier_hid(0x04), 0xE2);
  EXPECT_EQ(li::canonical_modifier_hid(0x08), 0xE3);
  for (const std::uint8_t other : {0x00, 0x03, 0x10, 0x80, 0xFF}) {
    EXPECT_EQ(li::canonical_modifier_hid(other), std::nullopt) << int{other};
  }
  // Bits 4 to 7 are ignored; the list is in bit order.
  EXPECT_EQ(li::missing_modifier_hids(0xFF, 0x00, true),
            (std::vector<std::uint16_t>{0xE1, 0xE0, 0xE2, 0xE3}));
  EXPECT_EQ(li::missing_modifier_hids(0x0F, 0x05, false),
            (std::vector<std::uint16_t>{0xE0, 0xE0}));
  EXPECT_EQ(li::sticky_modifier_diff(0x03, 0x0C, true),
            (li::ModifierDiff{{0xE2, 0xE3}, {0xE1, 0xE0}}));
}

// --- Events ----------------------------------------------------------------------------------

TEST_F(InjectorTest, PointerAtTargetsTheDisplaysPixelOverTheWholeDesktop) {
  EXPECT_THAT(apply(in::PointerAt{65535, 65535}), ::testing::ElementsAre(move(65518, 65505)));
  EXPECT_THAT(apply(in::PointerAt{0, 0}), ::testing::ElementsAre(move(17, 30)));

  // A second display right of the first: its last pixel is 4479 of a 4480-pixel desktop.
  port.set_virtual_screen({0, 0, 4480, 1440});
  const auto [nx, ny] = li::pixel_to_virtual_norm(4479, 0, {0, 0, 4480, 1440});
  EXPECT_THAT(apply(in::PointerAt{65535, 0}, 1, {1920, 0, 2560, 1440}),
              ::testing::ElementsAre(move(static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny))));
}

TEST_F(InjectorTest, PointerDeltaMovesFromTheCursorAndStopsAtTheEdges) {
  port.set_cursor(std::pair{100, 100});
  EXPECT_THAT(apply(in::PointerDelta{-500, 32767}),
              ::testing::ElementsAre(move(17, 65505)));
  port.set_cursor(std::nullopt);  // GetCursorPos failed: from the origin
  const auto [nx, ny] = li::pixel_to_virtual_norm(10, 20, kFullHd);
  EXPECT_THAT(apply(in::PointerDelta{10, 20}),
              ::testing::ElementsAre(move(static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny))));
}

TEST_F(InjectorTest, ButtonsClicksAndWheels) {
  EXPECT_THAT(apply(in::ButtonDown{MouseButton::Right, 7}),
              ::testing::ElementsAre(mouse(li::kMouseRightDown)));
  EXPECT_EQ(injector.state(1)->held_buttons, std::set{MouseButton::Right});
  // A button that is not held is released all the same.
  EXPECT_THAT(apply(in::ButtonUp{MouseButton::Middle}),
              ::testing::ElementsAre(mouse(li::kMouseMiddleUp)));
  EXPECT_THAT(apply(in::ButtonUp{MouseButton::Right}),
              ::testing::ElementsAre(mouse(li::kMouseRightUp)));
  EXPECT_TRUE(injector.state(1)->held_buttons.empty());

  EXPECT_THAT(apply(in::Click{MouseButton::Left, 0}),
              ::testing::ElementsAre(mouse(li::kMouseLeftDown), mouse(li::kMouseLeftUp)));
  EXPECT_THAT(apply(in::Click{MouseButton::Middle, 3}),
              ::testing::ElementsAre(mouse(li::kMouseMiddleDown), mouse(li::kMouseMiddleUp),
                                     mouse(li::kMouseMiddleDown), mouse(li::kMouseMiddleUp),
                                     mouse(li::kMouseMiddleDown), mouse(li::kMouseMiddleUp)));

  EXPECT_THAT(apply(in::Scroll{5, 20000, 2}),
              ::testing::ElementsAre(mouse(li::kMouseWheel, 32767), mouse(li::kMouseHWheel, -15)));
  EXPECT_THAT(apply(in::Scroll{-1, 0}), ::testing::ElementsAre(mouse(li::kMouseHWheel, 3)));
  EXPECT_THAT(apply(in::Scroll{0, 0}), ::testing::IsEmpty());
}

// Between a move and the button after it, Wine can hand a window the late echo of an earlier
// move, and a button on its own would go to that earlier place: after a move, every press and
// release names the pixel that the move went to, over the desktop as it is at the button.
TEST_F(InjectorTest, ButtonsGoWhereTheLastMovePutThePointer) {
  const auto at = [](std::int64_t x, std::int64_t y, DisplayGeom desktop, std::uint32_t flags) {
    const auto [nx, ny] = li::pixel_to_virtual_norm(x, y, desktop);
    return Record{MouseRecord{static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny), 0,
                              flags | li::kMouseMoveAbsolute}};
  };
  (void)apply(in::PointerAt{65535, 65535});
  EXPECT_THAT(apply(in::Click{MouseButton::Left, 2}),
              ::testing::ElementsAre(at(1919, 1079, kFullHd, li::kMouseLeftDown),
                                     at(1919, 1079, kFullHd, li::kMouseLeftUp),
                                     at(1919, 1079, kFullHd, li::kMouseLeftDown),
                                     at(1919, 1079, kFullHd, li::kMouseLeftUp)));
  // A display added since: the same pixel of the larger desktop.
  const DisplayGeom wide{0, 0, 3840, 1080};
  port.set_virtual_screen({0, 0, 3840, 1080});
  EXPECT_THAT(apply(in::ButtonDown{MouseButton::Right}),
              ::testing::ElementsAre(at(1919, 1079, wide, li::kMouseRightDown)));
  // A relative move goes from the cursor, and the button follows it there.
  port.set_cursor(std::pair{100, 100});
  EXPECT_THAT(apply(in::PointerDelta{5, -7}),
              ::testing::ElementsAre(at(105, 93, wide, li::kMouseMove)));
  EXPECT_THAT(apply(in::ButtonUp{MouseButton::Right}, 2),
              ::testing::ElementsAre(at(105, 93, wide, li::kMouseRightUp)));
  // Wheels are not aimed: they stay where the system has the pointer.
  EXPECT_THAT(apply(in::Scroll{0, 1}), ::testing::ElementsAre(mouse(li::kMouseWheel, 3)));
}

TEST_F(InjectorTest, KeyWithModifiersNotHeldWrapsThemAroundTheKey) {
  port.map_virtual_key(kAScan, 0x41);
  EXPECT_THAT(apply(in::HidKeyDown{0x04, 0x05}),
              ::testing::ElementsAre(down(kShiftScan), down(kAltScan), down(kAScan, 0x41),
                                     up(kAltScan), up(kShiftScan)));
  EXPECT_EQ(injector.state(1)->held_keys, std::set<std::uint16_t>{0x04});

  // With Shift held stickily, only Alt goes around the key; releases are wrapped too.
  (void)apply(in::Modifiers{0x01});
  EXPECT_THAT(apply(in::HidKeyUp{0x04, 0x05}),
              ::testing::ElementsAre(down(kAltScan), up(kAScan, 0x41), up(kAltScan)));
  EXPECT_EQ(injector.state(1)->held_keys, std::set<std::uint16_t>{0xE1});
}

TEST_F(InjectorTest, LeftGuiWithAndWithoutTheCommandMapping) {
  port.map_virtual_key(kControlScan, 0xA2);
  port.map_virtual_key(0xE05B, 0x44);  // the extended keys' own table wins over the system's
  EXPECT_THAT(apply(in::HidKeyDown{0xE3, 0}), ::testing::ElementsAre(down(kControlScan, 0xA2)));
  EXPECT_EQ(injector.state(1)->held_keys, std::set<std::uint16_t>{0xE0});

  li::Injector windows_keys(port, true);
  windows_keys.apply(1, in::HidKeyDown{0xE3, 0}, kFullHd);
  EXPECT_THAT(port.take_records(),
              ::testing::ElementsAre(key(0x5B, 0x5B, li::kKeyScancode | li::kKeyExtended)));
  EXPECT_EQ(windows_keys.state(1)->held_keys, std::set<std::uint16_t>{0xE3});
  windows_keys.apply(1, in::HidKeyUp{0xE3, 0}, kFullHd);
  EXPECT_THAT(port.take_records(),
              ::testing::ElementsAre(key(0x5B, 0x5B, li::kKeyScancode | li::kKeyExtended |
                                                        li::kKeyUp)));
}

TEST_F(InjectorTest, ExtendedKeysCarryTheirOwnVirtualKey) {
  port.map_virtual_key(0x20, 0x44);  // what Wine answers for E0 20: D
  EXPECT_THAT(apply(in::HidKeyDown{0x7F, 0}),  // Mute
              ::testing::ElementsAre(key(0xAD, 0x20, li::kKeyScancode | li::kKeyExtended)));
  EXPECT_THAT(apply(in::HidKeyUp{0x52, 0}),  // Up
              ::testing::ElementsAre(key(0x26, 0x48, li::kKeyScancode | li::kKeyExtended | li::kKeyUp)));
  // Every extended row of the scan-code table has one.
  for (const auto& row : sarvin_wire::keys::scancode_table()) {
    if (row.scan.extended) {
      EXPECT_TRUE(li::extended_virtual_key(row.scan.code)) << std::hex << row.usage;
    }
  }
  EXPECT_EQ(li::extended_virtual_key(0x1E), std::nullopt);
}

TEST_F(InjectorTest, MacKeyCodesGoThroughTheHidTable) {
  // macOS key code 0 is A.
  EXPECT_THAT(apply(in::KeyDown{0, 0}), ::testing::ElementsAre(down(kAScan)));
  EXPECT_TRUE(port.log_lines().empty());

  // Not in the table: one line, nothing injected, not even the modifiers.
  EXPECT_THAT(apply(in::KeyDown{0xFFFF, 0x0F}), ::testing::IsEmpty());
  EXPECT_THAT(port.log_lines(),
              ::testing::ElementsAre("keltopc-input: no HID usage for key event; dropped"));
}

TEST_F(InjectorTest, AUsageWithoutScanCodeIsLoggedAndStillCountsAsHeld) {
  EXPECT_THAT(apply(in::HidKeyDown{0x03, 0x01}),
              ::testing::ElementsAre(down(kShiftScan), up(kShiftScan)));
  EXPECT_THAT(port.log_lines(),
              ::testing::ElementsAre("keltopc-input: no Windows scancode for HID usage 0x3; dropped"));
  EXPECT_EQ(injector.state(1)->held_keys, std::set<std::uint16_t>{0x03});
}

TEST_F(InjectorTest, StickyModifiers) {
  EXPECT_THAT(apply(in::Modifiers{0x09}),
              ::testing::ElementsAre(down(kShiftScan), down(kControlScan)));
  EXPECT_EQ(injector.state(1)->held_keys, (std::set<std::uint16_t>{0xE0, 0xE1}));
  EXPECT_EQ(injector.state(1)->sticky_modifiers, 0x09);
  EXPECT_THAT(apply(in::Modifiers{0}), ::testing::ElementsAre(up(kShiftScan), up(kControlScan)));
  EXPECT_TRUE(injector.state(1)->held_keys.empty());

  // Control and Command both stand for Left Control; clearing either releases it.
  (void)apply(in::Modifiers{0x0A});
  EXPECT_THAT(apply(in::Modifiers{0x02}), ::testing::ElementsAre(up(kControlScan)));
  EXPECT_TRUE(injector.state(1)->held_keys.empty());
  EXPECT_EQ(injector.state(1)->sticky_modifiers, 0x02);
}

TEST_F(InjectorTest, TextIsTypedAsUnicodeUnitsWithSurrogatePairs) {
  const auto unicode = [](std::uint16_t unit, bool release) {
    return key(0, unit, li::kKeyUnicode | (release ? li::kKeyUp : 0));
  };
  EXPECT_THAT(apply(in::Text{"\xC3\xA9\xF0\x9F\x98\x80\n"}),
              ::testing::ElementsAre(unicode(0xE9, false), unicode(0xE9, true),
                                     unicode(0xD83D, false), unicode(0xD83D, true),
                                     unicode(0xDE00, false), unicode(0xDE00, true),
                                     unicode(0x0A, false), unicode(0x0A, true)));
  EXPECT_EQ(*injector.state(1), li::SessionState{});
}

TEST_F(InjectorTest, ReleaseLetsGoOfKeysThenButtonsAndForgetsTheSession) {
  (void)apply(in::HidKeyDown{0x04, 0});
  (void)apply(in::ButtonDown{MouseButton::Left});
  (void)apply(in::Modifiers{0x01});
  (void)apply(in::PointerAt{1, 1}, 2);  // another session keeps its record

  injector.release(1);
  // The button comes up where the other session's move left the pointer: there is one pointer.
  EXPECT_THAT(
      port.take_records(),
      ::testing::ElementsAre(up(kAScan), up(kShiftScan),
                             MouseRecord{17, 30, 0, li::kMouseLeftUp | li::kMouseMoveAbsolute}));
  EXPECT_EQ(injector.state(1), nullptr);
  EXPECT_NE(injector.state(2), nullptr);

  // The next event starts from an empty record: Shift is no longer sticky.
  EXPECT_THAT(apply(in::HidKeyDown{0x04, 0x01}),
              ::testing::ElementsAre(down(kShiftScan), down(kAScan), up(kShiftScan)));

  // Unknown and twice-released serials do nothing.
  injector.release(1);
  injector.release(1);
  injector.release(99);
  EXPECT_THAT(port.take_records(), ::testing::ElementsAre(up(kAScan)));
}

// The place a button names is the last move's while the session that made it lasts. After it
// has ended the owner may have moved the pointer, so a new session's button before any move of
// its own goes where the pointer is; a session that ends while another's move is the last keeps
// that one.
TEST_F(InjectorTest, ASessionsAimEndsWithIt) {
  const Record aimed_up{MouseRecord{17, 30, 0, li::kMouseLeftUp | li::kMouseMoveAbsolute}};
  (void)apply(in::PointerAt{0, 0}, 1);
  (void)apply(in::ButtonDown{MouseButton::Left}, 1);
  injector.release(1);
  EXPECT_THAT(port.take_records(), ::testing::ElementsAre(aimed_up));

  EXPECT_THAT(apply(in::Click{MouseButton::Left, 1}, 2),
              ::testing::ElementsAre(mouse(li::kMouseLeftDown), mouse(li::kMouseLeftUp)));

  (void)apply(in::PointerAt{0, 0}, 3);
  injector.release(2);
  EXPECT_THAT(apply(in::ButtonUp{MouseButton::Left}, 4), ::testing::ElementsAre(aimed_up));
}

// --- The queue -------------------------------------------------------------------------------

// The port is owned by the injector thread; the test keeps a view of it, can hold its sends and
// learns when the thread has let go of it.
struct SharedPort final : li::InputPort {
  explicit SharedPort(testing::RecordingInputPort& inner, std::atomic<bool>* gone = nullptr,
                      std::shared_future<void> gate = {})
      : inner(inner), gone(gone), gate(std::move(gate)) {}
  ~SharedPort() override {
    if (gone != nullptr) {
      gone->store(true);
    }
  }
  void send(const Record& record) override {
    if (gate.valid()) {
      gate.wait();
    }
    inner.send(record);
  }
  li::VirtualScreen virtual_screen() override { return inner.virtual_screen(); }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override { return inner.cursor(); }
  std::uint16_t virtual_key(std::uint16_t scan) override { return inner.virtual_key(scan); }
  void log(std::string_view line) override { inner.log(line); }
  testing::RecordingInputPort& inner;
  std::atomic<bool>* gone;
  std::shared_future<void> gate;
};

TEST(QueuedInputTest, JobsRunInOrderAcrossSessionsAndReleaseWaitsForThem) {
  testing::RecordingInputPort port;
  auto started = li::start_injector(std::make_unique<SharedPort>(port), false);
  ASSERT_TRUE(started);
  li::QueuedInput input = std::move(*started);

  input.inject(1, in::ButtonDown{MouseButton::Left}, kFullHd);
  input.inject(2, in::HidKeyDown{0x04, 0}, kFullHd);
  input.inject(1, in::Click{MouseButton::Right, 1}, kFullHd);
  input.release_all(2);
  // Everything queued before the release has been injected when it returns.
  EXPECT_THAT(port.records(),
              ::testing::ElementsAre(mouse(li::kMouseLeftDown), down(kAScan),
                                     mouse(li::kMouseRightDown), mouse(li::kMouseRightUp),
                                     up(kAScan)));

  input.release_all(1);
  input.release_all(1);  // released twice: acknowledged with nothing to do
  input.release_all(7);  // never used
  EXPECT_THAT(port.take_records(),
              ::testing::ElementsAre(mouse(li::kMouseLeftDown), down(kAScan),
                                     mouse(li::kMouseRightDown), mouse(li::kMouseRightUp),
                                     up(kAScan), mouse(li::kMouseLeftUp)));
}

TEST(QueuedInputTest, CopiesShareTheQueue) {
  testing::RecordingInputPort port;
  auto started = li::start_injector(std::make_unique<SharedPort>(port), true);
  ASSERT_TRUE(started);
  li::QueuedInput first = std::move(*started);
  li::QueuedInput second = first;
  second.inject(5, in::HidKeyDown{0xE3, 0}, kFullHd);
  first.release_all(5);
  EXPECT_THAT(port.records(),
              ::testing::ElementsAre(key(0x5B, 0x5B, li::kKeyScancode | li::kKeyExtended),
                                     key(0x5B, 0x5B, li::kKeyScancode | li::kKeyExtended | li::kKeyUp)));
}

TEST(QueuedInputTest, StopInjectsWhatIsQueuedThenJoinsTheThread) {
  testing::RecordingInputPort port;
  std::atomic<bool> gone{false};
  auto started = li::start_injector(std::make_unique<SharedPort>(port, &gone), false);
  ASSERT_TRUE(started);
  li::QueuedInput input = std::move(*started);
  li::QueuedInput copy = input;  // a sender that outlives the stop does not keep the thread

  input.inject(1, in::HidKeyDown{0x04, 0}, kFullHd);
  input.release_all(1);
  input.inject(1, in::ButtonDown{MouseButton::Left}, kFullHd);
  EXPECT_TRUE(input.stop(std::chrono::seconds(10)));
  // Joined: the thread is over and has let go of its port.
  EXPECT_TRUE(gone.load());
  EXPECT_THAT(port.take_records(),
              ::testing::ElementsAre(down(kAScan), up(kAScan), mouse(li::kMouseLeftDown)));

  // Later input is dropped and a release returns at once.
  copy.inject(1, in::ButtonUp{MouseButton::Left}, kFullHd);
  copy.release_all(1);
  EXPECT_TRUE(copy.stop(std::chrono::seconds(10)));
  EXPECT_THAT(port.take_records(), ::testing::IsEmpty());
}

TEST(QueuedInputTest, AStuckInjectorIsLetGoAtStop) {
  testing::RecordingInputPort port;
  std::atomic<bool> gone{false};
  std::promise<void> unblock;
  auto started = li::start_injector(
      std::make_unique<SharedPort>(port, &gone, unblock.get_future().share()), false);
  ASSERT_TRUE(started);
  li::QueuedInput input = std::move(*started);
  input.inject(1, in::HidKeyDown{0x04, 0}, kFullHd);
  EXPECT_FALSE(input.stop(std::chrono::milliseconds(10)));
  // Once the system lets it go it ends by itself.
  unblock.set_value();
  while (!gone.load()) {
    std::this_thread::yield();
  }
  EXPECT_THAT(port.take_records(), ::testing::ElementsAre(down(kAScan)));
}

}  // namespace
