/*
 * Tests the functions that turn facts about the host into JSON reply texts: status, displays,
 * peers, apps and windows. Small helpers build a baseline in memory, each test changes what it
 * needs, calls the function under test and then compares the text or parses it again. Exact
 * strings fix the key order, which differs by reply: status and peers are sorted, while displays,
 * apps and windows follow the order of their record's fields. Other tests cover broken UTF-8 and
 * lists too long for the size budget.
 */
#include "keltopc_host_core/replies.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "keltopc_host_core/budget.hpp"
#include "support/json.hpp"

namespace {

using namespace keltopc_host_core;
using platform::AppInfo;
using platform::DisplayInfo;
using platform::PeerId;
using platform::WindowInfo;

PeerId peer_of(std::uint8_t fill) {
  PeerId::Bytes bytes{};
  bytes.fill(fill);
  return PeerId(bytes);
}

// Baseline for the status tests: no stream, no reason from the agent, and a sid that is set on
// purpose so that a leak would show up in the exact comparison.
replies::StatusFacts plain_status() {
  replies::StatusFacts facts;
  // The values are positional: available, running, queued, paused, provider, reason. Swapping two
  // of the flags would still compile.
  facts.agent = {true, false, 2, false, "anthropic", std::nullopt};
  facts.app_version = "1.2.3";
  facts.host_name = "desk";
  facts.os = "windows";
  facts.os_version = "Windows 11";
  facts.path = "lan";
  facts.permissions = {{"screen", platform::PermissionState::Granted, std::nullopt},
                       {"input", platform::PermissionState::Missing, "Allow it"}};
  facts.secure_desktop = false;
  facts.console = {"ann", "S-1-5-21-secret", true, false};
  return facts;
}

// Keys are sorted at each level, so hint comes before id, but the permissions array keeps the
// order it was given. An unset reason or hint leaves no key behind, and without a stream the
// streaming object holds just active.
TEST(StatusText, WritesEveryKeySortedAndNeverTheSid) {
  EXPECT_EQ(replies::status_text(plain_status()),
            R"({"agent":{"available":true,"paused":false,"provider":"anthropic","queued":2,)"
            R"("running":false},"appVersion":"1.2.3","hostName":"desk","os":"windows",)"
            R"("osVersion":"Windows 11","path":"lan","permissions":[{"id":"screen",)"
            R"("state":"granted"},{"hint":"Allow it","id":"input","state":"missing"}],)"
            R"("secureDesktop":false,"session":{"locked":false,"signedIn":true,"user":"ann"},)"
            R"("streaming":{"active":false},"v":1})");
}

TEST(StatusText, DescribesARunningStream) {
  auto facts = plain_status();
  facts.path = "relay";
  facts.agent.reason = "no key";
  // Display id 0 is a real value and has to be written, not taken for a missing one. Of the
  // rectangle, 1920 and 1080 come out as width and height.
  facts.streaming = replies::StreamingFacts{0, "openh264", 30, {0, 0, 1920, 1080}};
  const std::string text = replies::status_text(facts);
  EXPECT_NE(text.find(R"("streaming":{"active":true,"displayId":0,"encoder":"openh264",)"
                      R"("fps":30,"height":1080,"width":1920})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("path":"relay")"), std::string::npos);
  // The closing brace is part of the search, which ties the reason to its sorted place inside the
  // agent object, just before running.
  EXPECT_NE(text.find(R"("reason":"no key","running":false})"), std::string::npos);
}

// Covers four kinds of broken UTF-8: a byte that is never valid (ff), a lead byte with nothing
// after it (c3), a three-byte sequence cut short (e2 82) and a lone continuation byte (80). By
// default nlohmann::json throws when it dumps such a string, so one bad platform text could cost
// the whole reply.
TEST(StatusText, RepairsPlatformTextsThatAreNotUtf8) {
  auto facts = plain_status();
  facts.host_name = "desk\xff";
  facts.console.user = "\xc3";
  facts.permissions[1].hint = "bad \xe2\x82";
  facts.streaming = replies::StreamingFacts{1, "enc\x80", 60, {}};
  const std::string text = replies::status_text(facts);
  ASSERT_TRUE(support::parse_strict(text).has_value()) << text;
  // The bytes ef bf bd are U+FFFD, the replacement character; the valid part of the name before it
  // is kept.
  EXPECT_NE(text.find("\"hostName\":\"desk\xef\xbf\xbd\""), std::string::npos) << text;
}

// The primary display is deliberately not the first. The left one claims to be streaming although
// the replies must go by the streamed id they are passed, and the right one has a NaN scale that
// has to become null.
std::vector<DisplayInfo> three_displays() {
  return {{1, "left", false, -1280, 0, 1280, 1024, 1.0F, true},
          {0, "main", true, 0, 0, 1920, 1080, 1.25F, false},
          {2, "right", false, 1920, 0, 1920, 1080, std::numeric_limits<float>::quiet_NaN(), false}};
}

TEST(DisplaysText, WritesRecordsInFieldOrder) {
  // With no streamed id each display says false, even the left one whose own record says true.
  EXPECT_EQ(replies::displays_text(three_displays(), std::nullopt),
            R"([{"id":1,"name":"left","primary":false,"x":-1280,"y":0,"width":1280,"height":1024,)"
            R"("scale":1.0,"streaming":false},{"id":0,"name":"main","primary":true,"x":0,"y":0,)"
            R"("width":1920,"height":1080,"scale":1.25,"streaming":false},{"id":2,"name":"right",)"
            R"("primary":false,"x":1920,"y":0,"width":1920,"height":1080,"scale":null,)"
            R"("streaming":false}])");
}

TEST(DisplaysText, MarksTheStreamedDisplay) {
  struct Case {
    std::optional<std::uint32_t> streamed;
    std::vector<bool> marks;
  };
  // An id that matches no display, such as 7, marks nothing and is not an error.
  const std::vector<Case> cases = {
      {std::nullopt, {false, false, false}},
      {0, {false, true, false}},  // display 0 is the primary one, whatever its id
      {2, {false, false, true}},
      {7, {false, false, false}},
  };
  for (const auto& c : cases) {
    const auto parsed = support::parse_strict(replies::displays_text(three_displays(), c.streamed));
    ASSERT_TRUE(parsed.has_value());
    std::vector<bool> marks;
    for (const auto& display : *parsed) {
      marks.push_back(display["streaming"].get<bool>());
    }
    // The 999 is only a label for failure messages when no display is streamed.
    EXPECT_EQ(marks, c.marks) << (c.streamed ? *c.streamed : 999);
  }
}

// Leaves the role, os and revoked flag at their defaults, which the peers reply shows as member,
// null and false. The id is stored as hex text, so a test can replace it with something that does
// not parse.
peers::PeerRecord record_of(const PeerId& id, std::string name) {
  peers::PeerRecord record;
  record.peer_id = id.to_hex();
  record.display_name = std::move(name);
  record.paired_at = "2024-05-01T10:00:00Z";
  return record;
}

TEST(PeersText, ListsActiveRecordsWithLiveAndSelfFlags) {
  const PeerId me = peer_of(1);
  const PeerId other = peer_of(2);
  auto mine = record_of(me, "phone");
  mine.role = peers::Role::Owner;
  mine.os = "iOS";
  auto revoked = record_of(peer_of(3), "old");
  revoked.is_revoked = true;
  auto theirs = record_of(other, "tablet");
  auto broken = record_of(other, "broken");
  broken.peer_id = "not hex";

  // Collects the ids that the reply asks about. The revoked record is left out of the list and
  // never asked about; the one with a bad id is listed with an empty fingerprint, as not connected
  // and not self, without a question either.
  std::vector<PeerId> asked;
  const std::string text =
      replies::peers_text({mine, revoked, theirs, broken}, me, [&](const PeerId& id) {
        asked.push_back(id);
        return id == other;
      });
  EXPECT_EQ(text, "[{\"connected\":false,\"fingerprint\":\"" + me.fingerprint() +
                      "\",\"name\":\"phone\",\"os\":\"iOS\",\"pairedAt\":\"2024-05-01T10:00:00Z\","
                      "\"peerId\":\"" +
                      me.to_hex() +
                      "\",\"revoked\":false,\"role\":\"owner\",\"self\":true},"
                      "{\"connected\":true,\"fingerprint\":\"" +
                      other.fingerprint() +
                      "\",\"name\":\"tablet\",\"os\":null,\"pairedAt\":\"2024-05-01T10:00:00Z\","
                      "\"peerId\":\"" +
                      other.to_hex() +
                      "\",\"revoked\":false,\"role\":\"member\",\"self\":false},"
                      "{\"connected\":false,\"fingerprint\":\"\",\"name\":\"broken\",\"os\":null,"
                      "\"pairedAt\":\"2024-05-01T10:00:00Z\",\"peerId\":\"not hex\","
                      "\"revoked\":false,\"role\":\"member\",\"self\":false}]");
  // One question per listed record with a valid id, in list order.
  EXPECT_EQ(asked, (std::vector<PeerId>{me, other}));
}

TEST(PeersText, ManyDevicesShrinkToTheBudget) {
  std::vector<peers::PeerRecord> records;
  for (int i = 0; i < 1000; ++i) {
    // The cast wraps at 256, so records 0, 256, 512 and 768 share an id. What matters below is
    // that record 0 has the id passed as the caller's own.
    records.push_back(record_of(peer_of(static_cast<std::uint8_t>(i)), std::string(100, 'n')));
  }
  const std::string text =
      replies::peers_text(records, peer_of(0), [](const PeerId&) { return false; });
  EXPECT_LE(text.size(), budget::kJsonBudget);
  const auto parsed = support::parse_strict(text);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_GT(parsed->size(), 0U);
  // Fewer than all records proves that the list really was cut; if the budget grows enough to hold
  // 1000 records, this test needs more of them.
  EXPECT_LT(parsed->size(), 1000U);
  // The first record has to survive the cut, with its self flag intact.
  EXPECT_EQ((*parsed)[0]["self"], true);
}

// A default nlohmann::json value is null and would dump as such, so an empty list must still be
// written as an array.
TEST(AppsText, EmptyListIsAnEmptyArray) {
  EXPECT_EQ(replies::apps_text({}), "[]");
  EXPECT_EQ(replies::windows_text({}), "[]");
}

TEST(AppsText, WritesRecordsInFieldOrder) {
  EXPECT_EQ(replies::apps_text({{"com.x", "X", 42, true, false, 3}}),
            R"([{"id":"com.x","name":"X","pid":42,"active":true,"hidden":false,"windows":3}])");
  // Window titles get the same repair as the status texts: the stray ff becomes U+FFFD.
  EXPECT_EQ(replies::windows_text({{7, "com.x", "Doc \xff", false, true, 1}}),
            "[{\"id\":7,\"appId\":\"com.x\",\"title\":\"Doc \xef\xbf\xbd\",\"minimized\":false,"
            "\"active\":true,\"display\":1}]");
}

TEST(AppsText, FiveThousandAppsShrinkToWholeLeadingElements) {
  std::vector<AppInfo> apps;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    apps.push_back({"app." + std::to_string(i), "Application number " + std::to_string(i), i, false,
                    i % 2 == 0, i % 5});
  }
  const std::string text = replies::apps_text(apps);
  EXPECT_LE(text.size(), budget::kJsonBudget);
  const auto parsed = support::parse_strict(text);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->is_array());
  // The lower bound catches a cut that throws away far more than the budget requires, the upper
  // one a list that was never cut.
  ASSERT_GT(parsed->size(), 100U);
  ASSERT_LT(parsed->size(), 5000U);
  // Element i must still be app i, so elements may be dropped from the end but not from the front
  // or middle.
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    EXPECT_EQ((*parsed)[i]["id"], "app." + std::to_string(i));
    EXPECT_EQ((*parsed)[i]["pid"], i);
  }
  // A shrunk list is rewritten with its keys sorted.
  EXPECT_EQ(text.substr(0, 50), R"([{"active":false,"hidden":true,"id":"app.0","name")");
}

}  // namespace
