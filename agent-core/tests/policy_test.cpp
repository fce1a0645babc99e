/*
 * Pins down the approval classes and the requests built from them, ending with the exact JSON text
 * of a request's card. The numeric codes matter throughout: tables and loops treat 0 to 8 as
 * classes that are asked every time and 9 and 10 as rememberable, so reordering the enum breaks
 * several tests at once. Requests come from new_, which gives each a fresh id, so byte comparisons
 * first pass them through with_id. The last test writes generated cards to a temporary file and
 * has a Python script read them in a child process.
 */
#include "agent_core/policy.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "support/utf8.hpp"
#include "testing/built_path.hpp"
#include "testing/temp_folder.hpp"

namespace {

using agent_core::policy::AppIdentity;
using agent_core::policy::ApprovalClass;
using agent_core::policy::ApprovalRequest;
using agent_core::policy::approval_class_named;
using agent_core::policy::description;
using agent_core::policy::is_rememberable;
using agent_core::policy::json_name;

TEST(ApprovalClass, NamesDescriptionsAndWhichMayBeRemembered) {
  struct Row {
    ApprovalClass c;
    std::string_view name;
    std::string_view description;
  };
  // Rows must stay in enum order, because the loop compares each row's index with the enum value.
  const Row rows[] = {
      {ApprovalClass::ExternalSend, "external_send", "sends something outside this computer"},
      {ApprovalClass::MoneyMovement, "money_movement", "moves money"},
      {ApprovalClass::IrreversibleDataLoss, "irreversible_data_loss",
       "destroys data that cannot be recovered"},
      {ApprovalClass::SharedHistoryRewrite, "shared_history_rewrite",
       "rewrites history other people rely on"},
      {ApprovalClass::CrossIdentity, "cross_identity", "acts for a different identity"},
      {ApprovalClass::CredentialEntry, "credential_entry", "enters a password or secret"},
      {ApprovalClass::SensitiveApp, "sensitive_app",
       "acts in an app that guards settings or secrets"},
      {ApprovalClass::DestructiveKey, "destructive_key",
       "presses a key combination that deletes or quits"},
      {ApprovalClass::DestructiveCommand, "destructive_command",
       "runs a command that deletes or takes admin rights"},
      {ApprovalClass::NewApp, "new_app", "uses an app for the first time"},
      {ApprovalClass::NewToolServer, "new_tool_server", "uses a tool server for the first time"},
  };
  for (std::size_t code = 0; code < std::size(rows); ++code) {
    const Row& row = rows[code];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<std::size_t>(row.c), code);
    EXPECT_EQ(json_name(row.c), row.name);
    EXPECT_EQ(description(row.c), row.description);
    EXPECT_EQ(approval_class_named(row.name), row.c);
    // Only indexes 9 and 10, new_app and new_tool_server, pass this bound.
    EXPECT_EQ(is_rememberable(row.c), code > 8);
  }
  // Lookup by name is exact: neither a capital letter nor a trailing space is forgiven.
  EXPECT_EQ(approval_class_named("New_app"), std::nullopt);
  EXPECT_EQ(approval_class_named("new_app "), std::nullopt);
}

// Lower-case 8-4-4-4-12 hex, version 4, RFC 4122 variant.
void expect_v4_id(const std::string& id) {
  // An ASSERT in a helper returns from the helper only. A wrong length therefore skips the fixed
  // indexes below, while the calling test carries on.
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  // Index 14 starts the third group and holds the version digit. Index 19 starts the fourth, where
  // the variant fixes the top two bits to 10 and so leaves 8, 9, a or b.
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
}

TEST(ApprovalRequest, NewGivesAFreshVersion4IdEveryTime) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto r = ApprovalRequest::new_(ApprovalClass::NewApp, std::nullopt, std::nullopt, "x");
    expect_v4_id(r.id);
    ids.insert(r.id);
  }
  // The set drops duplicates, so it reaches 200 entries only if no id came up twice.
  EXPECT_EQ(ids.size(), 200u);
}

TEST(ApprovalRequest, EvidenceIsCutToTwoHundredCharactersAndRepaired) {
  // 250 characters of two, three and four bytes each.
  std::string long_text;
  const char* pieces[] = {"\u00e9", "\u2014", "\U0001F600"};
  for (int i = 0; i < 250; ++i) {
    long_text += pieces[i % 3];
  }
  auto r = ApprovalRequest::new_(ApprovalClass::ExternalSend, std::nullopt, std::nullopt,
                                 long_text);
  // The limit counts characters, not bytes: 200 characters of this cycle take 66 * 9 + 2 + 3 = 599
  // bytes, out of 749 for all 250.
  EXPECT_EQ(r.evidence, support::utf8::first_chars(long_text, 200));
  // Asking for more characters than there are must change nothing, which would fail if the cut had
  // split a multi-byte character and left a stump to repair.
  EXPECT_EQ(support::utf8::first_chars(r.evidence, 1000).size(), r.evidence.size());
  EXPECT_TRUE(r.evidence.size() > 200 && r.evidence.size() < long_text.size());

  // A text exactly at the limit keeps its last character.
  const std::string exactly_200(200, 'a');
  EXPECT_EQ(ApprovalRequest::new_(ApprovalClass::ExternalSend, {}, {}, exactly_200).evidence,
            exactly_200);

  // A broken sequence is replaced before cutting, never thrown over.
  auto broken = ApprovalRequest::new_(ApprovalClass::ExternalSend, {}, {}, "rm \xff\xfe -rf");
  // Each bad byte gets a replacement character of its own; the pair is not merged into one.
  EXPECT_EQ(broken.evidence, "rm \uFFFD\uFFFD -rf");
}

TEST(ApprovalRequest, RememberableExactlyForFirstUses) {
  // Casting every number below the count relies on the enum values running from 0 without gaps.
  for (std::uint8_t code = 0; code < agent_core::policy::kApprovalClassCount; ++code) {
    const auto c = static_cast<ApprovalClass>(code);
    EXPECT_EQ(ApprovalRequest::new_(c, {}, {}, "e").rememberable, code > 8) << json_name(c);
  }
}

TEST(ApprovalRequest, TargetToolServerAndGrantKey) {
  const AppIdentity notepad{"com.example.notepad", "Notepad"};
  struct Row {
    std::string_view name;
    ApprovalClass c;
    std::optional<AppIdentity> app;
    std::optional<std::string> tool;
    std::string_view target;
    std::optional<std::string_view> server;
    std::optional<std::string> key;
  };
  // The target is the app's name, else the tool's name, else "this computer". The server is
  // whatever precedes the first "__", so "a__b__c" gives "a", "__x" gives an empty but present
  // server, and "search" gives none. A key needs a rememberable class as well as its subject:
  // "bank__pay" has the server "bank" but no key, because money_movement is asked every time.
  const Row rows[] = {
      {"nothing named", ApprovalClass::NewToolServer, {}, {}, "this computer", {}, {}},
      {"new app", ApprovalClass::NewApp, notepad, {}, "Notepad", {}, "app:com.example.notepad"},
      {"app wins over tool", ApprovalClass::NewApp, notepad, "notes__read", "Notepad", "notes",
       "app:com.example.notepad"},
      {"mcp tool", ApprovalClass::NewToolServer, {}, "notes__search", "notes__search", "notes",
       "tool_server:notes"},
      {"first separator", ApprovalClass::NewToolServer, {}, "a__b__c", "a__b__c", "a",
       "tool_server:a"},
      {"no separator", ApprovalClass::NewToolServer, {}, "search", "search", {}, {}},
      {"empty server", ApprovalClass::NewToolServer, {}, "__x", "__x", "", "tool_server:"},
      {"asked every time", ApprovalClass::SensitiveApp, notepad, {}, "Notepad", {}, {}},
      {"stop condition", ApprovalClass::MoneyMovement, {}, "bank__pay", "bank__pay", "bank", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = ApprovalRequest::new_(row.c, row.app, row.tool, "e");
    EXPECT_EQ(r.target(), row.target);
    EXPECT_EQ(r.tool_server(), row.server);
    EXPECT_EQ(r.grant_key(), row.key);
  }

  // A hand-made request of a first-use class that says it is not rememberable has no key.
  auto r = ApprovalRequest::new_(ApprovalClass::NewApp, notepad, {}, "e");
  // The key depends on the request's own flag, not on the class alone.
  r.rememberable = false;
  EXPECT_EQ(r.grant_key(), std::nullopt);
}

// Replaces the generated id with a constant, since a card contains the id and could not otherwise
// be compared byte for byte.
ApprovalRequest with_id(ApprovalRequest r) {
  r.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  return r;
}

TEST(ApprovalRequest, CardBytes) {
  struct Row {
    std::string_view name;
    ApprovalRequest request;
    std::uint64_t expires;
    std::string card;
  };
  // Members come in alphabetical order, and an absent app or tool is written as null rather than
  // left out. The largest expiry must appear with all its digits, which a detour through a double
  // would lose. In the broken app name, \xc3 lacks its continuation byte and is replaced, while
  // the "(" after it survives.
  const Row rows[] = {
      {"no app, no tool, expires 0",
       with_id(ApprovalRequest::new_(ApprovalClass::ExternalSend, {}, {}, "send mail")), 0,
       R"({"app":null,"bundle":null,"class":"external_send","evidence":"send mail","expires":0,)"
       R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e","rememberable":false,"tool":null,"v":2})"},
      {"app and tool, largest expiry",
       with_id(ApprovalRequest::new_(ApprovalClass::NewApp,
                                     AppIdentity{"com.example.notepad", "Notepad"}, "notes__read",
                                     "left_click")),
       UINT64_MAX,
       R"({"app":"Notepad","bundle":"com.example.notepad","class":"new_app",)"
       R"("evidence":"left_click","expires":18446744073709551615,)"
       R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e","rememberable":true,)"
       R"("tool":"notes__read","v":2})"},
      {"texts escaped, multi-byte kept, broken app name replaced",
       with_id(ApprovalRequest::new_(ApprovalClass::NewToolServer,
                                     AppIdentity{"b\"q", "N\xc3\x28te"}, "x__y",
                                     "line\none\t\"q\" \\ \u2014 \x01")),
       1700000000,
       "{\"app\":\"N\uFFFD(te\",\"bundle\":\"b\\\"q\",\"class\":\"new_tool_server\","
       "\"evidence\":\"line\\none\\t\\\"q\\\" \\\\ \u2014 \\u0001\",\"expires\":1700000000,"
       "\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"rememberable\":true,"
       "\"tool\":\"x__y\",\"v\":2}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.request.card_json(row.expires), row.card);
  }
}

// Python's own JSON reader confirms the member order and that no member appears twice, for a
// spread of cards with awkward texts.
TEST(ApprovalRequest, CardsReadBackInOrderWithPython) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build runs under Wine, whose prefix has no Python";
#else
  const ::testing::TempFolder folder("kelto-approval-cards-");
  const auto file = folder / "cards.txt";
  {
    // The enclosing block closes the stream, so all cards are on disk before Python opens the
    // file.
    std::ofstream out(file, std::ios::binary);
    // A fixed seed gives the same cards on every run.
    std::mt19937 random(7);
    // Mixes characters JSON must escape, multi-byte ones, a byte that is never valid UTF-8, and
    // the "__" separator.
    const std::string alphabet[] = {"a", "\"", "\\", "\n", "\x1f", "\u00e9", "\u2014",
                                    "\U0001F600", "\xff", "__", " ", "/", "\x7f", "\u2028"};
    auto text = [&](std::size_t n) {
      std::string s;
      for (std::size_t i = 0; i < n; ++i) {
        s += alphabet[random() % std::size(alphabet)];
      }
      return s;
    };
    for (int i = 0; i < 300; ++i) {
      const auto c = static_cast<ApprovalClass>(i % agent_core::policy::kApprovalClassCount);
      std::optional<AppIdentity> app;
      if (i % 3 != 0) {
        // The lengths can be 0, so empty names and bundles occur too.
        app = AppIdentity{text(i % 17), text(i % 23)};
      }
      std::optional<std::string> tool;
      if (i % 2 == 0) {
        tool = text(i % 13);
      }
      const auto expires = i % 5 == 0 ? UINT64_MAX : static_cast<std::uint64_t>(random());
      // One card per line works only because newlines inside texts are escaped. From i = 201 the
      // evidence has more than 200 characters, so the cut is exercised as well.
      out << ApprovalRequest::new_(c, app, tool, text(i)).card_json(expires) << '\n';
    }
  }
  const std::string command = "/usr/bin/python3 '" +
                              (testing::built_path(KELTO_TEST_DIR) / "check_card.py").string() +
                              "' '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Reading to the end before pclose keeps the child from being cut off while it still writes.
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    output += buffer;
  }
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // The number must match the count of the loop that writes the cards.
  EXPECT_EQ(output, "ok 300\n");
#endif
}

}  // namespace
