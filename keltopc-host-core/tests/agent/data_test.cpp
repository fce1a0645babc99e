/*
 * Checks how the agent's folder is turned into replies for the phone and how memory edits are
 * written back to it. A test fills a fresh AgentFolder, builds AgentData on its data path and
 * compares the returned text or the files left behind. Reading tolerates damage: a missing or
 * unreadable file gives an empty list or default fields. Listing the history also deletes old task
 * files, so that call changes the folder. Edits run on a fixed clock, which makes the stored times
 * and the names of files kept aside predictable.
 */
#include "keltopc_host_core/agent/data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent_folder.hpp"
#include "support/json.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
namespace data = keltopc_host_core::agent::data;
using nlohmann::json;

constexpr std::uint64_t kNow = 1767600000;

// Captures the seconds by value, so the clock stays valid after this call has returned. The value
// counts from the Unix epoch, which is also the epoch of system_clock.
agent_store_fs::Clock fixed_clock(std::uint64_t seconds) {
  return [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
}

std::string record(const json& value) {
  return value.dump(2);
}

// Counts units, not bytes: 800 times a two-byte character gives 1600 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += unit;
  }
  return out;
}

// Entries are sorted by time, newest first, but their stored values are passed on unchanged; a bad
// time counts as 0 for the order only.
TEST(AgentDataReplies, MemoryComesNewestFirstWithBadTimesAsZero) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string reply;
  };
  // In the long case b and f share time 9 and keep their file order, then comes a with 5. The bare
  // 3, c, d, e and g all count as 0 and follow in file order. The negative, fractional and text
  // times still appear as they were stored.
  const Case cases[] = {
      {"no file", std::nullopt, "[]"},
      {"not JSON", "[{", "[]"},
      {"not an array", R"({"key":"a","updated_at_unix":3})", "[]"},
      {"a key given twice", R"([{"key":"a","key":"b"}])", "[]"},
      {"empty", "[]", "[]"},
      {"stable, bad times count 0",
       R"([{"updated_at_unix":5,"key":"a"},{"key":"b","updated_at_unix":9},3,)"
       R"({"key":"c","updated_at_unix":-1},{"key":"d","updated_at_unix":1.5},{"key":"e"},)"
       R"({"key":"f","updated_at_unix":9,"scope":null},{"key":"g","updated_at_unix":"7"}])",
       R"([{"key":"b","updated_at_unix":9},{"key":"f","scope":null,"updated_at_unix":9},)"
       R"({"key":"a","updated_at_unix":5},3,{"key":"c","updated_at_unix":-1},)"
       R"({"key":"d","updated_at_unix":1.5},{"key":"e"},{"key":"g","updated_at_unix":"7"}])"},
  };
  for (const Case& c : cases) {
    AgentFolder folder;
    if (c.file) {
      AgentFolder::put(folder.data() / "memory.json", *c.file);
    }
    // The reply is compared as text, so the compact form and the sorted member names are checked
    // too.
    EXPECT_EQ(data::AgentData(folder.data()).memory_json(), c.reply) << c.name;
  }
}

TEST(AgentDataReplies, HistoryEntriesTakeWhatTheRecordHas) {
  // The expected prompt keeps 750 of these characters, 1500 bytes, so this cut falls exactly
  // between two characters.
  const std::string two_byte_prompt = repeat("\u00e9", 800);  // 1600 bytes
  // 2 + 66 * 3 = 200 bytes; 180 bytes would split the 60th euro sign.
  const std::string three_byte_text = "ab" + repeat("\u20ac", 66);
  struct Case {
    const char* name;
    std::string file;
    json entry;
  };
  // The entry for a record that has none of the fields. A field of the wrong type falls back to
  // the same value, one field at a time, without spoiling the rest.
  const json defaults = {{"createdAt", 0},      {"id", ""},  {"outcome", ""}, {"prompt", ""},
                         {"status", "unknown"}, {"steps", 0}};
  // The step count is the number of events, and the outcome is the text of the last event only: if
  // that one has no text, an earlier text is not used. The status is passed on even when it is an
  // unknown word. A time must be a non-negative integer, so 5.0 and -3 both become 0.
  const Case cases[] = {
      {"a whole record",
       record(
           {{"id", "t1"},
            {"prompt", "Sort the invoices"},
            {"status", "done"},
            {"created_at_unix", 1767000000},
            {"events", {{{"kind", "started"}, {"text", "a"}}, {{"kind", "done"}, {"text", "ok"}}}},
            {"usage", {{"input_tokens", 1}}},
            {"model", nullptr}}),
       {{"createdAt", 1767000000},
        {"id", "t1"},
        {"outcome", "ok"},
        {"prompt", "Sort the invoices"},
        {"status", "done"},
        {"steps", 2}}},
      {"an empty object", "{}", defaults},
      {"not an object", "[1,2]", defaults},
      {"wrong types",
       record({{"id", 5},
               {"prompt", nullptr},
               {"status", true},
               {"created_at_unix", -3},
               {"events", {{"text", "x"}}}}),
       defaults},
      {"a fractional time", R"({"created_at_unix":5.0})", defaults},
      {"no events, any status",
       R"({"id":"t2","status":"exploded","events":[]})",
       {{"createdAt", 0},
        {"id", "t2"},
        {"outcome", ""},
        {"prompt", ""},
        {"status", "exploded"},
        {"steps", 0}}},
      {"a last event without text",
       R"({"events":[{"text":"first"},{"kind":"done"}]})",
       {{"createdAt", 0},
        {"id", ""},
        {"outcome", ""},
        {"prompt", ""},
        {"status", "unknown"},
        {"steps", 2}}},
      {"a last event that is no object",
       R"({"events":[{"text":"first"},"done"]})",
       {{"createdAt", 0},
        {"id", ""},
        {"outcome", ""},
        {"prompt", ""},
        {"status", "unknown"},
        {"steps", 2}}},
      {"long texts cut at characters, no mark",
       record({{"prompt", two_byte_prompt}, {"events", {{{"text", three_byte_text}}}}}),
       {{"createdAt", 0},
        {"id", ""},
        {"outcome", "ab" + repeat("\u20ac", 59)},
        {"prompt", repeat("\u00e9", 750)},
        {"status", "unknown"},
        {"steps", 1}}},
  };
  for (const Case& c : cases) {
    AgentFolder folder;
    AgentFolder::put(folder.tasks() / "t.json", c.file);
    const std::string reply = data::AgentData(folder.data()).history_json(30);
    // The folder holds one file, so the reply must be a list of exactly this entry, even when the
    // record is not an object.
    EXPECT_EQ(reply, json::array({c.entry}).dump()) << c.name;
  }
}

TEST(AgentDataReplies, HistoryPrunesToTheNewest200FilesAndListsTheNewestRecords) {
  AgentFolder folder;
  // The base lies 30 days back and the largest offset is 10204 minutes, about a week, so every
  // file time is in the past and none depends on when the test runs.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  std::set<std::string> oldest;
  for (int i = 0; i < 205; ++i) {
    const std::string name = "task-" + std::to_string(i) + ".json";
    // Creation times run against the modification times: pruning goes by the files' age.
    AgentFolder::put(folder.tasks() / name,
                     record({{"id", name}, {"created_at_unix", 1000 + (i * 37) % 205}}));
    // Five files spread over the folder are the oldest.
    const bool old = i % 41 == 7;
    fs::last_write_time(folder.tasks() / name, base + std::chrono::minutes(old ? i : 10'000 + i));
    if (old) {
      oldest.insert(name);
    }
  }
  ASSERT_EQ(oldest.size(), 5U);
  // Does not count towards the 200 and must outlive the pruning, since it is not a JSON file.
  AgentFolder::put(folder.tasks() / "notes.txt", "not a record");

  // The limit of 30 applies to the reply alone; the same call prunes the folder down to 200
  // records.
  const json reply = json::parse(data::AgentData(folder.data()).history_json(30));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.tasks())) {
    left.insert(entry.path().filename().string());
  }
  // 205 records less the 5 oldest, plus the text file.
  EXPECT_EQ(left.size(), 201U);
  EXPECT_TRUE(left.contains("notes.txt"));
  for (const auto& name : oldest) {
    EXPECT_FALSE(left.contains(name)) << name;
  }
  ASSERT_EQ(reply.size(), 30U);
  // Starts at the largest value so that the first entry passes. The strict comparison works
  // because all creation times differ.
  std::uint64_t previous = UINT64_MAX;
  for (const auto& entry : reply) {
    EXPECT_TRUE(left.contains(entry["id"].get<std::string>()));
    EXPECT_LT(entry["createdAt"].get<std::uint64_t>(), previous);
    previous = entry["createdAt"].get<std::uint64_t>();
  }
  // The newest surviving creation time comes first.
  EXPECT_EQ(reply[0]["createdAt"], 1000 + 204);
  // A limit above the number of files returns all that are left, and a limit of 0 returns an empty
  // list.
  EXPECT_EQ(json::parse(data::AgentData(folder.data()).history_json(500)).size(), 200U);
  EXPECT_EQ(data::AgentData(folder.data()).history_json(0), "[]");
}

// Five records share one creation time, so their order in the reply must come from the folder
// listing, while the newer one goes first.
TEST(AgentDataReplies, HistoryLeavesOutWhatIsNoRecordAndKeepsTheFolderOrderOnTies) {
  AgentFolder folder;
  const std::vector<std::string> tied = {"a", "b", "c", "d", "e"};
  for (const auto& id : tied) {
    AgentFolder::put(folder.tasks() / (id + ".json"), record({{"id", id}, {"created_at_unix", 7}}));
  }
  AgentFolder::put(folder.tasks() / "newest.json",
                   record({{"id", "newest"}, {"created_at_unix", 9}}));
  // Cut off in the middle of the object, so it does not parse and is skipped without harming the
  // other records.
  AgentFolder::put(folder.tasks() / "broken.json", "{\"id\":\"broken\",");
  // A repeated member name makes the strict parser refuse the file, so neither id may appear.
  AgentFolder::put(folder.tasks() / "twice.json", R"({"id":"x","id":"y"})");
  // These three hold valid records, so only their names keep them out: the first ends in another
  // extension, a bare ".json" has no extension at all, and the match is case-sensitive.
  AgentFolder::put(folder.tasks() / "temp.json.tmp", record({{"id", "temp"}}));
  AgentFolder::put(folder.tasks() / ".json", record({{"id", "dot"}}));
  AgentFolder::put(folder.tasks() / "upper.JSON", record({{"id", "upper"}}));

  std::vector<std::string> expected = {"newest"};
  // The order in which a directory is listed is not specified, so the expected order is taken from
  // the same folder instead of being written down.
  for (const auto& entry : fs::directory_iterator(folder.tasks())) {
    const std::string stem = entry.path().stem().string();
    if (std::find(tied.begin(), tied.end(), stem) != tied.end() &&
        entry.path().extension() == ".json") {
      expected.push_back(stem);
    }
  }
  std::vector<std::string> ids;
  for (const auto& entry : json::parse(data::AgentData(folder.data()).history_json(30))) {
    ids.push_back(entry["id"].get<std::string>());
  }
  EXPECT_EQ(ids, expected);
  // A missing folder is treated like an empty one and does not raise an error.
  EXPECT_EQ(data::AgentData(folder.data() / "missing").history_json(30), "[]");
}

// The registry is not parsed: broken JSON goes out unchanged, and so do spaces and line breaks.
// Only text that is empty, not UTF-8 or full of zero bytes is replaced by an empty registry.
TEST(AgentDataReplies, WorkspacesAreTheFileAsItIs) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string reply;
  };
  // The UTF-16 texts contain zero bytes, so their length is given explicitly; otherwise the string
  // would end at the first one. Without its mark such a text is still valid UTF-8, so checking the
  // encoding alone would let it through.
  const Case cases[] = {
      {"no file", std::nullopt, R"({"workspaces":[]})"},
      {"empty", "", R"({"workspaces":[]})"},
      {"not UTF-8", "{\"workspaces\":[\"\xff\"]}", R"({"workspaces":[]})"},
      {"not JSON", "{oops", "{oops"},
      {"a registry", "{\n  \"workspaces\": [{\"slug\": \"work\"}]\n}\n",
       "{\n  \"workspaces\": [{\"slug\": \"work\"}]\n}\n"},
      // As a Windows editor may save it: the phone gets the file as without the mark.
      {"a registry with a byte order mark", "\xEF\xBB\xBF{\"workspaces\": [{\"slug\": \"work\"}]}",
       "{\"workspaces\": [{\"slug\": \"work\"}]}"},
      {"a byte order mark alone", "\xEF\xBB\xBF", R"({"workspaces":[]})"},
      {"UTF-16 with its mark", std::string("\xFF\xFE{\0}\0", 6), R"({"workspaces":[]})"},
      {"UTF-16 without a mark", std::string("{\0}\0", 4), R"({"workspaces":[]})"},
  };
  for (const Case& c : cases) {
    AgentFolder folder;
    if (c.file) {
      AgentFolder::put(folder.data() / "workspaces.json", *c.file);
    }
    EXPECT_EQ(data::AgentData(folder.data()).workspaces_json(), c.reply) << c.name;
  }
}

TEST(AgentDataReplies, RememberAndForgetEditMemoryInPlace) {
  // Holds the key k twice, an element that is no object, and members an edit does not know, to
  // show what an edit must leave alone.
  const std::string stored =
      json::array({
                      {{"key", "k"},
                       {"value", "old"},
                       {"updated_at_unix", 1},
                       {"provenance", {{"kind", "task"}, {"id", "t"}}},
                       {"scope", "work"},
                       {"extra", 7}},
                      "not an entry",
                      {{"key", "z"}, {"value", "zz"}, {"updated_at_unix", 2}},
                      {{"key", "k"}, {"value", "second"}},
                  })
          .dump();
  const json owner = {{"kind", "owner"}};
  struct Case {
    const char* name;
    std::optional<std::string> file;
    // Each edit checks its own result, so an edit that changes nothing must still report success.
    std::function<void(const data::AgentData&)> edit;
    std::optional<json> after;  // none: no file
  };
  // Remembering trims the key but not the value: "  city \\t" is stored as "city", while " Lyon "
  // keeps its spaces. A key of spaces only, the wide U+3000 included, writes no file. An existing
  // fact gets a new value, time and provenance and keeps its other members; a second fact under
  // the same key is not touched.
  const Case cases[] = {
      {"forget without a file writes an empty list", std::nullopt,
       [](const auto& d) { EXPECT_TRUE(d.forget("x")); }, json::array()},
      {"remember without a file", std::nullopt,
       [](const auto& d) { EXPECT_TRUE(d.remember("  city \t", " Lyon ")); },
       json::array({{{"key", "city"},
                     {"provenance", owner},
                     {"updated_at_unix", kNow},
                     {"value", " Lyon "}}})},
      {"a blank key changes nothing", std::nullopt,
       [](const auto& d) { EXPECT_TRUE(d.remember(" \u3000 ", "v")); }, std::nullopt},
      {"the first fact under the key keeps its place and scope", stored,
       [](const auto& d) { EXPECT_TRUE(d.remember(" k ", "new")); },
       json::array({{{"key", "k"},
                     {"value", "new"},
                     {"updated_at_unix", kNow},
                     {"provenance", owner},
                     {"scope", "work"},
                     {"extra", 7}},
                    "not an entry",
                    {{"key", "z"}, {"value", "zz"}, {"updated_at_unix", 2}},
                    {{"key", "k"}, {"value", "second"}}})},
      {"a new key goes last", stored, [](const auto& d) { EXPECT_TRUE(d.remember("n", "")); },
       [&] {
         // Built from the stored list, so the case states just the difference: one entry more at
         // the end, and an empty value is accepted.
         json after = json::parse(stored);
         after.push_back(
             {{"key", "n"}, {"value", ""}, {"updated_at_unix", kNow}, {"provenance", owner}});
         return after;
       }()},
      {"forget takes every fact under exactly that key", stored,
       [](const auto& d) { EXPECT_TRUE(d.forget("k")); },
       json::array({"not an entry", {{"key", "z"}, {"value", "zz"}, {"updated_at_unix", 2}}})},
      {"forget does not trim", stored, [](const auto& d) { EXPECT_TRUE(d.forget(" k")); },
       json::parse(stored)},
  };
  for (const Case& c : cases) {
    AgentFolder folder;
    const fs::path file = folder.data() / "memory.json";
    if (c.file) {
      AgentFolder::put(file, *c.file);
    }
    c.edit(data::AgentData(folder.data(), fixed_clock(kNow)));
    if (!c.after) {
      EXPECT_FALSE(AgentFolder::exists(file)) << c.name;
      // Without a file there is nothing to read or compare, so the checks below are skipped.
      continue;
    }
    // Written pretty with sorted members.
    EXPECT_EQ(AgentFolder::read(file), support::to_pretty(*c.after)) << c.name;
    // The temporary file must be gone after a successful write, having become the real one.
    EXPECT_FALSE(AgentFolder::exists(folder.data() / "memory.tmp")) << c.name;
  }
}

// An object, a cut-off list and an empty file are all no list. The edit must still succeed, but
// the old content may not be overwritten before a copy is kept.
TEST(AgentDataReplies, AMemoryFileThatIsNoListIsKeptAsideBeforeAnEdit) {
  for (const std::string bad : {"{\"key\":\"a\"}", "[1,", ""}) {
    AgentFolder folder;
    const fs::path file = folder.data() / "memory.json";
    AgentFolder::put(file, bad);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(data::AgentData(folder.data(), fixed_clock(kNow)).remember("a", "b"));
    // Reading the captured text also ends the capture, so each round starts with a new one. The
    // name ends in the clock's seconds, here 1767600000.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("kept it as memory.json.bad-" + std::to_string(kNow)));
    // The file kept aside must hold the same bytes as before, even when it was empty.
    EXPECT_EQ(AgentFolder::read(folder.data() / ("memory.json.bad-" + std::to_string(kNow))), bad);
    // The new list starts from nothing, so it holds only the fact just remembered.
    EXPECT_EQ(json::parse(AgentFolder::read(file)).size(), 1U) << bad;
  }
}

TEST(AgentDataReplies, AtomicWriteUsesTheTmpNameAndMakesFolders) {
  AgentFolder folder;
  // Neither folder exists yet, so the write has to create both before it can place its temporary
  // file.
  const fs::path file = folder.data() / "deep" / "er" / "memory.json";
  const std::string text = "[1]";
  ASSERT_TRUE(data::atomic_write(file, support::as_bytes(text)).has_value());
  EXPECT_EQ(AgentFolder::read(file), text);
  // A folder where the temporary file must go makes the write fail and keeps the old file.
  fs::create_directories(folder.data() / "deep" / "er" / "memory.tmp");
  // The temporary name replaces the extension, memory.tmp and not memory.json.tmp, so the folder
  // made above blocks it. The write fails before the real file is touched.
  EXPECT_FALSE(data::atomic_write(file, support::as_bytes(std::string("[2]"))).has_value());
  EXPECT_EQ(AgentFolder::read(file), text);
  EXPECT_EQ(data::AgentData(folder.data()).store_dir(), folder.data() / "tasks");
}

}  // namespace
}  // namespace agent_test
