/*
 * Drives the tray controller by hand: a test passes it UI events through `handle` or menu ids
 * through `menu_command`, then reads what the fake tray, windows and clipboard recorded and what
 * state the real host is in. No loop drains the channel here. Work the controller starts on the
 * runtime posts its result to `channel_`, and the test has to fetch it with `next_event` and pass
 * it to `handle` before the controller acts on it. The last test covers the bridge that turns host
 * callbacks into such events.
 */
#include "keltopc_host/logic/tray_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "keltopc_host/logic/status.hpp"
#include "keltopc_host/logic/tray_actions.hpp"
#include "testing/desktop_ports.hpp"
#include "testing/host_harness.hpp"

namespace {

namespace ta = keltopc_host::logic::tray_app;
namespace ui = keltopc_host::logic::tray_app::ui_event;
namespace st = keltopc_host::logic::status;
using keltopc_host_core::platform::HostState;
using keltopc_host_core::platform::PairingView;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The native windows with no window at all: toasts are refused unless a test allows them.
class FakeWindows final : public ta::NativeWindows {
 public:
  // The text is recorded even when the toast is refused. Returning false makes the controller keep
  // the message as its notice, which is why most tests can read `notice()`.
  bool toast(std::string_view title, std::string_view body) override {
    toasts.push_back(std::string(title) + ": " + std::string(body));
    return toasts_shown;
  }
  // A failure leaves `shown` and `open` as they were, so a test can tell a refused window from an
  // opened one.
  std::expected<void, std::string> show_pairing(const PairingView& view) override {
    if (pairing_error) {
      return std::unexpected(*pairing_error);
    }
    shown.push_back(view.code);
    open = true;
    return {};
  }
  void close_pairing() override {
    open = false;
    ++closes;
  }
  bool pairing_open() const override { return open; }
  void open_settings(ta::TrayController& /*tray*/) override { ++settings_opened; }
  // Only the relay address is kept, which is enough to show that the form reached the windows
  // unchanged.
  void settings_submitted(ta::TrayController& /*tray*/,
                          keltopc_host::logic::settings::SettingsSubmission submission) override {
    submitted.push_back(submission.relay_override);
  }
  void close_settings() override {}

  bool toasts_shown = false;
  std::optional<std::string> pairing_error;
  std::vector<std::string> toasts;
  std::vector<std::string> shown;
  bool open = false;
  int closes = 0;
  int settings_opened = 0;
  std::vector<std::string> submitted;
};

class TrayAppTest : public ::testing::Test {
 protected:
  static constexpr keltopc_host::logic::clipboard::Window kOwner = 0x42;

  // The controller is built in the body, once the members its ports and callbacks use exist. It is
  // also the last member, so it is destroyed before them.
  TrayAppTest() {
    controller_.emplace(
        ta::TrayPorts{tray_, windows_, clipboard_, kOwner, *fixture_.fake.host_info,
                      [this](bool enabled) -> std::expected<void, std::string> {
                        // Recorded before the error is returned, so a refused change still counts
                        // as a call.
                        run_key_calls_.push_back(enabled);
                        if (run_key_error_) {
                          return std::unexpected(*run_key_error_);
                        }
                        return {};
                      },
                      [this] { return now_; }, fixture_.runtime.executor(),
                      ta::UiSender(channel_, [this] { ++wakes_; }), marker_},
        keltopc_host::logic::settings::Settings{}, "unused", false);
  }

  ta::TrayController& tray() { return *controller_; }

  // Nothing tells the controller that the host is up except this event. Tests that need the host
  // running before the controller hears of it do the two steps themselves.
  void start_host() {
    fixture_.start();
    tray().handle(ui::HostStarted{fixture_.host()});
  }

  // The next event the controller's own tasks send back.
  ta::UiEvent next_event() {
    // The event comes from a runtime thread, so it is polled for. If none arrives in time the
    // expectation fails and a placeholder event is returned, which then fails the caller's check
    // of the event type instead of reading an empty optional.
    std::optional<ta::UiEvent> event;
    EXPECT_TRUE(testing::HostFixture::eventually([&] {
      event = channel_->try_receive();
      return event.has_value();
    }));
    return event ? std::move(*event) : ta::UiEvent(ui::PairingCancelled{});
  }

  // Returns the last status text set since the calls were last taken, or an empty string if there
  // was none. Taking the calls empties the record, so a second call without a change in between
  // returns nothing. The prefix "text status " is 12 characters long, hence the `substr(12)`.
  std::string status_line() {
    std::string line;
    for (const auto& call : tray_.take_calls()) {
      if (call.starts_with("text status ")) {
        line = call.substr(12);
      }
    }
    return line;
  }

  testing::HostFixture fixture_;
  // Paired before any test starts the host, so the host comes up with one device. The ampersand in
  // the name shows where it must be doubled and where it must stay single.
  testing::PhoneKeys phone_ = fixture_.pair_phone("Tom & Jerry");
  testing::RecordingTrayPort tray_;
  FakeWindows windows_;
  testing::FakeClipboardPort clipboard_;
  keltopc_host::logic::startup::PairingLinkMarker marker_;
  std::shared_ptr<ta::UiChannel> channel_ = std::make_shared<ta::UiChannel>();
  std::atomic<int> wakes_ = 0;  // counted on the runtime's threads
  std::vector<bool> run_key_calls_;
  std::optional<std::string> run_key_error_;
  // The controller's clock reads this value, so time passes only when a test moves it.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::optional<ta::TrayController> controller_;
};

TEST_F(TrayAppTest, PairingAskedForBeforeTheHostStartedOpensWhenItDoes) {
  tray().begin();
  EXPECT_EQ(status_line(), st::kStarting);
  EXPECT_THAT(tray_.devices(), ElementsAre(" Starting\u2026"));

  tray().menu_command("pair-new");
  tray().menu_command("copy-link");  // nothing to copy without a host
  // The request is remembered rather than dropped. The HostStarted event then carries it out and
  // sets the pending state back to None.
  EXPECT_EQ(tray().pending_pairing(), ta::PendingPairing::Requested);
  start_host();
  EXPECT_EQ(tray().pending_pairing(), ta::PendingPairing::None);
  EXPECT_TRUE(fixture_.host().state().pairing_open);
  EXPECT_TRUE(tray().snapshot().pairing_open);
  EXPECT_EQ(status_line(), "1 paired, 0 connected, pairing open");
  // In a Windows menu a single ampersand marks the access key, so the name's own one is doubled to
  // be shown.
  EXPECT_THAT(tray_.devices(),
              ElementsAre("revoke:" + phone_.id.to_hex() + " Revoke Tom && Jerry"));

  // The host tells the UI about the window it opened; the tray shows it.
  ASSERT_TRUE(fixture_.fake.ui->pairing_changes().size() >= 1U);
  tray().handle(ui::PairingChanged{fixture_.fake.ui->pairing_changes().back()});
  ASSERT_EQ(windows_.shown.size(), 1U);
  EXPECT_EQ(windows_.shown[0], fixture_.fake.ui->pairing_changes().back()->code);

  // The window's Cancel stops the host's pairing; its end closes the window.
  tray().handle(ui::PairingCancelled{});
  EXPECT_FALSE(fixture_.host().state().pairing_open);
  tray().handle(ui::PairingChanged{std::nullopt});
  EXPECT_FALSE(windows_.open);
  EXPECT_FALSE(tray().snapshot().pairing_open);
}

// The cancel has no host to act on yet, so it is kept as pending. The host then opens pairing by
// itself before the controller learns of it, and handling HostStarted has to stop that pairing and
// clear the pending state.
TEST_F(TrayAppTest, ACancelBeforeTheHostStartedStopsThePairingItOpened) {
  tray().handle(ui::PairingCancelled{});
  EXPECT_EQ(tray().pending_pairing(), ta::PendingPairing::Cancelled);
  fixture_.start();
  (void)fixture_.host().start_pairing();
  tray().handle(ui::HostStarted{fixture_.host()});
  EXPECT_FALSE(fixture_.host().state().pairing_open);
  EXPECT_EQ(tray().pending_pairing(), ta::PendingPairing::None);
}

// A failed start gives the controller no host. It asks the loop to quit and leaves the text for
// whoever ends the loop to take.
TEST_F(TrayAppTest, AHostThatDidNotStartEndsTheLoopWithItsText) {
  tray().handle(ui::HostStarted{std::unexpected(std::string("the host did not start: no"))});
  EXPECT_TRUE(tray().quit_requested());
  EXPECT_EQ(tray().take_fatal(), "the host did not start: no");
  EXPECT_FALSE(tray().host().has_value());
}

TEST_F(TrayAppTest, AWindowThatCannotOpenStopsPairingAndSaysWhy) {
  start_host();
  (void)fixture_.host().start_pairing();
  // Pairing is already open on the host, so the refused window must also stop it there; otherwise
  // the host would go on pairing with no code on screen.
  windows_.pairing_error = "no room on the desktop";
  tray().handle(ui::PairingChanged{PairingView{"link", "123456", "PC", 120}});
  EXPECT_FALSE(fixture_.host().state().pairing_open);
  EXPECT_EQ(tray().notice(), "Could not open the pairing window: no room on the desktop");
}

TEST_F(TrayAppTest, HostErrorsAreAnnouncedOnceAndTheStatusClickHidesThem) {
  start_host();
  (void)tray_.take_calls();
  // Starts from the host's real state so that the counts stay right and only the error differs.
  HostState failing = fixture_.host().state();
  failing.last_error = "the relay refused us";

  tray().handle(ui::StateChanged{failing});
  EXPECT_THAT(windows_.toasts, ElementsAre("Kelto PC needs attention: the relay refused us"));
  EXPECT_EQ(status_line(), "Error: the relay refused us (click to dismiss)");
  // The same error delivered again must not raise a second toast.
  tray().handle(ui::StateChanged{failing});
  EXPECT_EQ(windows_.toasts.size(), 1U);

  tray().menu_command("status");
  EXPECT_FALSE(tray().tracker().current().has_value());
  EXPECT_FALSE(tray().notice().has_value());
  EXPECT_EQ(status_line(), "1 paired, 0 connected");
  tray().handle(ui::StateChanged{failing});  // still failing: stays hidden
  EXPECT_EQ(windows_.toasts.size(), 1U);
  // `status_line` above emptied the record, so an empty list here means the repeated, dismissed
  // error did not touch the tray at all.
  EXPECT_EQ(tray_.take_calls(), std::vector<std::string>{});
}

TEST_F(TrayAppTest, AnErrorWithinFiveSecondsOfAPairingChangeIsPairingRelated) {
  start_host();
  struct Case {
    std::chrono::milliseconds after_change;
    bool related;
  };
  // The window is open at its end: 4999 ms after the change is related, 5000 ms is not. An error
  // timed 1 ms before the change counts as related too.
  for (const Case& c : {Case{std::chrono::milliseconds(4999), true},
                        Case{std::chrono::milliseconds(5000), false},
                        Case{std::chrono::milliseconds(-1), true}}) {
    SCOPED_TRACE(c.after_change.count());
    // Each round starts with no current error and a fresh pairing change at the present time; the
    // clock is moved back at the end so that rounds do not add up.
    tray().handle(ui::StateChanged{HostState{}});  // no error: the tracker forgets
    tray().handle(ui::PairingChanged{std::nullopt});
    now_ += c.after_change;
    HostState failing;
    failing.last_error = "wrong code " + std::to_string(c.after_change.count());
    tray().handle(ui::StateChanged{failing});
    EXPECT_EQ(tray().tracker().current_is_pairing_related(), c.related);
    now_ -= c.after_change;
  }
  // An open pairing makes any new error pairing-related, whenever the last change was.
  now_ += std::chrono::minutes(1);
  // A minute has passed since the last change, far beyond five seconds, so only the `pairing_open`
  // flag can make this error related.
  tray().handle(ui::StateChanged{HostState{}});
  HostState pairing;
  pairing.pairing_open = true;
  pairing.last_error = "the relay dropped the pairing";
  tray().handle(ui::StateChanged{pairing});
  EXPECT_TRUE(tray().tracker().current_is_pairing_related());
}

TEST_F(TrayAppTest, ThePairingLinkLeavesTheClipboardOnlyWhileItIsStillThere) {
  start_host();
  tray().handle(ui::CopyLink{"https://pair.example/#1"});
  tray().handle(ui::CopyLink{"https://pair.example/#2"});
  EXPECT_EQ(tray().notice(),
            "Pairing link copied: Paste it into the browser's pairing box. It leaves the "
            "clipboard when pairing ends.");
  EXPECT_EQ(clipboard_.last_owner(), kOwner);
  // The marker holds the clipboard's sequence number after the controller's own write. This is how
  // the end of pairing can tell whether the link is still what the clipboard holds.
  EXPECT_EQ(marker_.value(), clipboard_.sequence_number());
  tray().handle(ui::PairingChanged{std::nullopt});
  EXPECT_TRUE(clipboard_.contents().empty());

  tray().handle(ui::CopyLink{"https://pair.example/#3"});
  // Another write moves the sequence number on, so the end of pairing must leave this text alone.
  // The marker is cleared all the same.
  clipboard_.put_text_units(std::u16string(u"mine") + u'\0');
  tray().handle(ui::PairingChanged{std::nullopt});
  EXPECT_FALSE(clipboard_.contents().empty());
  EXPECT_FALSE(marker_.value().has_value());

  // With opens refused the copy fails, and the notice says so. Only its beginning is checked,
  // since the reason follows it.
  clipboard_.refuse_opens(100);
  tray().handle(ui::CopyLink{"https://pair.example/#4"});
  EXPECT_THAT(tray().notice(), testing::Optional(HasSubstr("Could not copy the pairing link: ")));
}

TEST_F(TrayAppTest, RevokingReportsBackThroughTheChannel) {
  start_host();
  const std::string id = phone_.id.to_hex();

  struct Bad {
    std::string id;
  };
  // Too short, the right length but not hexadecimal, and 62 digits, which is 31 bytes instead of
  // 32. Each is refused at once, so no task runs and the channel stays empty.
  for (const Bad& bad : {Bad{"abc"}, Bad{std::string(64, 'g')}, Bad{std::string(62, 'a')}}) {
    tray().menu_command("revoke:" + bad.id);
    EXPECT_EQ(tray().notice(), "Could not revoke the device: Its id is not valid.") << bad.id;
  }
  EXPECT_EQ(channel_->try_receive().has_value(), false);

  // A valid id is revoked on the runtime. The notice and the device list change only when the
  // RevokeDone event is handled.
  tray().menu_command("revoke:" + id);
  auto done = next_event();
  ASSERT_TRUE(std::holds_alternative<ui::RevokeDone>(done));
  EXPECT_EQ(std::get<ui::RevokeDone>(done).name, "Tom & Jerry");
  EXPECT_EQ(std::get<ui::RevokeDone>(done).outcome, true);
  EXPECT_GE(wakes_.load(), 1);
  tray().handle(std::move(done));
  EXPECT_EQ(tray().notice(), "Device revoked: Tom & Jerry no longer has access.");
  EXPECT_THAT(tray_.devices(), ElementsAre(" No paired devices"));

  // Revoked already: the name is the fingerprint and nothing is announced.
  tray().menu_command("status");
  // The spaces around the id are trimmed. The status click just before cleared the earlier notice,
  // so an empty notice afterwards shows that this outcome added none.
  tray().menu_command("revoke: " + id + " ");
  auto again = next_event();
  ASSERT_TRUE(std::holds_alternative<ui::RevokeDone>(again));
  EXPECT_EQ(std::get<ui::RevokeDone>(again).name, phone_.id.fingerprint());
  EXPECT_EQ(std::get<ui::RevokeDone>(again).outcome, false);
  tray().handle(std::move(again));
  EXPECT_FALSE(tray().notice().has_value());

  // The outcome has three forms: true for a device removed, false for one that was not there, and
  // an error text, built by hand here.
  tray().handle(ui::RevokeDone{"Pixel", std::unexpected(std::string("peers.dat is locked"))});
  EXPECT_EQ(tray().notice(), "Could not revoke Pixel: peers.dat is locked");
}

TEST_F(TrayAppTest, MenuCommandsPauseTheAgentAndChangeLaunchAtLogin) {
  start_host();
  tray().menu_command("pause-agent");
  // The same command toggles, so the second call resumes the agent.
  tray().menu_command("pause-agent");
  EXPECT_THAT(fixture_.fake.agent->paused_calls(), ElementsAre(true, false));

  (void)tray_.take_calls();
  tray().menu_command("launch-login");
  EXPECT_TRUE(tray().launch_at_login());
  EXPECT_THAT(tray_.take_calls(), Contains("checked launch-login 1"));

  // The controller asks for false and is refused, so its own setting has to stay true, in step
  // with what is still in force.
  run_key_error_ = "could not remove the Run value: 5";
  tray().menu_command("launch-login");
  EXPECT_THAT(run_key_calls_, ElementsAre(true, false));
  EXPECT_TRUE(tray().launch_at_login());
  EXPECT_EQ(tray().notice(), "Could not change Launch at login: could not remove the Run value: 5");
  // The menu does not toggle check marks by itself: the mark stays as it is.
  EXPECT_THAT(tray_.take_calls(), Not(Contains(HasSubstr("launch-login"))));

  tray().menu_command("settings");
  keltopc_host::logic::settings::SettingsSubmission form;
  form.relay_override = "wss://relay.example/ws";
  tray().handle(ui::SettingsSubmitted{std::move(form)});
  EXPECT_EQ(windows_.settings_opened, 1);
  EXPECT_THAT(windows_.submitted, ElementsAre("wss://relay.example/ws"));

  tray().menu_command("paired-devices");  // a submenu, not a command
  // Ids are matched exactly, so the capital letter makes this no command.
  tray().menu_command("Quit");
  EXPECT_FALSE(tray().quit_requested());
  tray().menu_command("quit");
  EXPECT_TRUE(tray().quit_requested());
}

// No host is started here: notifications do not depend on one. A toast that was shown leaves
// nothing to keep as a notice.
TEST_F(TrayAppTest, ToastsShownLeaveNoNoticeAndAgentNotesArriveAsNotifications) {
  windows_.toasts_shown = true;
  tray().handle(ui::Notify{"Task finished", "The report is in your notes."});
  EXPECT_THAT(windows_.toasts, ElementsAre("Task finished: The report is in your notes."));
  EXPECT_FALSE(tray().notice().has_value());
}

// The callbacks run on the calling thread and wake the loop before they return, so a plain counter
// is enough. Events come out in the order of the calls.
TEST(UiBridgeTest, EveryCallbackQueuesOneEventAndWakesTheLoop) {
  auto channel = std::make_shared<ta::UiChannel>();
  int wakes = 0;
  ta::UiBridge bridge(ta::UiSender(channel, [&] { ++wakes; }));
  HostState state;
  state.paired_count = 3;
  bridge.state_changed(state);
  bridge.notify("title", "body");
  bridge.pairing_changed(std::nullopt);
  EXPECT_EQ(wakes, 3);

  auto first = channel->try_receive();
  ASSERT_TRUE(first && std::holds_alternative<ui::StateChanged>(*first));
  EXPECT_EQ(std::get<ui::StateChanged>(*first).state.paired_count, 3U);
  auto second = channel->try_receive();
  ASSERT_TRUE(second && std::holds_alternative<ui::Notify>(*second));
  auto third = channel->try_receive();
  ASSERT_TRUE(third && std::holds_alternative<ui::PairingChanged>(*third));
  EXPECT_FALSE(channel->try_receive().has_value());

  // Once the loop has gone, events are dropped and nobody is woken.
  channel->close();
  bridge.notify("late", "late");
  EXPECT_EQ(wakes, 3);
  EXPECT_FALSE(channel->try_receive().has_value());
}

}  // namespace
