/*
 * Checks what executing a tile action does to the system, without touching a real desktop. Each
 * test passes an action to `la::execute` with a fake window table and a port that records its
 * calls as text, then compares the recorded list or the returned error. The lists are compared
 * whole, so an extra call or a changed order fails a test. Fields on the port set the results its
 * calls give, which is how the failure paths are reached.
 */
#include "keltopc_host/logic/actions.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/window_table.hpp"

namespace {

namespace la = keltopc_host::logic::actions;
namespace act = sarvin_wire::action;
using keltopc_host_core::HostError;
using sarvin_wire::MediaKey;
using sarvin_wire::SystemControl;
using sarvin_wire::TileAction;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Has to spell the same path as process 7 in `SetUp`, since app ids are matched against the image
// path, letter case included.
constexpr std::string_view kEditor = "C:\\Apps\\editor.exe";

// The editor (process 7) with windows 10 and 11, the player (process 8) with window 20, and
// window 30 of the editor that no phone is shown (a hidden, message-only kind of window).
class ActionsTest : public ::testing::Test {
 protected:
  // Window 20 is added between 10 and 11, so an action on the editor has to skip a foreign window
  // and still keep the order.
  void SetUp() override {
    desktop.set_image(7, u"C:\\Apps\\editor.exe");
    desktop.set_image(8, u"C:\\Apps\\player.exe");
    desktop.add({.handle = 10, .pid = 7});
    desktop.add({.handle = 20, .pid = 8});
    desktop.add({.handle = 11, .pid = 7});
    desktop.add({.handle = 30, .pid = 7, .visible = false});
  }

  // Uses the fixture's port, whose calls add up over a test. Checks that need a list of their own
  // create another port.
  std::expected<void, HostError> run(const TileAction& action) {
    return la::execute(port, desktop, action);
  }

  testing::FakeDesktop desktop;
  testing::RecordingActionPort port;
};

// The bang decides wherever it stands: "odd!" has nothing after it and is still activated. Other
// text reaches the shell unsplit, so quotes, spaces and query strings arrive as they were typed.
TEST_F(ActionsTest, ALaunchTextWithABangIsAPackagedAppAndAnyOtherGoesToTheShell) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Contoso.Notes_8wekyb3d8bbwe!App", "activate Contoso.Notes_8wekyb3d8bbwe!App"},
      {"odd!", "activate odd!"},
      {"C:\\Windows\\notepad.exe", "shell_execute C:\\Windows\\notepad.exe"},
      {"https://example.com/a?b=c&d", "shell_execute https://example.com/a?b=c&d"},
      {"notepad \"C:\\x.txt\"", "shell_execute notepad \"C:\\x.txt\""},  // one file name, whole
  };
  for (const auto& [text, call] : cases) {
    testing::RecordingActionPort fresh;
    EXPECT_TRUE(la::execute(fresh, desktop, act::Launch{text}));
    EXPECT_THAT(fresh.calls(), ElementsAre(call));
  }
}

TEST_F(ActionsTest, TheShellSucceedsAbove32AndActivationFailuresKeepTheirStage) {
  // ShellExecute reports success with a value greater than 32, so 32 is the last failure and 33
  // the first success. The launch text stays the same, which shows that the number alone decides.
  port.shell_result = 32;
  EXPECT_EQ(run(act::Launch{"missing.exe"}).error(),
            HostError::not_found("could not launch missing.exe"));
  port.shell_result = 33;
  EXPECT_TRUE(run(act::Launch{"missing.exe"}));

  // The stage picks the kind of error: trouble with the manager is a general failure, while an app
  // that will not activate counts as not found and is named in the text.
  port.activation = std::unexpected(la::ActivationFailure{
      la::ActivationFailure::Manager, "Class not registered (0x80040154)"});
  EXPECT_EQ(run(act::Launch{"A!B"}).error(),
            HostError::failed("activation manager: Class not registered (0x80040154)"));
  port.activation = std::unexpected(la::ActivationFailure{
      la::ActivationFailure::Activation, "The app didn't start. (0x80270254)"});
  EXPECT_EQ(run(act::Launch{"A!B"}).error(),
            HostError::not_found("A!B: The app didn't start. (0x80270254)"));
}

TEST_F(ActionsTest, ShortcutsAreRefused) {
  EXPECT_EQ(run(act::RunShortcut{"Morning"}).error(),
            HostError::unsupported("Shortcuts are a macOS feature."));
  EXPECT_THAT(port.calls(), IsEmpty());
}

// The numbers are Windows virtual-key codes, 179 being play/pause; `v` is the press and `^` the
// release. The two unassigned keys must succeed without a call, so a phone that sends them gets no
// error.
TEST_F(ActionsTest, AMediaKeyIsOneTapOfItsVirtualKeyAndSixAndSevenDoNothing) {
  const std::vector<std::pair<MediaKey, std::string>> cases = {
      {MediaKey::PlayPause, "keys 179v 179^"},   {MediaKey::NextTrack, "keys 176v 176^"},
      {MediaKey::PreviousTrack, "keys 177v 177^"}, {MediaKey::VolumeUp, "keys 175v 175^"},
      {MediaKey::VolumeDown, "keys 174v 174^"},  {MediaKey::Mute, "keys 173v 173^"},
  };
  for (const auto& [key, call] : cases) {
    testing::RecordingActionPort fresh;
    EXPECT_TRUE(la::execute(fresh, desktop, act::MediaKey{key}));
    EXPECT_THAT(fresh.calls(), ElementsAre(call));
  }
  EXPECT_TRUE(run(act::MediaKey{MediaKey::Unassigned6}));
  EXPECT_TRUE(run(act::MediaKey{MediaKey::Unassigned7}));
  EXPECT_THAT(port.calls(), IsEmpty());
}

TEST_F(ActionsTest, SystemControls) {
  EXPECT_TRUE(run(act::SystemControl{SystemControl::Sleep}));
  EXPECT_TRUE(run(act::SystemControl{SystemControl::Lock}));
  EXPECT_TRUE(run(act::SystemControl{SystemControl::ScreenSaver}));
  EXPECT_TRUE(run(act::SystemControl{SystemControl::TaskView}));
  EXPECT_TRUE(run(act::SystemControl{SystemControl::ShowDesktop}));
  // 91 is the left Windows key, 9 is Tab and 68 is D. The Windows key goes down first and up last,
  // so that the other key is pressed while it is held.
  EXPECT_THAT(port.calls(), ElementsAre("suspend", "lock", "screen_saver", "keys 91v 9v 9^ 91^",
                                        "keys 91v 68v 68^ 91^"));

  // The failure cases come after the list comparison, because further runs use the same port and
  // could add to its calls.
  port.suspends = false;
  EXPECT_EQ(run(act::SystemControl{SystemControl::Sleep}).error(),
            HostError::unsupported("this machine would not suspend"));
  port.lock_result = std::unexpected(std::string("Access is denied. (0x80070005)"));
  EXPECT_EQ(run(act::SystemControl{SystemControl::Lock}).error(),
            HostError::failed("lock: Access is denied. (0x80070005)"));
}

// The app id names the editor but window 20 belongs to the player, and the handle wins: the
// foreground right goes to process 8, not 7. Being minimized, the window is restored before
// anything else.
TEST_F(ActionsTest, FocusTakesAnyListedWindowWhateverTheAppId) {
  desktop.window(20).minimized = true;
  EXPECT_TRUE(run(act::FocusWindow{std::string(kEditor), 20}));  // the player's window
  EXPECT_THAT(port.calls(), ElementsAre("restore 20", "allow_foreground 4242", "allow_foreground 8",
                                        "keys 18v 18^", "set_foreground 20"));
}

// Handle 0 means that no window was named, so the app id decides and 10 comes before 11. Nothing
// is restored, because the window is not minimized.
TEST_F(ActionsTest, FocusWithoutAHandleTakesTheAppsFirstWindow) {
  EXPECT_TRUE(run(act::FocusWindow{std::string(kEditor), 0}));
  EXPECT_THAT(port.calls(), ElementsAre("allow_foreground 4242", "allow_foreground 7",
                                        "keys 18v 18^", "set_foreground 10"));
}

TEST_F(ActionsTest, WindowHandlesThePhoneWasNotShownAreRefused) {
  // 30 exists but is not listed; 99 does not exist; 0 names no window.
  for (const std::uint32_t window : {30U, 99U}) {
    EXPECT_EQ(run(act::FocusWindow{std::string(kEditor), window}).error(),
              HostError::not_found(fmt::format("no window {}", window)));
  }
  // 0 is tried here but not in the loop above: for focusing it asks for the app's first window,
  // while closing has no app to fall back on and refuses it.
  for (const std::uint32_t window : {0U, 30U, 99U}) {
    EXPECT_EQ(run(act::CloseWindow{window}).error(),
              HostError::not_found(fmt::format("no window {}", window)));
  }
  EXPECT_THAT(port.calls(), IsEmpty());
}

TEST_F(ActionsTest, AppWideActionsActOnEveryListedWindowOfTheAppInOrder) {
  // Of the four windows, 20 belongs to another app and 30 is not listed, which leaves 10 and 11.
  EXPECT_TRUE(run(act::HideApp{std::string(kEditor)}));
  EXPECT_THAT(port.calls(), ElementsAre("minimize 10", "minimize 11"));

  testing::RecordingActionPort failing;
  // A close request that cannot be posted is not reported and does not stop the loop: window 11
  // still gets its own, and the action succeeds.
  failing.posts_succeed = false;
  EXPECT_TRUE(la::execute(failing, desktop, act::QuitApp{std::string(kEditor)}));
  EXPECT_THAT(failing.calls(), ElementsAre("post_close 10", "post_close 11"));

  testing::RecordingActionPort closing;
  closing.posts_succeed = false;
  EXPECT_TRUE(la::execute(closing, desktop, act::CloseWindow{20}));
  EXPECT_THAT(closing.calls(), ElementsAre("post_close 20"));
}

TEST_F(ActionsTest, AnAppWithoutListedWindowsIsRefusedByEveryAppWideAction) {
  // The last entry is the editor's path in lower case. It is refused like the missing app, which
  // pins the comparison of app ids as case-sensitive.
  const std::vector<TileAction> actions = {act::FocusWindow{"C:\\Apps\\gone.exe", 0},
                                           act::HideApp{"C:\\Apps\\gone.exe"},
                                           act::QuitApp{"C:\\Apps\\gone.exe"},
                                           act::HideApp{"c:\\apps\\editor.exe"}};
  for (const auto& action : actions) {
    const auto result = run(action);
    // An assertion, not an expectation, because reading `error()` from a successful result is
    // undefined.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HostError::NotFound);
    EXPECT_TRUE(result.error().text().starts_with("no window for "));
  }
  EXPECT_THAT(port.calls(), IsEmpty());
}

}  // namespace
