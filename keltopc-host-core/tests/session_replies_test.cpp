// Status, display, paired-device, app, window and thumbnail replies through a real session.
#include <gtest/gtest.h>

#include <set>

#include "keltopc_host_core/budget.hpp"
#include "keltopc_host_core/platform.hpp"
#include "session_test_util.hpp"
#include "support/json.hpp"

namespace {

using namespace session_test;
using keltopc_host_core::HostError;
using keltopc_host_core::platform::AppInfo;
using keltopc_host_core::platform::WindowInfo;
using sarvin_wire::ThumbnailKind;

// Checks the replies a running host gives when a phone asks about its state, displays, paired
// devices, apps, windows and thumbnails. The fixture pairs one phone and starts the host; a test
// then greets the host to open its own session, loads the fakes with data or an error, sends a
// request and compares the frame that comes back. The fakes can be changed while the session is
// open, and later requests then see the new values. Replies may be JSON text, an error with a
// code, or a thumbnail whose image can be empty.
class SessionReplies : public ::testing::Test {
 protected:
  SessionReplies() : keys_(host_.pair_phone("Owner phone")) {
    host_.fake.host_info->set_host_name("Desk");
    host_.fake.host_info->set_os_version("Test OS 2");
    host_.start();
  }

  // Must stay declared before keys_: members are initialised in declaration order, and the
  // initialiser of keys_ calls pair_phone on this host.
  testing::HostFixture host_;
  testing::PhoneKeys keys_;
};

TEST_F(SessionReplies, StatusDescribesHostAndSession) {
  auto phone = greeted(host_, keys_);
  const auto reply = ask(host_, phone, ControlFrame(control::GetStatus{}));
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(std::holds_alternative<control::Status>(*reply));
  // Compared as one text, so key order and spacing count too: keys are sorted by name at each
  // level, and adding a status field means changing this string.
  EXPECT_EQ(std::get<control::Status>(*reply).json,
            R"({"agent":{"available":false,"paused":false,"provider":"","queued":0,)"
            R"("running":false},"appVersion":"0.1.0-test","hostName":"Desk","os":"linux",)"
            R"("osVersion":"Test OS 2","path":"lan","permissions":[],"secureDesktop":false,)"
            R"("session":{"locked":false,"signedIn":true,"user":"tester"},)"
            R"("streaming":{"active":false},"v":1})");
}

TEST_F(SessionReplies, DisplaysAreListedOrTheirFailureReported) {
  auto phone = greeted(host_, keys_);
  auto reply = ask(host_, phone, ControlFrame(control::GetDisplays{}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ControlFrame(control::Displays{
                        R"([{"id":0,"name":"Fake Display","primary":true,"x":0,"y":0,)"
                        R"("width":1920,"height":1080,"scale":1.0,"streaming":false}])"}));
  // The error is set while the session is open, so this also shows that displays are read anew for
  // the second request and not kept from the first.
  host_.fake.screen->fail_displays(HostError::not_found("no displays"));
  reply = ask(host_, phone, ControlFrame(control::GetDisplays{}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ControlFrame(control::Error{6, "no displays"}));
}

TEST_F(SessionReplies, PeersListTheDevicesWithThisOneMarked) {
  auto phone = greeted(host_, keys_);
  const auto reply = ask(host_, phone, ControlFrame(control::GetPeers{}));
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(std::holds_alternative<control::Peers>(*reply));
  // Parsed instead of compared as text, since the id and fingerprint come from the pairing keys.
  // Fields not named below are not checked.
  const auto list = support::parse_strict(std::get<control::Peers>(*reply).json);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1U);
  const auto& me = (*list)[0];
  EXPECT_EQ(me["peerId"], keys_.id.to_hex());
  EXPECT_EQ(me["fingerprint"], keys_.id.fingerprint());
  // pair_phone was given "Owner phone" while greeted() defaults to "Phone", so the name from the
  // greeting is the one listed.
  EXPECT_EQ(me["name"], "Phone");  // the greeting's name
  EXPECT_EQ(me["self"], true);
  EXPECT_EQ(me["connected"], true);
  EXPECT_EQ(me["role"], "owner");
}

TEST_F(SessionReplies, AppsAndWindowsAreListed) {
  // The byte 0xff is not valid UTF-8. The reply below must carry U+FFFD (ef bf bd) in its place,
  // so that one bad app name cannot spoil the JSON.
  host_.fake.apps->set_apps(std::vector<AppInfo>{{"com.a", "A \xff", 10, true, false, 2}});
  host_.fake.apps->set_windows(std::vector<WindowInfo>{{77, "com.a", "Doc", false, true, 0}});
  auto phone = greeted(host_, keys_);
  auto reply = ask(host_, phone, ControlFrame(control::GetApps{}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ControlFrame(control::Apps{"[{\"id\":\"com.a\",\"name\":\"A \xef\xbf\xbd\","
                                               "\"pid\":10,\"active\":true,\"hidden\":false,"
                                               "\"windows\":2}]"}));
  reply = ask(host_, phone, ControlFrame(control::GetWindows{"com.a"}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply,
            ControlFrame(control::Windows{R"([{"id":77,"appId":"com.a","title":"Doc",)"
                                          R"("minimized":false,"active":true,"display":0}])"}));
  // The app id from the request reaches the switcher unchanged, and one request makes one call.
  EXPECT_EQ(host_.fake.apps->windows_calls(), std::vector<std::string>{"com.a"});

  // Having no apps is a normal answer, an empty array, and not an error.
  host_.fake.apps->set_apps(std::vector<AppInfo>{});
  reply = ask(host_, phone, ControlFrame(control::GetApps{}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ControlFrame(control::Apps{"[]"}));
}

TEST_F(SessionReplies, SwitcherFailuresBecomeErrorFrames) {
  auto phone = greeted(host_, keys_);
  struct Case {
    HostError error;
    std::uint8_t code;
  };
  // Not found and failed share code 6, so the message is what tells them apart on the phone. All
  // eight requests use one session, which shows that a failure does not end it.
  for (const Case& c : {Case{HostError::not_found("no window for com.b"), 6},
                        Case{HostError::unsupported("not here"), 9},
                        Case{HostError::failed("enumeration failed"), 6},
                        Case{HostError{HostError::Reserved, "r"}, 7}}) {
    host_.fake.apps->set_apps(std::unexpected(c.error));
    host_.fake.apps->set_windows(std::unexpected(c.error));
    for (const auto& request :
         {ControlFrame(control::GetApps{}), ControlFrame(control::GetWindows{"com.b"})}) {
      const auto reply = ask(host_, phone, request);
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(*reply, ControlFrame(control::Error{c.code, c.error.message}));
    }
  }
}

TEST_F(SessionReplies, FiveThousandAppsShrinkToTheBudget) {
  std::vector<AppInfo> apps;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    // Ids are numbered in list order so that the entries kept can be recognised below.
    apps.push_back({"app." + std::to_string(i), "Name " + std::to_string(i), i, false, false, 1});
  }
  host_.fake.apps->set_apps(apps);
  auto phone = greeted(host_, keys_);
  // Shrinking 5,000 entries is the slowest reply there is: on a loaded machine, under the
  // sanitizers, it can take longer than the phone's usual wait.
  const auto reply =
      host_.run(phone.ask(ControlFrame(control::GetApps{}), std::chrono::seconds(25)));
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(std::holds_alternative<control::Apps>(*reply));
  const std::string& text = std::get<control::Apps>(*reply).json;
  EXPECT_LE(text.size(), keltopc_host_core::budget::kJsonBudget);
  const auto parsed = support::parse_strict(text);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_GT(parsed->size(), 0U);
  // The shortest entry, app.0, takes 80 bytes of JSON, so the full list would exceed 400,000
  // bytes. The two bounds rule out both an emptied list and an uncut one.
  ASSERT_LT(parsed->size(), 5000U);
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    // Entry i must still be app.i: the list loses entries from its end, with no gaps and no
    // reordering.
    ASSERT_EQ((*parsed)[i]["id"], "app." + std::to_string(i));
  }
}

TEST_F(SessionReplies, ThumbnailsEchoTheirRequest) {
  auto phone = greeted(host_, keys_);
  // 60000 bytes is the largest picture that passes. One byte more gives an empty image, not a cut
  // one, and so do an empty picture and a switcher error; the phone gets a Thumbnail frame in all
  // four cases, not an Error.
  const std::vector<std::pair<keltopc_host_core::platform::Result<support::Bytes>, std::size_t>>
      cases = {{support::Bytes(60000, 1), 60000},
               {support::Bytes(60001, 2), 0},
               {support::Bytes{}, 0},
               {std::unexpected(HostError::not_found("no window 5")), 0}};
  for (const auto& [picture, size] : cases) {
    host_.fake.apps->set_thumbnail(picture);
    const auto reply =
        ask(host_, phone, ControlFrame(control::GetThumbnail{ThumbnailKind::Window, "5"}));
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(std::holds_alternative<control::Thumbnail>(*reply));
    const auto& thumbnail = std::get<control::Thumbnail>(*reply);
    EXPECT_EQ(thumbnail.kind, ThumbnailKind::Window);
    EXPECT_EQ(thumbnail.id, "5");
    EXPECT_EQ(thumbnail.image.size(), size);
  }
  // The switcher is asked with the same 60000, yet the 60001 case shows that the size of what it
  // returns is checked as well.
  EXPECT_EQ(host_.fake.apps->thumbnail_calls().back(),
            (testing::ThumbnailCall{ThumbnailKind::Window, "5", 60000}));

  // Back to back, answered in either order, each with its own kind and id.
  host_.fake.apps->set_thumbnail(support::Bytes(10, 3));
  ASSERT_TRUE(phone.send(Frame(ControlFrame(control::GetThumbnail{ThumbnailKind::AppIcon, "a"}))));
  ASSERT_TRUE(phone.send(Frame(ControlFrame(control::GetThumbnail{ThumbnailKind::Window, "9"}))));
  // A set ignores arrival order, yet two answers to the same request would collapse into one
  // element and fail the comparison.
  std::set<std::pair<ThumbnailKind, std::string>> answered;
  for (int i = 0; i < 2; ++i) {
    const auto reply = next_control(host_, phone);
    ASSERT_TRUE(reply.has_value());
    const auto& thumbnail = std::get<control::Thumbnail>(*reply);
    answered.emplace(thumbnail.kind, thumbnail.id);
  }
  EXPECT_EQ(answered, (std::set<std::pair<ThumbnailKind, std::string>>{
                          {ThumbnailKind::AppIcon, "a"}, {ThumbnailKind::Window, "9"}}));
}

// At most eight requests of a session wait on the switcher; more are answered at once without
// asking it: an empty thumbnail, an error for the lists. Once the waiting ones are answered
// the session asks the switcher again.
TEST_F(SessionReplies, RequestsInFlightAreCappedPerSession) {
  auto phone = greeted(host_, keys_);
  host_.fake.apps->hold.hold();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(phone.send(Frame(ControlFrame(control::GetApps{}))));
  }
  // A successful send does not mean the host has handled the frame, so wait until the fake holds
  // all eight calls before going past the cap.
  ASSERT_TRUE(testing::HostFixture::eventually([&] { return host_.fake.apps->hold.waiting() == 8; }));

  // The eight held requests are all GetApps, yet GetWindows and GetThumbnail are refused too: the
  // kinds share one count. These answers arrive while the eight are still held, so refusals do not
  // queue behind them.
  EXPECT_EQ(ask(host_, phone, ControlFrame(control::GetWindows{"a"})),
            ControlFrame(control::Error{9, "too many app requests at once; try again"}));
  EXPECT_EQ(ask(host_, phone, ControlFrame(control::GetApps{})),
            ControlFrame(control::Error{9, "too many app requests at once; try again"}));
  EXPECT_EQ(ask(host_, phone, ControlFrame(control::GetThumbnail{ThumbnailKind::Window, "7"})),
            ControlFrame(control::Thumbnail{ThumbnailKind::Window, "7", {}}));
  // Nine GetApps were sent by now, but the refused one never reached the switcher.
  EXPECT_EQ(host_.fake.apps->apps_calls(), 8U);
  EXPECT_TRUE(host_.fake.apps->windows_calls().empty());
  EXPECT_TRUE(host_.fake.apps->thumbnail_calls().empty());

  host_.fake.apps->hold.release();
  for (int i = 0; i < 8; ++i) {
    // The eight replies are identical, so this proves that none is lost but says nothing about
    // their order.
    EXPECT_EQ(next_control(host_, phone), ControlFrame(control::Apps{"[]"})) << i;
  }
  ASSERT_TRUE(testing::HostFixture::eventually([&] { return host_.fake.apps->hold.in_flight() == 0; }));
  // The same request that was refused above now gets a list, so reaching the cap does not shut the
  // session out for good.
  EXPECT_EQ(ask(host_, phone, ControlFrame(control::GetWindows{"a"})),
            ControlFrame(control::Windows{"[]"}));
}

}  // namespace
