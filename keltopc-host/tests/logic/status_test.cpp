/*
 * Checks the wording, icon and menu state that a tray shows for a host. The first tests call
 * stateless helpers that turn counts, errors and permissions into text, with lengths measured in
 * UTF-16 units. The ErrorTracker tests feed one tracker a series of reports, because what
 * observe() returns depends on the reports, dismissals and recoveries before it. TrayViewTest
 * joins these parts: refresh() builds a view from the fixture's fields, the view is compared with
 * cached_, and the recording port shows which menu calls the difference caused. take_calls()
 * empties that record, so a test calls it after a refresh to look at one step alone.
 */
#include "keltopc_host/logic/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utf8.hpp"
#include "testing/desktop_ports.hpp"

namespace {

namespace st = keltopc_host::logic::status;
using keltopc_host_core::platform::HostState;
using keltopc_host_core::platform::PermissionState;
using keltopc_host_core::platform::PermissionStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// Byte counts would mislead here: the ellipsis takes three bytes but one UTF-16 unit, and kEmoji
// takes four bytes but two units.
std::size_t units(std::string_view text) { return support::utf8::to_utf16(text).value().size(); }

TEST(StatusTextTest, TruncationCountsUtf16UnitsAndKeepsCharactersWhole) {
  const std::string ninety(90, 'a');
  const std::string ninety_one(91, 'a');
  EXPECT_EQ(st::truncate_utf16(ninety, 90), ninety);
  // The ellipsis counts towards the limit. 91 units do not fit into 90, so 89 letters stay and the
  // ellipsis takes the last unit.
  EXPECT_EQ(st::truncate_utf16(ninety_one, 90), std::string(89, 'a') + std::string(kEllipsis));

  // An emoji that would take units 89 and 90 of a longer text is dropped whole.
  const std::string emoji_at_edge = std::string(88, 'a') + std::string(kEmoji) + "tail";
  // Once a cut is needed, 89 units are left for text. The emoji would need units 89 and 90, so it
  // goes, and the result is 89 units long, one below the limit.
  EXPECT_EQ(st::truncate_utf16(emoji_at_edge, 90), std::string(88, 'a') + std::string(kEllipsis));
  // One that ends at unit 89 stays.
  const std::string emoji_fits = std::string(87, 'a') + std::string(kEmoji) + "tail";
  // 87 letters and two emoji units fill the 89 units exactly, and the ellipsis brings the total to
  // 90.
  EXPECT_EQ(st::truncate_utf16(emoji_fits, 90),
            std::string(87, 'a') + std::string(kEmoji) + std::string(kEllipsis));
  // Exactly 90 units with an emoji among them is not cut.
  const std::string emoji_exact = std::string(88, 'a') + std::string(kEmoji);
  // The whole text is measured before room is set aside for an ellipsis. Reserving that unit first
  // would wrongly cut a text of exactly 90 units.
  EXPECT_EQ(st::truncate_utf16(emoji_exact, 90), emoji_exact);

  // Two- and three-byte characters count one unit each.
  std::string wide;
  for (int i = 0; i < 100; ++i) {
    wide += "\xC3\xA9\xE2\x82\xAC";  // é €
  }
  // wide holds 200 units in 500 bytes. A limit of 127 keeps 126 characters and the ellipsis, and
  // the validity check shows that the cut did not fall inside a multi-byte character.
  const std::string cut = st::truncate_utf16(wide, 127);
  EXPECT_EQ(units(cut), 127U);
  EXPECT_TRUE(support::utf8::is_valid(cut));

  // A limit of 0 has no room even for the ellipsis, so the result is empty. A limit of 1 holds the
  // ellipsis and no text.
  EXPECT_EQ(st::truncate_utf16("abc", 0), "");
  EXPECT_EQ(st::truncate_utf16("abc", 1), std::string(kEllipsis));
  EXPECT_EQ(st::truncate_utf16("", 0), "");
}

// In a Windows menu a single ampersand marks the shortcut letter, and two show one literal
// ampersand. Doubling has to come after the cut: otherwise the cut could split a pair, and the
// added characters would use up the room for text.
TEST(StatusTextTest, MenuLabelsCutFirstThenDoubleAmpersands) {
  EXPECT_EQ(st::menu_label("Revoke Tom & Jerry"), "Revoke Tom && Jerry");
  EXPECT_EQ(st::menu_label("&&"), "&&&&");
  const std::string ampersands(95, '&');
  const std::string label = st::menu_label(ampersands);
  // 95 ampersands are cut to 89 and an ellipsis, then the 89 are doubled to 178. The string may
  // thus exceed 90 units, although the menu shows 90 characters.
  EXPECT_EQ(label, std::string(178, '&') + std::string(kEllipsis));

  // This text has 7 + 100 + 19 = 126 units. The cut keeps the first 89, so the hint at the end is
  // lost, not the start of the error.
  const std::string error = "Error: " + std::string(100, 'e') + " (click to dismiss)";
  const std::string shown = st::menu_label(error);
  EXPECT_EQ(units(shown), 90U);
  EXPECT_TRUE(shown.ends_with(kEllipsis));
  EXPECT_EQ(shown.find("(click"), std::string::npos);
}

TEST(StatusTextTest, SummaryTooltipAndCountdown) {
  HostState state;
  state.paired_count = 2;
  state.connected = {"Phone"};
  state.pairing_open = true;
  state.agent_paused = true;
  // The flags follow the two counts in a fixed order and appear only when set. "agent paused" does
  // not depend on "agent working", which joins in front of it below.
  EXPECT_EQ(st::summary(state), "2 paired, 1 connected, pairing open, agent paused");
  state.agent_running = true;
  EXPECT_EQ(st::summary(state), "2 paired, 1 connected, pairing open, agent working, agent paused");
  EXPECT_EQ(st::summary(HostState{}), "0 paired, 0 connected");

  EXPECT_EQ(st::tooltip("0 paired, 0 connected", std::nullopt), "Kelto PC: 0 paired, 0 connected");
  // A detail replaces the summary; the two are not joined.
  EXPECT_EQ(st::tooltip("0 paired, 0 connected", "relay unreachable"),
            "Kelto PC: relay unreachable");
  const std::string long_tip = st::tooltip("s", std::string(200, 'd'));
  // The prefix takes 10 units and the ellipsis one, which leaves 116 of the 127 units for the
  // detail.
  EXPECT_EQ(long_tip, "Kelto PC: " + std::string(116, 'd') + std::string(kEllipsis));
  EXPECT_EQ(units(long_tip), 127U);

  // Seconds are padded to two digits and minutes are not: 65 seconds give 1 minute and 05 seconds.
  EXPECT_EQ(st::countdown(65), "Expires in 1:05");
  EXPECT_EQ(st::countdown(600), "Expires in 10:00");
  EXPECT_EQ(st::countdown(0), "Expires in 0:00");
  EXPECT_EQ(st::countdown(119), "Expires in 1:59");
}

TEST(StatusTextTest, AttentionComesFromTheFirstMissingOrRevokedPermission) {
  EXPECT_FALSE(st::needs_attention(st::p1_permissions(true, true)));
  EXPECT_EQ(st::attention_line(st::p1_permissions(true, true)), std::nullopt);
  EXPECT_EQ(st::attention_line(st::p1_permissions(true, false)),
            "Clipboard sharing could not start. Quit and reopen Kelto PC.");
  // With both permissions missing, the display line wins because it comes first. One line is
  // shown, not a list.
  EXPECT_EQ(st::attention_line(st::p1_permissions(false, false)),
            "No display to capture. Connect a monitor, or sign in to this PC's own console.");
  // An Unavailable permission does not ask for attention, even with a detail text, so the search
  // passes over the camera. The microphone has no detail, so its line is built from its name.
  const std::vector<PermissionStatus> revoked = {
      {"camera", PermissionState::Unavailable, "not this one"},
      {"microphone", PermissionState::Revoked, std::nullopt},
  };
  EXPECT_TRUE(st::needs_attention(revoked));
  EXPECT_EQ(st::attention_line(revoked), "microphone is not available");
}

// --- ErrorTracker ----------------------------------------------------------------------------

TEST(ErrorTrackerTest, AnnouncesAnErrorOnceWhileItLasts) {
  // observe() returns a text only when the error is news, while current() gives the error to show.
  // The two differ on a repeated report: nothing to announce, but still an error on display.
  st::ErrorTracker tracker;
  EXPECT_EQ(tracker.observe("relay down", false), "relay down");
  EXPECT_EQ(tracker.observe("relay down", false), std::nullopt);
  EXPECT_EQ(tracker.current(), "relay down");
  EXPECT_EQ(tracker.observe(std::nullopt, false), std::nullopt);
  EXPECT_EQ(tracker.current(), std::nullopt);
  EXPECT_EQ(tracker.observe("relay down", false), "relay down");  // forgotten: announced again
}

TEST(ErrorTrackerTest, ASeenErrorReturnsQuietlyWithItsFirstPairingFlag) {
  st::ErrorTracker tracker;
  EXPECT_EQ(tracker.observe("wrong code", true), "wrong code");
  EXPECT_EQ(tracker.observe("relay down", false), "relay down");
  EXPECT_FALSE(tracker.current_is_pairing_related());
  // The error is already known, so the false passed here is ignored and the flag from its first
  // report stays true. The error becomes current again without a new announcement.
  EXPECT_EQ(tracker.observe("wrong code", false), std::nullopt);
  EXPECT_EQ(tracker.current(), "wrong code");
  EXPECT_TRUE(tracker.current_is_pairing_related());
}

TEST(ErrorTrackerTest, AUserDismissalHidesTheErrorWhileItLasts) {
  st::ErrorTracker tracker;
  ASSERT_EQ(tracker.observe("relay down", false), "relay down");
  tracker.dismiss();
  EXPECT_EQ(tracker.current(), std::nullopt);
  // The host goes on reporting a lasting error, so a dismissal must survive repeated reports.
  // Clearing the current error alone would bring it back with this call.
  EXPECT_EQ(tracker.observe("relay down", false), std::nullopt);
  EXPECT_EQ(tracker.current(), std::nullopt);

  // Eight later dismissals push it out of the list (and their errors out of the seen list):
  // it returns as news.
  for (int i = 0; i < 8; ++i) {
    const std::string error = "other " + std::to_string(i);
    ASSERT_EQ(tracker.observe(error, false), error);
    tracker.dismiss();
  }
  EXPECT_EQ(tracker.observe("relay down", false), "relay down");
  EXPECT_EQ(tracker.current(), "relay down");

  // A report of no error forgets the dismissals too.
  tracker.dismiss();
  EXPECT_EQ(tracker.observe(std::nullopt, false), std::nullopt);
  EXPECT_EQ(tracker.observe("relay down", false), "relay down");
}

TEST(ErrorTrackerTest, TheSeenListHoldsEight) {
  st::ErrorTracker tracker;
  // Nine different errors go into eight places: e0 drops out when e8 arrives, and e1 to e8 stay.
  for (int i = 0; i < 9; ++i) {
    const std::string error = "e" + std::to_string(i);
    ASSERT_EQ(tracker.observe(error, false), error);
  }
  EXPECT_EQ(tracker.observe("e8", false), std::nullopt);  // current
  EXPECT_EQ(tracker.observe("e1", false), std::nullopt);  // still seen
  EXPECT_EQ(tracker.observe("e0", false), "e0");          // pushed out: news again
}

TEST(ErrorTrackerTest, ARecoveredPairingClearsButNeverHidesItsError) {
  st::ErrorTracker tracker;
  // A lasting discovery error, then a pairing error on top of it.
  ASSERT_EQ(tracker.observe("mDNS failed", false), "mDNS failed");
  ASSERT_EQ(tracker.observe("wrong code", true), "wrong code");
  // Unlike dismiss(), this clears the current error without marking it as hidden. The error stays
  // in the seen list, so a later report shows it again but does not announce it.
  tracker.pairing_recovered();
  EXPECT_EQ(tracker.current(), std::nullopt);
  // The host goes back to the discovery error, which never clears the lists...
  EXPECT_EQ(tracker.observe("mDNS failed", false), std::nullopt);
  EXPECT_EQ(tracker.current(), "mDNS failed");
  // ...and the same pairing error later still shows.
  EXPECT_EQ(tracker.observe("wrong code", true), std::nullopt);
  EXPECT_EQ(tracker.current(), "wrong code");

  // Not pairing-related: a recovery leaves it alone.
  tracker.pairing_recovered();
  // Makes the discovery error current again, so that the second recovery has an error it must not
  // clear.
  EXPECT_EQ(tracker.observe("mDNS failed", false), std::nullopt);
  tracker.pairing_recovered();
  EXPECT_EQ(tracker.current(), "mDNS failed");
}

// --- Icon ------------------------------------------------------------------------------------

TEST(StatusIconTest, AFilledDiscOf124PixelsInTheGivenColour) {
  const st::IconPixels pixels = st::icon_pixels(st::kNormalColour);
  std::size_t painted = 0;
  std::string picture;
  for (std::size_t y = 0; y < 16; ++y) {
    for (std::size_t x = 0; x < 16; ++x) {
      // Pixels lie row by row from the top, four bytes each, with the opacity in the fourth byte.
      const std::uint8_t* p = &pixels[(y * 16 + x) * 4];
      if (p[3] == 0xFF) {
        ++painted;
        EXPECT_EQ(p[0], 0x29);
        EXPECT_EQ(p[1], 0xAB);
        EXPECT_EQ(p[2], 0x57);
        picture += '#';
      } else {
        // A pixel outside the disc must have four zero bytes, which rules out half-transparent
        // edges and leftover colour.
        EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0);
        picture += '.';
      }
    }
    picture += '\n';
  }
  // The rows add up to 6 + 10 + 10 + 6 * 12 + 10 + 10 + 6 = 124.
  EXPECT_EQ(painted, 124U);
  EXPECT_EQ(picture,
            "................\n"
            "................\n"
            ".....######.....\n"
            "...##########...\n"
            "...##########...\n"
            "..############..\n"
            "..############..\n"
            "..############..\n"
            "..############..\n"
            "..############..\n"
            "..############..\n"
            "...##########...\n"
            "...##########...\n"
            ".....######.....\n"
            "................\n"
            "................\n");
  const st::IconPixels orange = st::icon_pixels(st::kAttentionColour);
  // Row 8, column 8 lies well inside the disc, so this pixel is painted. Its bytes start at offset
  // 544.
  EXPECT_EQ(orange[(8 * 16 + 8) * 4 + 0], 0xE1);
  EXPECT_EQ(orange[(8 * 16 + 8) * 4 + 1], 0x7E);
  EXPECT_EQ(orange[(8 * 16 + 8) * 4 + 2], 0x24);
}

// --- Tray view -------------------------------------------------------------------------------

class TrayViewTest : public ::testing::Test {
 protected:
  // Leaving out rows stands for a device list that is not known yet, which differs from an empty
  // list. cached_ carries over from call to call, so a second refresh in a test reports changes
  // and not the full view.
  void refresh(bool host_running, std::optional<std::vector<st::DeviceRow>> rows = std::nullopt) {
    st::refresh_tray(cached_, st::TrayInputs{state_, host_running, tracker_, notice_, launch_,
                                             permissions_, std::move(rows)},
                     port_);
  }

  HostState state_;
  st::ErrorTracker tracker_;
  std::optional<std::string> notice_;
  bool launch_ = false;
  std::vector<PermissionStatus> permissions_ = st::p1_permissions(true, true);
  // Empty until the first refresh, which therefore has nothing to compare with and sets
  // everything.
  std::optional<st::TrayView> cached_;
  testing::RecordingTrayPort port_;
};

TEST_F(TrayViewTest, TheFirstRefreshSetsEverythingAndAnUnchangedOneNothing) {
  refresh(false);
  EXPECT_THAT(port_.take_calls(),
              ElementsAre("checked pause-agent 0", "checked launch-login 0",
                          "enabled pause-agent 0", "enabled copy-link 0",
                          "text status Starting\u2026", "enabled status 0",
                          "tooltip Kelto PC: Starting\u2026", "icon normal", "clear devices",
                          "device [] Starting\u2026 disabled"));
  refresh(false);
  EXPECT_THAT(port_.take_calls(), IsEmpty());

  state_.paired_count = 0;
  refresh(true, std::vector<st::DeviceRow>{});
  // Unchanged parts such as the icon and the check marks are left alone. The status text and its
  // enabled state are sent as a pair, so "enabled status 0" is repeated although it did not
  // change.
  EXPECT_THAT(port_.take_calls(),
              ElementsAre("enabled pause-agent 1", "text status 0 paired, 0 connected",
                          "enabled status 0", "tooltip Kelto PC: 0 paired, 0 connected",
                          "clear devices", "device [] No paired devices disabled"));
}

TEST_F(TrayViewTest, DeviceRowsCarryRevokeIdsAndEscapedNames) {
  state_.paired_count = 2;
  const std::vector<st::DeviceRow> rows = {{std::string(64, 'a'), "Tom & Jerry"},
                                           {std::string(64, 'b'), "Pixel"}};
  refresh(true, rows);
  (void)port_.take_calls();
  // The row id carries the full peer id, while the label carries the name with its ampersand
  // doubled.
  EXPECT_EQ(port_.devices(),
            (std::vector<std::string>{"revoke:" + std::string(64, 'a') + " Revoke Tom && Jerry",
                                      "revoke:" + std::string(64, 'b') + " Revoke Pixel"}));
  refresh(true, rows);  // equal rows: the submenu stays
  EXPECT_THAT(port_.take_calls(), IsEmpty());
  refresh(true, std::vector<st::DeviceRow>{rows[1]});
  // One removed row rebuilds the whole submenu. The status line is not sent, because it comes from
  // paired_count, which is still 2.
  EXPECT_THAT(port_.take_calls(),
              ElementsAre("clear devices",
                          "device [revoke:" + std::string(64, 'b') + "] Revoke Pixel enabled"));

  keltopc_host_core::peers::PeerRecord active;
  active.peer_id = std::string(64, 'c');
  active.display_name = "Active";
  // Both records share one peer id, so the filter must go by the revoked flag of each record and
  // not by its id.
  keltopc_host_core::peers::PeerRecord revoked = active;
  revoked.is_revoked = true;
  revoked.display_name = "Gone";
  const std::vector<keltopc_host_core::peers::PeerRecord> records = {revoked, active};
  EXPECT_EQ(st::device_rows(records), (std::vector<st::DeviceRow>{{std::string(64, 'c'), "Active"}}));
}

TEST_F(TrayViewTest, ErrorsNoticesAndPermissionsTakeTheStatusLineInTheirOrder) {
  state_.paired_count = 1;
  refresh(true, std::vector<st::DeviceRow>{});
  (void)port_.take_calls();

  // A notice alone: clickable, in the tooltip, the icon stays normal.
  notice_ = "Pairing link copied: Paste it";
  refresh(true, std::vector<st::DeviceRow>{});
  // The hint to click belongs to the menu line; the tooltip leaves it out.
  EXPECT_THAT(port_.take_calls(),
              ElementsAre("text status Pairing link copied: Paste it (click to dismiss)",
                          "enabled status 1", "tooltip Kelto PC: Pairing link copied: Paste it"));

  // An error takes the status line; the tooltip keeps the notice; the icon turns.
  ASSERT_TRUE(tracker_.observe("relay down", false));
  refresh(true, std::vector<st::DeviceRow>{});
  // No tooltip call is expected: the notice outranks the error there, so that text is the same as
  // before.
  EXPECT_THAT(port_.take_calls(),
              ElementsAre("text status Error: relay down (click to dismiss)", "enabled status 1",
                          "icon attention"));

  // Dismissed and cleared: a missing permission shows, not clickable, icon still orange.
  tracker_.dismiss();
  notice_.reset();
  permissions_ = st::p1_permissions(true, false);
  refresh(true, std::vector<st::DeviceRow>{});
  // The icon is still in its attention state, now because of the permission, so no icon call
  // appears.
  EXPECT_THAT(port_.take_calls(),
              ElementsAre("text status Clipboard sharing could not start. Quit and reopen Kelto PC.",
                          "enabled status 0",
                          "tooltip Kelto PC: Clipboard sharing could not start. Quit and reopen "
                          "Kelto PC."));

  permissions_ = st::p1_permissions(true, true);
  state_.pairing_open = true;
  state_.agent_paused = true;
  launch_ = true;
  refresh(true, std::vector<st::DeviceRow>{});
  // With no error, notice or missing permission left, the status line falls back to the summary.
  // The copy-link item becomes enabled because pairing is open.
  EXPECT_THAT(port_.take_calls(),
              ElementsAre("checked pause-agent 1", "checked launch-login 1",
                          "enabled copy-link 1",
                          "text status 1 paired, 0 connected, pairing open, agent paused",
                          "enabled status 0",
                          "tooltip Kelto PC: 1 paired, 0 connected, pairing open, agent paused",
                          "icon normal"));
}

TEST_F(TrayViewTest, LongTextsAreCutForTheMenuAndTheTooltip) {
  ASSERT_TRUE(tracker_.observe(std::string(120, 'x'), false));
  refresh(false);
  const auto calls = port_.take_calls();
  const std::string status_prefix = "text status ";
  const auto status = std::ranges::find_if(calls, [&](const std::string& c) {
    return c.starts_with(status_prefix);
  });
  ASSERT_NE(status, calls.end());
  // "Error: " takes 7 units and the ellipsis one, so 82 of the menu's 90 units are left for the
  // error.
  EXPECT_EQ(status->substr(status_prefix.size()),
            "Error: " + std::string(82, 'x') + std::string(kEllipsis));
  // The tooltip has no "Error: " in front of the text, so 116 characters fit after its own 10-unit
  // prefix.
  EXPECT_EQ(cached_->tooltip, "Kelto PC: " + std::string(116, 'x') + std::string(kEllipsis));
}

}  // namespace
