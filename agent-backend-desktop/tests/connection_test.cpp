/*
 * Drives a RecordConnection with keys, buttons, moves, text and scrolling, and compares the input
 * records it sends with exact expected lists. The connection owns a recording port, and the test
 * shares that port's log, through which it also sets the layouts, the foreground thread and
 * refusals. A test makes its calls, drains the log with take() and compares order as well as
 * content. Several tests depend on state the connection keeps between calls: what is held down,
 * and where the last move went. close() is checked by the releases it sends for that state.
 */
#include "agent_backend_desktop/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/agent/desktop_doubles.hpp"

namespace {

namespace adb = agent_backend_desktop;
namespace rec = agent_backend_desktop::records;
using adb::NamedKey;
using rec::KeyRecord;
using rec::MouseRecord;
using rec::Record;
using testing::RecordingRecordPort;

// GoogleTest builds a new fixture for each test, so held keys, the last pointer position and
// layout settings do not carry over from one test to the next.
class RecordConnectionTest : public ::testing::Test {
 protected:
  // Moves the records out and leaves the log empty, so each comparison sees only what was sent
  // since the previous take().
  std::vector<Record> take() {
    std::lock_guard lock(log->mutex);
    return std::exchange(log->records, {});
  }

  // Must stay declared above connection, whose initializer passes it to the port; members are
  // initialised in declaration order.
  std::shared_ptr<RecordingRecordPort::Log> log = std::make_shared<RecordingRecordPort::Log>();
  adb::RecordConnection connection{std::make_unique<RecordingRecordPort>(log)};
};

// In the expected records the first field of Control is its scan code plus 0x100 (0x1D gives
// 0x11D), while Left carries 0x25 and the extended flag. A release repeats the press record with
// kKeyUp added.
TEST_F(RecordConnectionTest, NamedKeysGoByScanCodeWithTheirVirtualKey) {
  ASSERT_TRUE(connection.key(NamedKey::Control, true));
  ASSERT_TRUE(connection.key(NamedKey::Left, true));
  ASSERT_TRUE(connection.key(NamedKey::Left, false));
  ASSERT_TRUE(connection.key(NamedKey::Control, false));
  EXPECT_THAT(take(), testing::ElementsAre(
                          Record{KeyRecord{0x11D, 0x1D, rec::kKeyScancode}},
                          // Extended keys take the layout-free virtual key (VK_LEFT).
                          Record{KeyRecord{0x25, 0x4B, rec::kKeyScancode | rec::kKeyExtended}},
                          Record{KeyRecord{0x25, 0x4B,
                                           rec::kKeyScancode | rec::kKeyExtended | rec::kKeyUp}},
                          Record{KeyRecord{0x11D, 0x1D, rec::kKeyScancode | rec::kKeyUp}}));
}

// Covers the three ways a character can go: a plain key, a key wrapped in the layout's Shift, and
// Unicode records when the layout has no key for it. Letters are expected with the code of the
// capital and no scan code flag, so 'a' is {'A', 0x11, 0}.
TEST_F(RecordConnectionTest, CharactersGoThroughTheLayoutElseAsUnicode) {
  ASSERT_TRUE(connection.key(U'a', true));
  ASSERT_TRUE(connection.key(U'a', false));
  EXPECT_THAT(take(), testing::ElementsAre(Record{KeyRecord{'A', 'A' - 0x30, 0}},
                                           Record{KeyRecord{'A', 'A' - 0x30, rec::kKeyUp}}));
  // The layout's Shift goes down before the key and up after it.
  ASSERT_TRUE(connection.key(U'!', true));
  ASSERT_TRUE(connection.key(U'!', false));
  EXPECT_THAT(take(), testing::ElementsAre(
                          Record{KeyRecord{0x12A, 0x2A, rec::kKeyScancode}},
                          Record{KeyRecord{'1', '1' - 0x30, 0}},
                          Record{KeyRecord{'1', '1' - 0x30, rec::kKeyUp}},
                          Record{KeyRecord{0x12A, 0x2A, rec::kKeyScancode | rec::kKeyUp}}));
  // No key types these: Unicode, with a surrogate pair outside the basic plane.
  ASSERT_TRUE(connection.key(U'\u00E9', true));
  // Released without a press, yet both halves are expected, high one first: 0x1F600 - 0x10000 =
  // 0xF600, whose upper bits give 0xD800 + 0x3D = 0xD83D and lower ten bits 0xDC00 + 0x200 =
  // 0xDE00.
  ASSERT_TRUE(connection.key(U'\U0001F600', false));
  EXPECT_THAT(take(), testing::ElementsAre(
                          Record{KeyRecord{0, 0x00E9, rec::kKeyUnicode}},
                          Record{KeyRecord{0, 0xD83D, rec::kKeyUnicode | rec::kKeyUp}},
                          Record{KeyRecord{0, 0xDE00, rec::kKeyUnicode | rec::kKeyUp}}));
}

TEST_F(RecordConnectionTest, KeysGoThroughTheForegroundWindowsLayout) {
  {
    // The lock has to end with this block: take() locks the same mutex, and a std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard lock(log->mutex);
    log->thread_layouts[7] = RecordingRecordPort::kGermanLayout;
    // Thread 7 is only a key into thread_layouts. Under its German layout Shift and Return are
    // expected as scan code plus 0x200 (0x22A, 0x21C), which tells them apart from the 0x100
    // values of the calling thread's layout.
    log->foreground_thread = 7;
  }
  // A failed ASSERT here returns from the lambda only, not from the test; the record comparison
  // afterwards still shows a missing key.
  const auto type = [&](adb::Key key) {
    ASSERT_TRUE(connection.key(key, true));
    ASSERT_TRUE(connection.key(key, false));
  };
  type(U'y');
  type(U'/');
  type(NamedKey::Return);
  EXPECT_THAT(take(), testing::ElementsAre(
                          // Y sits where the calling thread's layout has Z.
                          Record{KeyRecord{'Y', 'Z' - 0x30, 0}},
                          Record{KeyRecord{'Y', 'Z' - 0x30, rec::kKeyUp}},
                          Record{KeyRecord{0x22A, 0x2A, rec::kKeyScancode}},
                          Record{KeyRecord{'7', '7' - 0x30, 0}},
                          Record{KeyRecord{'7', '7' - 0x30, rec::kKeyUp}},
                          Record{KeyRecord{0x22A, 0x2A, rec::kKeyScancode | rec::kKeyUp}},
                          Record{KeyRecord{0x21C, 0x1C, rec::kKeyScancode}},
                          Record{KeyRecord{0x21C, 0x1C, rec::kKeyScancode | rec::kKeyUp}}));

  // With no foreground window the keys are the calling thread's, where no key types '/'.
  {
    std::lock_guard lock(log->mutex);
    // The entry for thread 7 stays in the map, so the change in the next records comes from the
    // foreground thread alone.
    log->foreground_thread = 0;
  }
  type(U'y');
  type(U'/');
  EXPECT_THAT(take(), testing::ElementsAre(
                          Record{KeyRecord{'Y', 'Y' - 0x30, 0}},
                          Record{KeyRecord{'Y', 'Y' - 0x30, rec::kKeyUp}},
                          Record{KeyRecord{0, '/', rec::kKeyUnicode}},
                          Record{KeyRecord{0, '/', rec::kKeyUnicode | rec::kKeyUp}}));
}

TEST_F(RecordConnectionTest, AKeyIsLetGoOfAsItWasPressedWhateverTheLayoutBecame) {
  // Takes and drops the lock on each call, so the layout can be switched between a press and its
  // release.
  const auto foreground_layout = [&](adb::Layout layout) {
    std::lock_guard lock(log->mutex);
    log->thread_layouts[7] = layout;
    log->foreground_thread = 7;
  };
  // '/' on the German layout is Shift+7; '!' on the calling thread's is Shift+1.
  const std::vector<Record> slash_down{Record{KeyRecord{0x22A, 0x2A, rec::kKeyScancode}},
                                       Record{KeyRecord{'7', '7' - 0x30, 0}}};
  // The release mirrors the press: the key comes up first, then Shift.
  const std::vector<Record> slash_up{
      Record{KeyRecord{'7', '7' - 0x30, rec::kKeyUp}},
      Record{KeyRecord{0x22A, 0x2A, rec::kKeyScancode | rec::kKeyUp}}};

  // Released after the foreground window took another layout, where no key types '/'.
  foreground_layout(RecordingRecordPort::kGermanLayout);
  ASSERT_TRUE(connection.key(U'/', true));
  EXPECT_EQ(take(), slash_down);
  // A fresh lookup of '/' would now find no key and send a Unicode release, leaving Shift and 7
  // down; the expected records show that the release follows the stored press.
  foreground_layout(RecordingRecordPort::kOwnLayout);
  ASSERT_TRUE(connection.key(U'/', false));
  EXPECT_EQ(take(), slash_up);

  // And the other way round: pressed as Unicode, released as Unicode, never as a key with
  // Shift that did not go down.
  ASSERT_TRUE(connection.key(U'/', true));
  foreground_layout(RecordingRecordPort::kGermanLayout);
  ASSERT_TRUE(connection.key(U'/', false));
  EXPECT_THAT(take(),
              testing::ElementsAre(Record{KeyRecord{0, '/', rec::kKeyUnicode}},
                                   Record{KeyRecord{0, '/', rec::kKeyUnicode | rec::kKeyUp}}));

  // Closing lets go of the same records, in reverse order of the presses.
  ASSERT_TRUE(connection.key(U'/', true));
  foreground_layout(RecordingRecordPort::kOwnLayout);
  ASSERT_TRUE(connection.key(U'!', true));
  // Shift on this layout is 0x22A, so the 0x12A expected for '!' can only come from what was
  // stored at its press.
  foreground_layout(RecordingRecordPort::kGermanLayout);
  (void)take();
  connection.close();
  std::vector<Record> want{Record{KeyRecord{'1', '1' - 0x30, rec::kKeyUp}},
                           Record{KeyRecord{0x12A, 0x2A, rec::kKeyScancode | rec::kKeyUp}}};
  // '!' was pressed last and is released first, then '/', each with its own Shift.
  want.insert(want.end(), slash_up.begin(), slash_up.end());
  EXPECT_EQ(take(), want);

  // A key released without its press goes by the layout of the moment.
  ASSERT_TRUE(connection.key(U'/', false));
  // close() emptied the held keys, so '/' is looked up afresh, and the layout is still German.
  EXPECT_EQ(take(), slash_up);
}

TEST_F(RecordConnectionTest, PointerTextAndWheel) {
  // The expected numbers fit the pixel's centre on a 65536 scale, rounded down: (2 * 1919 + 1) *
  // 65536 / 3840 gives 65518, and (2 * 1079 + 1) * 65536 / 2160 gives 65505.
  ASSERT_TRUE(connection.move_to(1919, 1079));
  // An x left of the screen is clamped to column 0, whose centre is 65536 / 3840, rounded down to
  // 17; row 0 gives 30.
  ASSERT_TRUE(connection.move_to(-5, 0));
  ASSERT_TRUE(connection.button(adb::Button::Right, true));
  ASSERT_TRUE(connection.button(adb::Button::Right, false));
  ASSERT_TRUE(connection.text("h\xC3\xA9"));
  // One wheel record per step: 2 gives two of -120, so positive vertical steps turn the wheel
  // negative, whereas horizontal -1 keeps its sign. Zero steps succeed and send nothing.
  ASSERT_TRUE(connection.scroll(adb::Axis::Vertical, 2));
  ASSERT_TRUE(connection.scroll(adb::Axis::Horizontal, -1));
  ASSERT_TRUE(connection.scroll(adb::Axis::Vertical, 0));
  EXPECT_THAT(take(),
              testing::ElementsAre(
                  Record{MouseRecord{65518, 65505, 0, rec::kMouseMoveAbsolute}},
                  Record{MouseRecord{17, 30, 0, rec::kMouseMoveAbsolute}},
                  // Buttons name the pixel of the last move: between a move and a button,
                  // Wine can hand a window the late echo of an earlier move.
                  Record{MouseRecord{17, 30, 0, rec::kMouseRightDown | rec::kMouseMoveAbsolute}},
                  Record{MouseRecord{17, 30, 0, rec::kMouseRightUp | rec::kMouseMoveAbsolute}},
                  Record{KeyRecord{0, 'h', rec::kKeyUnicode}},
                  Record{KeyRecord{0, 'h', rec::kKeyUnicode | rec::kKeyUp}},
                  Record{KeyRecord{0, 0xE9, rec::kKeyUnicode}},
                  Record{KeyRecord{0, 0xE9, rec::kKeyUnicode | rec::kKeyUp}},
                  Record{MouseRecord{0, 0, -120, rec::kMouseWheel}},
                  Record{MouseRecord{0, 0, -120, rec::kMouseWheel}},
                  Record{MouseRecord{0, 0, -120, rec::kMouseHWheel}}));
  const auto cursor = connection.cursor();
  ASSERT_TRUE(cursor);
  // The last move was clamped to (0, 0), so this position is the port's answer and not the
  // remembered move.
  EXPECT_EQ(*cursor, std::pair(10, 20));
}

TEST_F(RecordConnectionTest, ButtonsGoWhereTheLastMovePutThePointer) {
  const auto at = [](std::int64_t x, std::int64_t y, std::uint32_t flags) {
    // Uses the library's own conversion, so this test checks which pixel a button names;
    // PointerTextAndWheel pins the numbers themselves.
    const auto [nx, ny] = rec::pixel_to_virtual_norm(x, y, {0, 0, 1920, 1080});
    return Record{MouseRecord{static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny), 0,
                              flags | rec::kMouseMoveAbsolute}};
  };
  // Before any move, where the pointer is.
  ASSERT_TRUE(connection.button(adb::Button::Middle, true));
  ASSERT_TRUE(connection.button(adb::Button::Middle, false));
  // A drag: pressed at its start, released at its end, and let go of on close where it was.
  ASSERT_TRUE(connection.move_to(100, 200));
  ASSERT_TRUE(connection.button(adb::Button::Left, true));
  ASSERT_TRUE(connection.move_to(300, 400));
  ASSERT_TRUE(connection.button(adb::Button::Left, false));
  ASSERT_TRUE(connection.button(adb::Button::Right, true));
  // Right is still held here, and its release must name (300, 400), the last move.
  connection.close();
  EXPECT_THAT(take(), testing::ElementsAre(
                          Record{MouseRecord{0, 0, 0, rec::kMouseMiddleDown}},
                          Record{MouseRecord{0, 0, 0, rec::kMouseMiddleUp}},
                          at(100, 200, rec::kMouseMove), at(100, 200, rec::kMouseLeftDown),
                          at(300, 400, rec::kMouseMove), at(300, 400, rec::kMouseLeftUp),
                          at(300, 400, rec::kMouseRightDown), at(300, 400, rec::kMouseRightUp)));
}

// Keys come up in reverse order of their presses, but buttons follow the keys: Left was pressed
// last and is still released last.
TEST_F(RecordConnectionTest, ClosingLetsGoOfKeysThenButtons) {
  ASSERT_TRUE(connection.key(NamedKey::Control, true));
  ASSERT_TRUE(connection.key(U'a', true));
  ASSERT_TRUE(connection.button(adb::Button::Left, true));
  (void)take();
  connection.close();
  EXPECT_THAT(take(), testing::ElementsAre(
                          Record{KeyRecord{'A', 'A' - 0x30, rec::kKeyUp}},
                          Record{KeyRecord{0x11D, 0x1D, rec::kKeyScancode | rec::kKeyUp}},
                          Record{MouseRecord{0, 0, 0, rec::kMouseLeftUp}}));
  connection.close();  // nothing is held any more
  EXPECT_TRUE(take().empty());
}

TEST_F(RecordConnectionTest, RefusedRecordsAreErrorsAndStillReleased) {
  // Zero makes the port refuse from the first record on; -1 below lets records through again.
  log->refuse_after = 0;
  const auto pressed = connection.button(adb::Button::Left, true);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error(), "SendInput failed: refused");
  EXPECT_EQ(connection.text("x").error(), "SendInput failed: refused");
  log->refuse_after = -1;
  // The refused press still counts as held, so closing sends its release. Refused records do not
  // enter the log, which is why only that release is found.
  connection.close();
  EXPECT_THAT(take(), testing::ElementsAre(Record{MouseRecord{0, 0, 0, rec::kMouseLeftUp}}));
}

}  // namespace
