/*
 * Tests the store that keeps an agent's settings in policy.json and its approvals in
 * approvals.json, both in one home folder. Commands go in as JSON text, are parsed into an Update
 * and applied under a clock the test moves by hand; results are read back through the store or
 * compared as raw file text. Stores are built afresh over the same folder, so state passes between
 * steps through the files. Later cases damage or block those files, or write from several threads
 * and a second process, to hold that runs stay refused while settings cannot be read and that no
 * grant is lost.
 */
#include "agent_policy/store.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "agent_policy/host_policy.hpp"
#include "policy_fixture.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"
#include "testing/agent/second_process.hpp"
#include "testing/built_path.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = agent_policy::store;
using agent_core::policy::ApprovalClass;
using nlohmann::json;
using store::FsPolicyStore;
using store::GrantKind;
using store::GrantSubject;
using store::Settings;
using store::Update;
using store::UpdateError;

// Store errors begin with the file's path, so expected texts must spell the path in the same UTF-8
// form.
std::string path_text(const fs::path& path) {
  return support::path_to_utf8(path);
}

// Adds to the home folder fixture the two file paths and shortcuts that go through a new store
// each time, so a value seen by a later call must have reached the disk.
class PolicyStoreTest : public policy_test::HomeFixture {
 protected:
  // Within the fixture store() means this method, while store:: still reaches the namespace,
  // because name lookup before :: passes over functions.
  FsPolicyStore store() { return FsPolicyStore(home_, clock()); }
  fs::path settings_path() const { return home_ / "policy.json"; }
  fs::path approvals_path() const { return home_ / "approvals.json"; }

  // Runs one command text through parsing and then the store. Texts given here are expected to
  // parse: if one does not, the test is marked failed and a Request error is returned, so the
  // caller can still go on without reading a missing value.
  std::expected<void, UpdateError> apply(std::string_view command) {
    const auto update = Update::parse(command);
    EXPECT_TRUE(update) << command << ": " << update.error();
    if (!update) {
      return std::unexpected(UpdateError{UpdateError::Kind::Request, update.error()});
    }
    return store().update(*update);
  }
  // A failed read marks the test failed and yields an empty list, so callers check the size or use
  // at() before relying on an entry.
  store::Approvals approvals() {
    auto read = store().read_approvals();
    EXPECT_TRUE(read) << read.error();
    return read.value_or(store::Approvals{});
  }
};

TEST_F(PolicyStoreTest, WithoutFilesGivesDefaultsAndWritesNothing) {
  FsPolicyStore policies = store();
  EXPECT_EQ(policies.settings(), Settings{});
  // The first check compares two default values with each other; this one pins the numbers: not
  // paused, no ceiling, no token limit, ask before new apps, 120 seconds.
  EXPECT_EQ(*policies.settings(), (Settings{false, std::nullopt, std::nullopt, true, 120}));
  EXPECT_FALSE(policies.is_granted({GrantKind::App, "com.x"}));
  const auto first = policies.snapshot_json(0);
  const auto second = policies.snapshot_json(0);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["approvals"], json::array());
  EXPECT_EQ((*first)["settings"],
            json::parse(R"({"paused":false,"daily_usd_ceiling":null,"per_run_input_tokens":null,
                            "ask_before_new_apps":true,"approval_timeout_s":120})"));
  // With no approvals file there is no stored host id, so each snapshot makes up a new one and
  // does not save it.
  EXPECT_NE((*first)["hostId"], (*second)["hostId"]);
  EXPECT_TRUE(support::Uuid::parse((*first)["hostId"].get<std::string>()));
  // Checked after the reads above, so it also shows that reading leaves no lock file behind.
  EXPECT_TRUE(names().empty());

  // The store's folder is the parent of the given path. A bare name such as "tasks" has no parent,
  // and then the path itself is the folder.
  const FsPolicyStore nested = FsPolicyStore::beside(home_ / "tasks");
  EXPECT_EQ(nested.folder(), home_);
  EXPECT_EQ(FsPolicyStore::beside("tasks").folder(), fs::path("tasks"));
}

TEST_F(PolicyStoreTest, WritesGoldenFiles) {
  FsPolicyStore policies = store();
  ASSERT_TRUE(
      policies.grant({GrantKind::App, "com.x"}, ApprovalClass::NewApp, std::nullopt, "phone"));
  // Moves the second grant on to 1797206401623 ms. Its granted_at drops the fraction and becomes
  // 1797206401, and its counter stays 0 because the wall time has grown.
  now_ms_ += 1500;
  ASSERT_TRUE(policies.grant({GrantKind::ToolServer, "github"}, ApprovalClass::NewToolServer,
                             "work", "pc"));
  const store::Approvals list = approvals();
  ASSERT_EQ(list.entries.size(), 2u);
  // The ids are random, so they are taken from the list just read and filled into the expected
  // text. A missing scope is left out of the file altogether, as in the first entry. Doubled
  // braces stand for single ones in a format string.
  const std::string expected = fmt::format(
      R"({{
  "version": 1,
  "host_id": "{0}",
  "entries": [
    {{
      "id": "{1}",
      "subject": {{
        "kind": "app",
        "id": "com.x"
      }},
      "class": "new_app",
      "granted_by": "phone",
      "granted_at": 1797206400,
      "hlc": {{
        "wall_ms": 1797206400123,
        "counter": 0,
        "node": "{0}"
      }},
      "tombstone": false
    }},
    {{
      "id": "{2}",
      "subject": {{
        "kind": "tool_server",
        "id": "github"
      }},
      "class": "new_tool_server",
      "scope": "work",
      "granted_by": "pc",
      "granted_at": 1797206401,
      "hlc": {{
        "wall_ms": 1797206401623,
        "counter": 0,
        "node": "{0}"
      }},
      "tombstone": false
    }}
  ]
}})",
      list.host_id, list.entries[0].id, list.entries[1].id);
  EXPECT_EQ(read_text(approvals_path()), expected);
  // Ids must be random (version 4) UUIDs in canonical spelling: parsing one and printing it again
  // gives the same text.
  for (const auto& entry : list.entries) {
    const auto id = support::Uuid::parse(entry.id);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->version(), 4);
    EXPECT_EQ(id->to_string(), entry.id);
  }

  // Settings are written in full even when the command names two of them, and an unset limit
  // appears as null, unlike a missing scope, which is left out.
  ASSERT_TRUE(apply(R"({"op":"set","daily_usd_ceiling":2.5,"approval_timeout_s":60})"));
  EXPECT_EQ(read_text(settings_path()), R"({
  "paused": false,
  "daily_usd_ceiling": 2.5,
  "per_run_input_tokens": null,
  "ask_before_new_apps": true,
  "approval_timeout_s": 60
})");
  // The lock files stay in the folder after the writes, while the temporary files are gone.
  EXPECT_THAT(names(), testing::ElementsAre("approvals.json", "approvals.json.lock", "policy.json",
                                            "policy.json.lock"));
}

// Reading checks field names and types but not ranges: a timeout of 5 in the file is taken as it
// stands, although a set command refuses values below 10.
TEST_F(PolicyStoreTest, ReadsSettingsStrictlyAndValuesAsTheyStand) {
  struct Case {
    const char* text;
    std::optional<Settings> settings;  // none: an error
    // Part of the expected message; not looked at when settings holds a value.
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"{}", Settings{}, ""},
      {R"({"approval_timeout_s": 5, "daily_usd_ceiling": 3, "per_run_input_tokens": 7})",
       Settings{false, 3.0, 7, true, 5}, ""},
      {R"({"daily_usd_ceiling": null, "per_run_input_tokens": null, "paused": true})",
       Settings{true, std::nullopt, std::nullopt, true, 120}, ""},
      {R"({"paused": true, "extra": 1})", std::nullopt,
       "unknown field `extra`, expected one of `paused`, `daily_usd_ceiling`, "
       "`per_run_input_tokens`, `ask_before_new_apps`, `approval_timeout_s` at line 1 column 27"},
      {R"({"paused": true, "paused": false})", std::nullopt, "duplicate field `paused`"},
      {R"({"paused": "yes"})", std::nullopt, "invalid type: string \"yes\", expected a boolean"},
      {R"({"approval_timeout_s": -1})", std::nullopt, "expected u64"},
      {R"({"per_run_input_tokens": 1.5})", std::nullopt, "expected u64"},
      {R"({"daily_usd_ceiling": "1"})", std::nullopt, "expected f64"},
      {"[]", std::nullopt, "expected struct Settings"},
      {"{", std::nullopt, "line 1"},
  };
  // A missing field takes its default, so "{}" equals Settings{}, and a whole number such as 3 is
  // accepted for the ceiling as 3.0. An unknown field is an error here, so a misspelt limit cannot
  // pass unnoticed.
  for (const Case& c : cases) {
    const auto read = Settings::parse(c.text);
    if (c.settings) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.settings) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_THAT(read.error(), testing::HasSubstr(c.error_part)) << c.text;
    }
  }
}

TEST_F(PolicyStoreTest, ReadsApprovalsWithTheirDefaultsAndErrors) {
  // Unlike settings, approvals tolerate unknown fields, and a version other than 1 still parses.
  // Missing entries give an empty list.
  const auto minimal = store::Approvals::parse(R"({"version": 3, "host_id": "h", "more": 1})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, (store::Approvals{3, "h", {}}));

  // Unknown fields are also skipped inside subject, hlc and the entry itself. A null scope counts
  // as none, and a missing tombstone as false. The kind and the class are not checked against each
  // other: a tool with class new_tool_server parses.
  const auto full = store::Approvals::parse(R"({"version": 1, "host_id": "h", "entries": [
    {"id": "a", "subject": {"kind": "tool", "id": "s__t", "x": 0}, "class": "new_tool_server",
     "scope": null, "granted_by": "b", "granted_at": 5, "hlc": {"wall_ms": 9, "counter": 2,
     "node": "h", "y": 1}, "z": true}]})");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->entries.size(), 1u);
  EXPECT_EQ(full->entries[0].subject, (GrantSubject{GrantKind::Tool, "s__t"}));
  EXPECT_FALSE(full->entries[0].scope);
  EXPECT_FALSE(full->entries[0].tombstone);
  EXPECT_EQ(full->entries[0].hlc, (store::Hlc{9, 2, "h"}));

  struct Case {
    const char* text;
    const char* error_part;
  };
  // 4294967296 is 2 to the power 32, one more than a u32 can hold. Variant names are matched with
  // their case, so "App" is not "app".
  const std::vector<Case> cases = {
      {R"({"host_id": "h"})", "missing field `version`"},
      {R"({"version": 4294967296, "host_id": "h"})", "expected u32"},
      {R"({"version": 1, "host_id": "h", "entries": [{"id": "a"}]})", "missing field `subject`"},
      {R"({"version": 1, "host_id": "h", "entries": [{"id": "a", "subject": {"kind": "App",
          "id": "x"}}]})",
       "unknown variant `App`, expected one of `app`, `tool_server`, `tool`"},
      {R"({"version": 1, "host_id": "h", "entries": {}})", "expected a sequence"},
      {R"({"version": 1, "host_id": "h", "host_id": "i"})", "duplicate field `host_id`"},
  };
  for (const Case& c : cases) {
    const auto read = store::Approvals::parse(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error(), testing::HasSubstr(c.error_part)) << c.text;
  }
}

TEST_F(PolicyStoreTest, ParsesEveryUpdateText) {
  // Pairs a command text with its full outcome: either the parsed Update or the exact error
  // message.
  struct Case {
    const char* text;
    std::expected<Update, std::string> update;
  };
  using store::update::Pause;
  using store::update::Resume;
  using store::update::Revoke;
  using store::update::Set;
  const auto error = [](std::string text) { return std::unexpected(std::move(text)); };
  // Parsing checks the shape of a command but not the names of settings: the unknown key "b" is
  // kept in Set and would be refused later, when the update is applied. The other operations
  // refuse extra fields at once. Keys are visited in sorted order, so "z" followed by "a" is
  // reported as 'a'.
  const std::vector<Case> cases = {
      {R"({"op":"set","paused":true,"b":1})", Update{Set{json{{"paused", true}, {"b", 1}}}}},
      {R"({"op":"set"})", Update{Set{json::object()}}},
      {R"({"op":"pause"})", Update{Pause{}}},
      {R"({"op":"resume"})", Update{Resume{}}},
      {R"({"op":"revoke","id":"x"})", Update{Revoke{"x"}}},
      {"nope", error("update: expected value at line 1 column 1")},
      {R"({"op":"set","op":"pause"})", error("update: duplicate field `op` at line 1 column 13")},
      {"[]", error("update: expected a JSON object")},
      {"{}", error("update: 'op' is required")},
      {R"({"op":1})", error("update: 'op' is required")},
      {R"({"op":"pause","paused":true})", error("update: 'pause' takes no field 'paused'")},
      {R"({"op":"resume","z":1,"a":2})", error("update: 'resume' takes no field 'a'")},
      {R"({"op":"revoke"})", error("update: revoke needs an 'id'")},
      {R"({"op":"revoke","id":7})", error("update: revoke needs an 'id'")},
      {R"({"op":"revoke","id":"x","why":1})", error("update: 'revoke' takes no field 'why'")},
      {R"({"op":"PAUSE"})", error("update: unknown op 'PAUSE' (set, revoke, pause, resume)")},
  };
  for (const Case& c : cases) {
    const auto parsed = Update::parse(c.text);
    if (c.update) {
      EXPECT_EQ(parsed, c.update) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // For text that is not JSON the test compares just the prefix, so the wording that follows
      // it may differ from the table.
      if (std::string_view(c.text) == "nope") {
        EXPECT_TRUE(parsed.error().starts_with("update: ")) << parsed.error();
      } else {
        EXPECT_EQ(parsed.error(), c.update.error()) << c.text;
      }
    }
  }
}

TEST_F(PolicyStoreTest, AppliesSetEntriesInKeyOrderOrNotAtAll) {
  struct Case {
    const char* command;
    std::optional<std::string> error;  // a Request error; none: applied
    // Compared after a successful command; a refused one is judged by the absence of a file.
    Settings after;
  };
  const Settings defaults;
  // Builds an expected value as the defaults plus one change, so each case shows just what its
  // command should alter.
  const auto with = [&](auto change) {
    Settings s;
    change(s);
    return s;
  };
  // Limits at both ends are tried: 10 and 3600 pass, 9 and 3601 do not, and 60.0 fails because the
  // timeout must be an integer. A ceiling of 0 is a real limit, while null removes it; null is no
  // valid value for a boolean. Entries are taken in key order, so a bad 'paused' is reported
  // before the unknown 'zzz'.
  const std::vector<Case> cases = {
      {R"({"op":"set","approval_timeout_s":9})",
       "set: 'approval_timeout_s' must be between 10 and 3600 seconds, not 9", defaults},
      {R"({"op":"set","approval_timeout_s":3601})",
       "set: 'approval_timeout_s' must be between 10 and 3600 seconds, not 3601", defaults},
      {R"({"op":"set","approval_timeout_s":60.0})",
       "set: 'approval_timeout_s' must be between 10 and 3600 seconds, not 60.0", defaults},
      {R"({"op":"set","approval_timeout_s":-5})",
       "set: 'approval_timeout_s' must be between 10 and 3600 seconds, not -5", defaults},
      {R"({"op":"set","approval_timeout_s":"60"})",
       "set: 'approval_timeout_s' must be between 10 and 3600 seconds, not \"60\"", defaults},
      {R"({"op":"set","approval_timeout_s":10})", std::nullopt,
       with([](Settings& s) { s.approval_timeout_s = 10; })},
      {R"({"op":"set","approval_timeout_s":3600})", std::nullopt,
       with([](Settings& s) { s.approval_timeout_s = 3600; })},
      {R"({"op":"set","daily_usd_ceiling":-1})", "set: 'daily_usd_ceiling' cannot be -1", defaults},
      {R"({"op":"set","daily_usd_ceiling":0})", std::nullopt,
       with([](Settings& s) { s.daily_usd_ceiling = 0.0; })},
      {R"({"op":"set","daily_usd_ceiling":1.25})", std::nullopt,
       with([](Settings& s) { s.daily_usd_ceiling = 1.25; })},
      {R"({"op":"set","daily_usd_ceiling":null})", std::nullopt, defaults},
      {R"({"op":"set","per_run_input_tokens":1.5})", "set: 'per_run_input_tokens' cannot be 1.5",
       defaults},
      {R"({"op":"set","per_run_input_tokens":-3})", "set: 'per_run_input_tokens' cannot be -3",
       defaults},
      {R"({"op":"set","per_run_input_tokens":18446744073709551615})", std::nullopt,
       with([](Settings& s) { s.per_run_input_tokens = UINT64_MAX; })},
      {R"({"op":"set","paused":"true","zzz":1})", "set: 'paused' cannot be \"true\"", defaults},
      {R"({"op":"set","ask_before_new_apps":null})", "set: 'ask_before_new_apps' cannot be null",
       defaults},
      {R"({"op":"set","ask_before_new_apps":false,"paused":true})", std::nullopt,
       with([](Settings& s) {
         s.ask_before_new_apps = false;
         s.paused = true;
       })},
      {R"({"op":"set","approval_timeout_s":30,"color":"red"})", "set: unknown setting 'color'",
       defaults},
      {R"({"op":"set"})", std::nullopt, defaults},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // Each case must start from the defaults; without this, a value set by an earlier case would
    // show up in the next result.
    fs::remove(settings_path(), ignored);
    const auto applied = apply(c.command);
    if (c.error) {
      ASSERT_FALSE(applied) << c.command;
      EXPECT_EQ(applied.error(), (UpdateError{UpdateError::Kind::Request, *c.error}));
      // In the 'color' case the valid timeout of 30 comes first in key order, yet no file appears:
      // the change is written after the whole command has been accepted.
      EXPECT_FALSE(fs::exists(settings_path())) << c.command;
    } else {
      ASSERT_TRUE(applied) << c.command << ": " << applied.error().text;
      EXPECT_EQ(store().read_settings(), c.after) << c.command;
    }
  }
}

// An entry belongs to its subject for good: revoking marks it and granting again revives it under
// the same id, with a growing clock value at each step.
TEST_F(PolicyStoreTest, GrantRevokeGrantKeepsOneEntryAndItsId) {
  FsPolicyStore policies = store();
  const GrantSubject app{GrantKind::App, "com.x"};
  ASSERT_TRUE(policies.grant(app, ApprovalClass::NewApp, "a", "phone"));
  EXPECT_TRUE(policies.is_granted(app));
  const store::Approval first = approvals().entries.at(0);

  now_ms_ += 10;
  ASSERT_TRUE(apply(fmt::format(R"({{"op":"revoke","id":"{}"}})", first.id)));
  EXPECT_FALSE(policies.is_granted(app));
  // A revoked entry stays in the list as a tombstone and keeps its scope and grant time, but no
  // longer counts as granted.
  const store::Approval revoked = approvals().entries.at(0);
  EXPECT_TRUE(revoked.tombstone);
  EXPECT_EQ(revoked.scope, "a");
  EXPECT_EQ(revoked.granted_at, first.granted_at);

  now_ms_ += 10;
  // The new grant replaces the old details as a whole: the scope "a" is cleared because none was
  // given, and granted_by changes from "phone" to "pc".
  ASSERT_TRUE(policies.grant(app, ApprovalClass::NewApp, std::nullopt, "pc"));
  const store::Approvals list = approvals();
  ASSERT_EQ(list.entries.size(), 1u);
  const store::Approval again = list.entries[0];
  EXPECT_EQ(again.id, first.id);
  EXPECT_FALSE(again.tombstone);
  EXPECT_FALSE(again.scope);
  EXPECT_EQ(again.granted_by, "pc");
  EXPECT_LT(first.hlc, revoked.hlc);
  EXPECT_LT(revoked.hlc, again.hlc);
  EXPECT_TRUE(policies.is_granted(app));
  // A grant matches by kind and by exact id, so neither another kind nor another letter case finds
  // it.
  EXPECT_FALSE(policies.is_granted({GrantKind::ToolServer, "com.x"}));
  EXPECT_FALSE(policies.is_granted({GrantKind::App, "COM.X"}));

  // Revoking again still advances the clock; an unknown id changes nothing.
  const std::string before = read_text(approvals_path());
  EXPECT_EQ(apply(R"({"op":"revoke","id":"nope"})"),
            std::unexpected(
                UpdateError{UpdateError::Kind::Request, "revoke: no approval with id 'nope'"}));
  EXPECT_EQ(read_text(approvals_path()), before);

  // The class decides here: the subject already has a live entry, and the grant is still refused.
  EXPECT_EQ(policies.grant(app, ApprovalClass::SensitiveApp, std::nullopt, "pc"),
            std::unexpected(std::string("sensitive_app is never stored as an approval")));
}

TEST_F(PolicyStoreTest, ClockValuesNeverGoBackWhenTheSystemClockDoes) {
  FsPolicyStore policies = store();
  ASSERT_TRUE(policies.grant({GrantKind::App, "a"}, ApprovalClass::NewApp, std::nullopt, "x"));
  const store::Hlc first = approvals().entries.at(0).hlc;
  // Puts the clock back by one minute. The next value then keeps the wall time of the last one and
  // raises the counter from 0 to 1, so later changes still compare as later.
  now_ms_ -= 60'000;
  ASSERT_TRUE(policies.grant({GrantKind::App, "b"}, ApprovalClass::NewApp, std::nullopt, "x"));
  const store::Hlc second = approvals().entries.at(1).hlc;
  EXPECT_EQ(second.wall_ms, first.wall_ms);
  EXPECT_EQ(second.counter, first.counter + 1);
  EXPECT_EQ(second.node, approvals().host_id);

  // At its highest value the counter stays put; wrapping to 0 would make the new value sort before
  // the old one.
  EXPECT_EQ(store::Hlc::tick(store::Hlc{5, UINT32_MAX, "a"}, 5, "b"),
            (store::Hlc{5, UINT32_MAX, "b"}));
  // Once the wall time moves on, from 5 to 6 here, the counter starts again at 0. With no earlier
  // value the clock's own time is taken.
  EXPECT_EQ(store::Hlc::tick(store::Hlc{5, 7, "a"}, 6, "b"), (store::Hlc{6, 0, "b"}));
  EXPECT_EQ(store::Hlc::tick(std::nullopt, 0, "b"), (store::Hlc{0, 0, "b"}));
  // Values compare by wall time, then counter, then node: "z" with counter 1 comes before "a" with
  // counter 2, and the node decides only a full tie.
  EXPECT_LT((store::Hlc{5, 1, "a"}), (store::Hlc{5, 1, "b"}));
  EXPECT_LT((store::Hlc{5, 1, "z"}), (store::Hlc{5, 2, "a"}));
}

TEST_F(PolicyStoreTest, SnapshotSortsKeysAndRoundsTheSpend) {
  FsPolicyStore policies = store();
  ASSERT_TRUE(policies.grant({GrantKind::App, "com.x"}, ApprovalClass::NewApp, std::nullopt, "p"));
  // The clock has not moved since the first grant, so this one gets the same wall time with
  // counter 1, as the expected text shows.
  ASSERT_TRUE(policies.grant({GrantKind::App, "com.y"}, ApprovalClass::NewApp, "ws", "p"));
  ASSERT_TRUE(apply(R"({"op":"pause"})"));
  const store::Approvals list = approvals();

  // The spend is passed in by the caller and rounded to four decimals: 1.23456 becomes 1.2346. The
  // settings and approvals come from the files.
  const auto snapshot = policies.snapshot_json(1.23456);
  ASSERT_TRUE(snapshot) << snapshot.error();
  const std::string expected = fmt::format(
      R"({{"approvals":[{{"class":"new_app","granted_at":1797206400,"granted_by":"p",)"
      R"("hlc":{{"counter":0,"node":"{0}","wall_ms":1797206400123}},"id":"{1}",)"
      R"("subject":{{"id":"com.x","kind":"app"}},"tombstone":false}},)"
      R"({{"class":"new_app","granted_at":1797206400,"granted_by":"p",)"
      R"("hlc":{{"counter":1,"node":"{0}","wall_ms":1797206400123}},"id":"{2}","scope":"ws",)"
      R"("subject":{{"id":"com.y","kind":"app"}},"tombstone":false}}],"hostId":"{0}",)"
      R"("settings":{{"approval_timeout_s":120,"ask_before_new_apps":true,)"
      R"("daily_usd_ceiling":null,"paused":true,"per_run_input_tokens":null}},)"
      R"("spentTodayUsd":1.2346}})",
      list.host_id, list.entries[0].id, list.entries[1].id);
  EXPECT_EQ(support::to_compact(*snapshot), expected);

  struct Rounding {
    double spent;
    json shown;
  };
  // A half is rounded away from zero on both sides, so 0.00005 gives 0.0001 and -0.00005 gives
  // -0.0001. NaN and infinity have no JSON number and show as null. So does 1e305, which is
  // finite, but times 10000 exceeds the largest double, about 1.8e308.
  const std::vector<Rounding> roundings = {
      {0.00005, 0.0001}, {-0.00005, -0.0001},     {2.0, 2.0},          {0.123449, 0.1234},
      {1e305, nullptr},  {std::nan(""), nullptr}, {INFINITY, nullptr},
  };
  for (const Rounding& r : roundings) {
    const auto shown = policies.snapshot_json(r.spent);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["spentTodayUsd"], r.shown) << r.spent;
  }
}

TEST_F(PolicyStoreTest, DamagedFilesAreLeftUntouched) {
  FsPolicyStore policies = store();
  put(settings_path(), R"({"paused": false, "sixth": 1})");
  put(approvals_path(), "{not json");
  const auto settings = policies.settings();
  ASSERT_FALSE(settings);
  EXPECT_TRUE(settings.error().starts_with(path_text(settings_path()) + ": unknown field `sixth`"))
      << settings.error();

  // A set builds on the present values, so it fails when they cannot be read, with the very text a
  // plain read gives. Falling back to defaults would silently drop the owner's limits.
  const auto set = apply(R"({"op":"set","paused":true})");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, UpdateError::Kind::Store);
  EXPECT_EQ(set.error().text, settings.error());
  EXPECT_EQ(read_text(settings_path()), R"({"paused": false, "sixth": 1})");

  // is_granted has no way to report an error, so an unreadable list counts as not granted. The
  // calls that can report one do so, and the file keeps its bytes.
  EXPECT_FALSE(policies.is_granted({GrantKind::App, "x"}));
  const auto granted =
      policies.grant({GrantKind::App, "x"}, ApprovalClass::NewApp, std::nullopt, "p");
  ASSERT_FALSE(granted);
  EXPECT_TRUE(granted.error().starts_with(path_text(approvals_path()) + ": ")) << granted.error();
  const auto revoked = apply(R"({"op":"revoke","id":"x"})");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind, UpdateError::Kind::Store);
  EXPECT_FALSE(policies.snapshot_json(0));
  EXPECT_EQ(read_text(approvals_path()), "{not json");

  // A pause or resume starts from the defaults and repairs the settings file, keeping the
  // damaged one beside it.
  now_ms_ = 1'797'206'400'000;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(apply(R"({"op":"resume"})"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("kept a copy as policy.json.bad-1797206400"));
  // The time was set to 1797206400000 ms, so the copy's name ends in the whole seconds,
  // 1797206400. The repaired file holds the five settings at their defaults, and the copy keeps
  // the damaged text byte for byte.
  EXPECT_EQ(policies.settings(), Settings{});
  EXPECT_EQ(support::parse_strict(read_text(settings_path()))->size(), 5u);
  EXPECT_EQ(read_text(home_ / "policy.json.bad-1797206400"), R"({"paused": false, "sixth": 1})");
}

// The owner may edit policy.json by hand, and Windows editors may save it with a UTF-8 byte order
// mark: it reads as the same file without one, problems included and placed where the editor
// shows them (the mark takes no column).
TEST_F(PolicyStoreTest, AFileWithAByteOrderMarkReadsAsWithout) {
  // Good files, an empty one, an unknown field, a syntax error and a duplicate key on the second
  // line, so that both values and error positions are compared.
  const std::string_view files[] = {
      R"({"daily_usd_ceiling": 2.5, "per_run_input_tokens": 90000})",
      "{\r\n  \"paused\": true,\r\n  \"approval_timeout_s\": 30\r\n}\r\n",
      "",
      R"({"paused": false, "sixth": 1})",
      R"({"paused": tru})",
      "{\"paused\": true,\n \"paused\": false}",
  };
  // Both versions are written to the same path in turn. Comparing the whole results therefore
  // covers the error text too, with its path, line and column.
  for (const std::string_view file : files) {
    put(settings_path(), file);
    const auto without = store().settings();
    put(settings_path(), "\xEF\xBB\xBF" + std::string(file));
    EXPECT_EQ(store().settings(), without) << file;
  }
}

// Saved with a byte order mark, the owner's limits hold: runs go on under them, and a pause and
// a resume keep them (no copy kept aside, as for a damaged file), written back without the mark.
TEST_F(PolicyStoreTest, APauseAndResumeKeepTheLimitsOfAFileWithAByteOrderMark) {
  put(settings_path(),
      "\xEF\xBB\xBF{\r\n  \"daily_usd_ceiling\": 2.5,\r\n  \"per_run_input_tokens\": "
      "90000\r\n}\r\n");
  // Builds a new policy for each check, with 3.0 already spent, so the answer depends on what the
  // file says at that moment. An empty result would mean that the run may go on.
  const auto check = [&] {
    agent_policy::HostPolicy policy(std::make_shared<FsPolicyStore>(home_, clock()), 3.0, false);
    return policy.before_model_call(agent_core::llm::Usage{}, "claude-opus-4-8");
  };
  const std::string over_ceiling =
      "Stopped: the agent has spent $3.00 on this computer today, and the daily limit is $2.50.";
  EXPECT_EQ(check(), over_ceiling);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(apply(R"({"op":"pause"})"));
  // The ceiling is exceeded here as well, but the pause is reported first.
  EXPECT_EQ(check(), "The agent is paused on this computer. Resume it to run tasks.");
  ASSERT_TRUE(apply(R"({"op":"resume"})"));
  // A repair writes to standard error, so silence shows that both commands read the file as a
  // sound one.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const Settings kept{false, 2.5, 90000, true, 120};
  EXPECT_EQ(store().settings(), kept);
  EXPECT_EQ(check(), over_ceiling);
  // Comparing the whole text shows that the mark is gone and that the two limits now stand beside
  // the three default values.
  EXPECT_EQ(read_text(settings_path()), support::to_pretty(kept.to_json()));
  EXPECT_EQ(names(), (std::vector<std::string>{"policy.json", "policy.json.lock"}));
}

// PowerShell's ">" saves UTF-16: the error names the encoding, and runs are refused as for any
// file that cannot be read; a pause or resume repairs it like a damaged file, keeping it aside.
TEST_F(PolicyStoreTest, AFileSavedAsUtf16IsRefusedInWordsThatNameIt) {
  // The bytes FF FE are the UTF-16 little-endian mark. As the text is plain ASCII, each character
  // becomes its own byte followed by a zero byte.
  std::string wide = "\xFF\xFE";
  for (const char c : std::string_view(R"({"daily_usd_ceiling": 2.5})")) {
    wide += c;
    wide += '\0';
  }
  put(settings_path(), wide);
  const std::string error =
      path_text(settings_path()) + ": the file is in UTF-16 LE; save it as UTF-8";
  EXPECT_EQ(store().settings(), std::unexpected(error));
  // Nothing has been spent here, so the refusal can come just from the file that cannot be read.
  agent_policy::HostPolicy policy(std::make_shared<FsPolicyStore>(home_, clock()), 0, false);
  const auto refusal = policy.before_model_call(agent_core::llm::Usage{}, "claude-opus-4-8");
  ASSERT_TRUE(refusal);
  EXPECT_THAT(*refusal, ::testing::HasSubstr(error));

  now_ms_ = 1'797'206'400'000;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(apply(R"({"op":"resume"})"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("is unreadable (the file is in UTF-16 LE; save it as UTF-8); "
                                   "kept a copy as policy.json.bad-1797206400"));
  EXPECT_EQ(store().settings(), Settings{});
  // The comparison includes the mark and the zero bytes, so the copy is the original data and not
  // a converted text.
  EXPECT_EQ(read_text(home_ / "policy.json.bad-1797206400"), wide);
}

// A run checks the settings without a lock while a pause repairs a damaged file: it must see the
// damaged file (and be refused) or the paused one, never no file at all, which reads as the
// defaults: not paused, no ceiling.
TEST_F(PolicyStoreTest, ARunCheckingDuringARepairNeverSeesItUnpaused) {
  constexpr int kRounds = 300;
  std::atomic<bool> repairing{false};
  std::atomic<bool> stop{false};
  std::atomic<int> unpaused{0};
  std::atomic<int> refused{0};
  std::atomic<int> reads_while_repairing{0};
  // The checking thread uses its own store and shares just the atomics and the clock with the loop
  // below. These locals outlive it because it is joined before the test returns.
  std::thread run([&] {
    FsPolicyStore mine(home_, clock());
    while (!stop.load()) {
      // Only reads that start during a repair tell anything; one between repairs would only
      // slow down the writing of the next damaged file (under Wine every read is a round trip
      // to its server).
      if (!repairing.load()) {
        std::this_thread::yield();
        continue;
      }
      const auto settings = mine.settings();
      reads_while_repairing.fetch_add(1);
      if (!settings) {
        // The damaged text says "paused": false but is refused for its unknown field, and a repair
        // writes paused with no ceiling. A successful read that is not paused must therefore have
        // come from defaults, as when the file is missing.
        refused.fetch_add(1);
      } else if (!settings->paused || settings->daily_usd_ceiling) {
        unpaused.fetch_add(1);
      }
    }
  });
  ::testing::internal::CaptureStderr();
  // A failed change still lets the checking thread finish before the case ends.
  std::string fault;
  for (int round = 0; round < kRounds && fault.empty(); ++round) {
    // The damaged file is also put in place atomically; a plain overwrite could show the other
    // thread an empty or partial file that no repair had caused.
    if (!store::write_atomically(settings_path(), R"({"paused": false, "sixth": 1})")) {
      fault = "the damaged file could not be written";
      break;
    }
    // Copies are named by the second, so each round needs a second of its own for the 300 copies
    // to have different names.
    now_ms_ += 1000;
    // Raised once the damaged file is in place and lowered after the repair returns, so reads that
    // begin under the flag fall around the replacement.
    repairing.store(true);
    const auto paused = apply(R"({"op":"pause"})");
    repairing.store(false);
    if (!paused) {
      fault = paused.error().text;
    }
  }
  stop.store(true);
  run.join();
  ::testing::internal::GetCapturedStderr();
  // Fatal checks wait until the thread has been joined: leaving the test with a running
  // std::thread would end the whole program.
  ASSERT_EQ(fault, "");
  EXPECT_EQ(unpaused.load(), 0) << "of " << reads_while_repairing.load() << " reads, "
                                << refused.load() << " refused";
  // Without at least one read during a repair, the zero count above would prove nothing.
  EXPECT_GT(reads_while_repairing.load(), 0);
  // Each round must have kept its damaged file under its own name, which also shows that each
  // pause really went through a repair.
  std::size_t kept = 0;
  for (const std::string& name : names()) {
    kept += name.starts_with("policy.json.bad-") ? 1 : 0;
  }
  EXPECT_EQ(kept, static_cast<std::size_t>(kRounds));
}

// The process id is part of the temporary file's name, which the next test has to predict.
int this_process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

// A repair whose new file cannot be written leaves the damaged file where it was, so runs stay
// refused, and says so on standard error; no copy is left behind.
TEST_F(PolicyStoreTest, ARepairThatCannotWriteLeavesTheDamagedFileAndRunsRefused) {
  // Whole text of the damaged file, kept so that it can be compared unchanged at the end.
  constexpr std::string_view kDamaged = R"({"paused": false, "sixth": 1})";
  put(settings_path(), kDamaged);
  // The temporary file the new settings would be written to is taken by a folder.
  const fs::path blocker =
      home_ / fmt::format(".policy.json.{}.{}.tmp", this_process_id(), now_ms_.load() * 1'000'000);
  // The name joins the process id and the clock in nanoseconds, hence the factor of 1000000 on
  // milliseconds. It matches as long as the clock is not moved before the pause below.
  ASSERT_TRUE(fs::create_directory(blocker));
  // A file inside keeps the folder from being deleted by a plain remove, which takes away an empty
  // one.
  put(blocker / "inside", "x");

  ::testing::internal::CaptureStderr();
  const auto paused = apply(R"({"op":"pause"})");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind, UpdateError::Kind::Store);
  EXPECT_THAT(log, ::testing::HasSubstr(path_text(settings_path()) +
                                        " is unreadable (unknown field `sixth`"));
  EXPECT_THAT(log, ::testing::HasSubstr("could not be replaced"));
  EXPECT_THAT(log, ::testing::HasSubstr("it is left as it was"));

  EXPECT_EQ(read_text(settings_path()), kDamaged);
  // The folder comes first in the list because a dot sorts before "p". No .bad copy appears beside
  // the damaged file.
  EXPECT_EQ(names(), (std::vector<std::string>{blocker.filename().string(), "policy.json",
                                               "policy.json.lock"}));
  EXPECT_FALSE(store().settings());
  agent_policy::HostPolicy policy(std::make_shared<FsPolicyStore>(home_, clock()), 0, false);
  const auto refusal = policy.before_model_call(agent_core::llm::Usage{}, "model");
  ASSERT_TRUE(refusal);
  EXPECT_THAT(*refusal, ::testing::HasSubstr(path_text(settings_path())));
}

#ifndef _WIN32
// A settings file that is there but cannot be read (here a socket, which no open reads) may
// come back: a pause or resume reports it and writes nothing.
TEST_F(PolicyStoreTest, APauseThatCannotReadTheSettingsWritesNothing) {
  // Binding a local socket creates an entry at the settings path that exists but cannot be opened
  // as a file.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = settings_path().native();
  // The path must be shorter than sun_path: the copy below writes no terminator and relies on a
  // zero left over from the zeroed structure.
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // Both commands repair a file with bad contents, so both must be shown to hold back when the
  // contents cannot be read at all.
  for (const char* command : {R"({"op":"pause"})", R"({"op":"resume"})"}) {
    const auto paused = apply(command);
    ASSERT_FALSE(paused) << command;
    EXPECT_EQ(paused.error().kind, UpdateError::Kind::Store) << command;
    EXPECT_TRUE(paused.error().text.starts_with(path_text(settings_path()) + ": "))
        << paused.error().text;
    // The entry is still the socket, so it was neither replaced nor moved aside; taking the lock
    // is what left the lock file.
    EXPECT_TRUE(fs::is_socket(settings_path())) << command;
    EXPECT_EQ(names(), (std::vector<std::string>{"policy.json", "policy.json.lock"})) << command;
  }
  ::close(fd);
}
#endif

TEST_F(PolicyStoreTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  // The target name fits the file system's limit; its temporary name does not.
  const fs::path target = home_ / (std::string(230, 'p') + ".json");
  // The target's name has 235 characters, within the common limit of 255. The temporary name adds
  // dots, ".tmp", the process id and a time in nanoseconds; a time of 19 digits alone brings it to
  // 261.
  put(target, "old");
  const auto failed = store::write_atomically(target, "new");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(path_text(target) + ": ")) << failed.error();
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{target.filename().string()});

  // A bare file name has no parent folder and is refused, rather than written into the current
  // directory.
  EXPECT_EQ(store::write_atomically("policy.json", "x"),
            std::unexpected(std::string("no directory to write into")));
  // A plain file stands where a folder would be needed, so creating the folders fails. That error
  // does not begin with the path, unlike the failed write above.
  put(home_ / "file", "x");
  const auto blocked = store::write_atomically(home_ / "file" / "sub" / "policy.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().starts_with(path_text(home_))) << blocked.error();
}

TEST_F(PolicyStoreTest, CreatesMissingFoldersAndLeavesNoTemporary) {
  // The last argument sets the time of the write, here the clock's epoch, so a time of zero must
  // work too.
  const auto written = store::write_atomically(home_ / "deep" / "policy.json", "{}",
                                               std::chrono::system_clock::time_point{});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_text(home_ / "deep" / "policy.json"), "{}");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home_ / "deep")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"policy.json"});
}

// Each thread has its own store, as two runs would, so nothing but the store's own locking keeps
// their read, change and write steps apart.
TEST_F(PolicyStoreTest, TwoRunsGrantingTheSameSubjectMakeOneEntry) {
  constexpr int kEach = 20;
  std::vector<std::thread> runs;
  for (int r = 0; r < 2; ++r) {
    // The run number is captured by value because the loop changes it while the thread is already
    // working.
    runs.emplace_back([&, r] {
      FsPolicyStore mine(home_, clock());
      for (int n = 0; n < kEach; ++n) {
        EXPECT_TRUE(mine.grant({GrantKind::App, "same"}, ApprovalClass::NewApp, std::nullopt,
                               "run" + std::to_string(r)));
        EXPECT_TRUE(mine.grant({GrantKind::App, "r" + std::to_string(r) + "." + std::to_string(n)},
                               ApprovalClass::NewApp, std::nullopt, "run"));
      }
    });
  }
  for (auto& run : runs) {
    run.join();
  }
  const store::Approvals list = approvals();
  // Makes 1 shared entry plus 20 from each thread, 41 in total. A change overwritten by the other
  // thread would lower the count, and a missed match on "same" would raise it.
  EXPECT_EQ(list.entries.size(), 1u + 2 * kEach);
  EXPECT_EQ(std::count_if(list.entries.begin(), list.entries.end(),
                          [](const store::Approval& e) { return e.subject.id == "same"; }),
            1);
}

// Runs the writer program and returns its exit code.
int run_writer(const fs::path& home, const std::string& prefix, int count) {
  // Passes the home folder, the prefix for the subject ids and the number of grants as program
  // arguments, so both processes work on the same files.
  return testing::run_program(testing::built_path(KELTO_POLICY_WRITER).string(),
                              {home.string(), prefix, std::to_string(count)});
}

TEST_F(PolicyStoreTest, AnotherProcessGrantingAndRevokingLosesNothing) {
  constexpr int kEach = 30;
  // Written by the helper thread and read after join(), so it needs no atomic; -1 stays if no exit
  // code was stored.
  int code = -1;
  std::thread child([&] { code = run_writer(home_, "child", kEach); });
  FsPolicyStore mine(home_, clock());
  for (int n = 0; n < kEach; ++n) {
    const GrantSubject subject{GrantKind::App, "parent." + std::to_string(n)};
    ASSERT_TRUE(mine.grant(subject, ApprovalClass::NewApp, std::nullopt, "parent"));
    if (n % 2 == 0) {
      // A revoke needs the entry's id, so the list is read back and searched by subject. The other
      // process may have added entries in between, so the position in the list tells nothing.
      const auto list = mine.read_approvals();
      ASSERT_TRUE(list);
      const auto entry =
          std::find_if(list->entries.begin(), list->entries.end(),
                       [&](const store::Approval& e) { return e.subject == subject; });
      ASSERT_NE(entry, list->entries.end());
      ASSERT_TRUE(mine.update(Update{store::update::Revoke{entry->id}}));
    }
  }
  child.join();
  ASSERT_EQ(code, 0);
  const store::Approvals list = approvals();
  // Revoked entries stay as tombstones, so 30 subjects from each process give 60 entries, revoked
  // or not.
  EXPECT_EQ(list.entries.size(), 2u * kEach);
  for (const std::string prefix : {"parent", "child"}) {
    for (int n = 0; n < kEach; ++n) {
      const GrantSubject subject{GrantKind::App, prefix + "." + std::to_string(n)};
      EXPECT_EQ(std::count_if(list.entries.begin(), list.entries.end(),
                              [&](const store::Approval& e) { return e.subject == subject; }),
                1)
          << subject.id;
      // Even numbers were revoked and odd ones were not: parent.4 must be refused and parent.5
      // granted. The same pattern is expected of the child's entries.
      EXPECT_EQ(mine.is_granted(subject), n % 2 != 0) << subject.id;
    }
  }
}

}  // namespace
