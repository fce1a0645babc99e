/*
 * Checks the fact store against real files in a folder of the test fixture, with a clock the tests
 * set by hand. Most tests drive the coroutine forms through a small runtime and then look at the
 * file itself, since the order in the file differs from the order of a recall. They cover the
 * exact text written, the cut at 200 facts, foreign and damaged files, the places named in parse
 * errors, and two processes writing at once.
 */
#include "agent_store_fs/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>

#include "store_fixture.hpp"
#include "support/json.hpp"
#include "testing/built_path.hpp"
#include "testing/runtime.hpp"
#include "testing/agent/second_process.hpp"

namespace {

namespace fs = std::filesystem;
using agent_core::types::AgentError;
using agent_store_fs::memory::FsMemory;
using agent_store_fs::memory::MemoryEntry;
using agent_store_fs::memory::parse_entries;
using agent_store_fs::memory::Provenance;

// The largest limit there is, so a recall with it never cuts.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

class MemoryStoreTest : public store_test::StoreFixture {
 protected:
  // The base part runs first, because the file's path is built on the fixture's folder.
  void SetUp() override {
    StoreFixture::SetUp();
    file_ = folder_ / "memory.json";
    auto memory = FsMemory::new_(file_, clock());
    ASSERT_TRUE(memory);
    memory_ = *memory;
  }

  // Gives "ok" or the error's text, so a failed comparison shows why the store refused.
  std::string remember(std::string key, std::string value, Provenance provenance,
                       std::optional<std::string> scope = std::nullopt) {
    const auto result =
        runtime_.run(memory_->remember(std::move(key), std::move(value), provenance, scope));
    return result ? "ok" : result.error().display_text();
  }
  std::string forget(std::string key) {
    const auto result = runtime_.run(memory_->forget(std::move(key)));
    return result ? "ok" : result.error().display_text();
  }
  std::vector<MemoryEntry> recall(std::size_t limit = kAll) {
    return runtime_.run(memory_->recall(limit));
  }
  // Joins the keys with spaces, as in "name editor", so that one comparison checks content, order
  // and count together.
  static std::string keys(const std::vector<MemoryEntry>& entries) {
    std::string out;
    for (const auto& entry : entries) {
      out += (out.empty() ? "" : " ") + entry.key;
    }
    return out;
  }
  // The keys stored in the file, in the file's order.
  std::string file_keys() {
    // Parses the file directly instead of recalling, as a recall would sort by time and hide the
    // file's order. A parse error comes back in angle brackets, so it cannot pass for a list of
    // keys.
    const auto entries = parse_entries(read_text(file_));
    return entries ? keys(*entries) : "<" + entries.error() + ">";
  }

  fs::path file_;
  std::shared_ptr<FsMemory> memory_;
  ::testing::Runtime runtime_{2};
};

// Three facts are stored at 100, 200 and 300 s. The file must show the owner's fact from 200
// first, then 300, then 100, while a recall gives 300, 200, 100.
TEST_F(MemoryStoreTest, WritesOwnerFactsFirstThenTheNewest) {
  EXPECT_TRUE(recall().empty());
  EXPECT_FALSE(fs::exists(file_));
  set_seconds(100);
  EXPECT_EQ(remember("browser", "Firefox", Provenance::task("t-1"), "work"), "ok");
  // The text is compared to the character, which pins the order of the members, the indentation
  // and the missing newline at the end.
  EXPECT_EQ(read_text(file_), R"([
  {
    "key": "browser",
    "value": "Firefox",
    "updated_at_unix": 100,
    "provenance": {
      "kind": "task",
      "id": "t-1"
    },
    "scope": "work"
  }
])");
  set_seconds(200);
  EXPECT_EQ(remember("name", "Dana", Provenance::owner()), "ok");
  set_seconds(300);
  EXPECT_EQ(remember("editor", "vim", Provenance::unknown()), "ok");
  EXPECT_EQ(read_text(file_), R"([
  {
    "key": "name",
    "value": "Dana",
    "updated_at_unix": 200,
    "provenance": {
      "kind": "owner"
    },
    "scope": null
  },
  {
    "key": "editor",
    "value": "vim",
    "updated_at_unix": 300,
    "provenance": {
      "kind": "unknown"
    },
    "scope": null
  },
  {
    "key": "browser",
    "value": "Firefox",
    "updated_at_unix": 100,
    "provenance": {
      "kind": "task",
      "id": "t-1"
    },
    "scope": "work"
  }
])");
  // Recall orders by time alone.
  EXPECT_EQ(keys(recall()), "editor name browser");
  EXPECT_EQ(keys(recall(1)), "editor");
  EXPECT_TRUE(recall(0).empty());

  // The same key replaces the fact in place, provenance and scope included.
  set_seconds(400);
  EXPECT_EQ(remember("browser", "Edge", Provenance::owner()), "ok");
  const auto facts = recall();
  ASSERT_EQ(keys(facts), "browser editor name");
  EXPECT_EQ(facts[0], (MemoryEntry{"browser", "Edge", 400, Provenance::owner(), std::nullopt}));
  // "browser" is now an owner's fact from 400, so in the file it comes before "name" from 200, and
  // "editor" follows as the only fact that is not the owner's.
  EXPECT_EQ(file_keys(), "browser name editor");

  EXPECT_EQ(forget("browser"), "ok");
  EXPECT_EQ(forget("absent"), "ok");
  EXPECT_EQ(file_keys(), "name editor");
  // The lock file stays beside the data after the writes, while no temporary file is left.
  EXPECT_EQ(names(), (std::vector<std::string>{"memory.json", "memory.json.lock"}));
}

TEST_F(MemoryStoreTest, KeepsTwoHundredFactsAtAWrite) {
  std::vector<MemoryEntry> entries;
  // The times run from 1000 to 1204, so k0 is the oldest and k204 the newest.
  for (int i = 0; i < 205; ++i) {
    entries.push_back({"k" + std::to_string(i), "v", static_cast<std::uint64_t>(1000 + i),
                       Provenance::task("t"), std::nullopt});
  }
  // Written in the given order and uncut, as another writer may leave the file.
  const auto put_as_is = [&] {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& entry : entries) {
      array.push_back(entry.to_json());
    }
    put(file_, support::to_pretty(array));
  };
  put_as_is();
  // Reading does not apply the limit of 200; all 205 facts come back until something writes.
  EXPECT_EQ(recall().size(), 205u);
  // Forgetting an absent key changes no fact but still saves, and the save makes the cut: the five
  // oldest, k0 to k4, go and k5 becomes the last.
  EXPECT_EQ(forget("absent"), "ok");
  const auto kept = recall();
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front().key, "k204");
  EXPECT_EQ(kept.back().key, "k5");

  // Three old owner facts in a file of 201 stay, first, and push out the oldest others.
  entries.resize(198);
  // The owner facts get the times 0 to 2, older than all others, so a cut by time alone would drop
  // them first.
  for (int i = 0; i < 3; ++i) {
    entries.push_back(
        {"owner" + std::to_string(i), "v", static_cast<std::uint64_t>(i), Provenance::owner(),
         std::nullopt});
  }
  put_as_is();
  EXPECT_EQ(forget("absent"), "ok");
  const auto stored = parse_entries(read_text(file_));
  ASSERT_TRUE(stored);
  // 198 facts and 3 of the owner's make 201, so exactly one goes: k0, the oldest that is not the
  // owner's. That leaves k1 at the end.
  ASSERT_EQ(stored->size(), 200u);
  // The owner facts are sorted among themselves too, newest first: owner2, owner1, owner0.
  EXPECT_EQ((*stored)[0].key, "owner2");
  EXPECT_EQ((*stored)[2].key, "owner0");
  EXPECT_EQ((*stored)[3].key, "k197");
  EXPECT_EQ(stored->back().key, "k1");
}

TEST_F(MemoryStoreTest, ReadsWhatTheHostWrites) {
  // Members in alphabetical order, no scope, unknown members.
  put(file_, R"([
  {
    "key": "name",
    "provenance": {
      "kind": "owner"
    },
    "updated_at_unix": 1797206400,
    "value": "Dana"
  },
  {
    "color": "blue",
    "key": "editor",
    "scope": "work",
    "updated_at_unix": 5,
    "value": "vim"
  }
])");
  // An entry without provenance reads as unknown and one without scope as having none; the extra
  // member "color" is ignored.
  EXPECT_EQ(recall(), (std::vector<MemoryEntry>{
                          {"name", "Dana", 1797206400, Provenance::owner(), std::nullopt},
                          {"editor", "vim", 5, Provenance::unknown(), "work"},
                      }));
}

// Why a file is unreadable names the line and column of the problem, as a hand edit needs.
TEST(MemoryFile, PlacesProblemsWhereTheyAre) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[\n  {\"key\": \"a\", \"value\": \"b\"}\n]",
       "missing field `updated_at_unix` at line 2 column 28"},
      {"[\n  {\"key\": \"a\", \"value\": \"b\", \"updated_at_unix\": 1},\n"
       "  {\"key\": \"c\", \"value\": 7, \"updated_at_unix\": 1}\n]",
       "invalid type: integer `7`, expected a string at line 3 column 25"},
      {"[{\"key\": \"a\", \"value\": \"b\", \"updated_at_unix\": 1,\n"
       "  \"provenance\": {\"kind\": \"Owner\"}}]",
       "unknown variant `Owner`, expected one of `unknown`, `owner`, `task` at line 2 column 32"},
      {"[{\"key\": \"a\", \"value\": \"b\", \"updated_at_unix\": 1,\n"
       "  \"provenance\": {\"kind\": \"task\"}}]",
       "missing field `id` at line 2 column 32"},
      {"[{\"key\": \"a\", \"value\": \"b\", \"updated_at_unix\": 1, \"scope\": []}]",
       "invalid type: sequence, expected a string at line 1 column 61"},
      {"\n{}", "invalid type: map, expected a sequence at line 2 column 2"},
      {"[\"a\"]", "invalid type: string \"a\", expected a memory entry object at line 1 column 4"},
  };
  for (const auto& c : cases) {
    const auto entries = parse_entries(c.text);
    ASSERT_FALSE(entries) << c.text;
    EXPECT_EQ(entries.error(), c.error) << c.text;
  }
}

TEST_F(MemoryStoreTest, KeepsAnUnparsableFileAsideBeforeWriting) {
  const char* unparsable[] = {
      "[{\"key\": \"a\", \"value\": \"b\"}]",  // no time: the whole list is unreadable
      "{\"key\": \"a\"}",
      "[1, 2",
      "",
  };
  std::int64_t seconds = 1797206400;
  for (const char* text : unparsable) {
    put(file_, text);
    // Recalling a bad file gives nothing and must not move it; the checks below find the text
    // under the new name only after a write.
    EXPECT_TRUE(recall().empty()) << text;
    // Each round gets a second of its own, so each kept file gets a name of its own without a
    // number at the end.
    set_seconds(++seconds);
    EXPECT_EQ(remember("fresh", "start", Provenance::task("t")), "ok") << text;
    const fs::path aside = folder_ / ("memory.json.bad-" + std::to_string(seconds));
    EXPECT_EQ(read_text(aside), text);
    EXPECT_EQ(file_keys(), "fresh");
  }
  // A second bad file within the same second does not overwrite the first one kept.
  put(file_, "not json");
  // Even a forget moves the bad file aside. The clock has not moved since the loop, so the plain
  // name is taken and ".1" is added.
  EXPECT_EQ(forget("x"), "ok");
  EXPECT_EQ(read_text(folder_ / ("memory.json.bad-" + std::to_string(seconds) + ".1")),
            "not json");
  EXPECT_EQ(read_text(folder_ / ("memory.json.bad-" + std::to_string(seconds))), "");
  // The list started anew and the forget added nothing, so an empty array is written.
  EXPECT_EQ(read_text(file_), "[]");
}

TEST_F(MemoryStoreTest, LeavesAFileItCannotReadAlone) {
  // A folder under the file's name cannot be read as a file.
  fs::create_directory(file_);
  // The inner folder serves as the content that must survive the refused writes.
  fs::create_directory(file_ / "inside");
  EXPECT_TRUE(recall().empty());
  const std::string stored = remember("k", "v", Provenance::task("t"));
  EXPECT_TRUE(stored.starts_with("store error: ")) << stored;
  EXPECT_TRUE(forget("k").starts_with("store error: "));
  EXPECT_TRUE(fs::is_directory(file_ / "inside"));
  // No ".bad-" name and no temporary file may appear: a file that cannot be read is not the same
  // as one that cannot be parsed, and only the latter is moved.
  EXPECT_EQ(names(), (std::vector<std::string>{"memory.json", "memory.json.lock"}));
}

TEST_F(MemoryStoreTest, NamesItsTemporaryFileAfterTheTarget) {
  // The folder "deeper" does not exist yet and the file name has no extension; the store must cope
  // with both.
  auto memory = FsMemory::new_(folder_ / "deeper" / "facts", clock());
  ASSERT_TRUE(memory);
  EXPECT_TRUE(fs::is_directory(folder_ / "deeper"));
  EXPECT_TRUE((*memory)->remember_now("k", "v", Provenance::owner(), std::nullopt));
  EXPECT_EQ(parse_entries(read_text(folder_ / "deeper" / "facts"))->size(), 1u);

  // A plain file stands where a folder is needed, so creating the parent folder fails, and new_
  // must report that as a store error.
  put(folder_ / "blocker", "x");
  const auto refused = FsMemory::new_(folder_ / "blocker" / "memory.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AgentError::Kind::Store);
}

// Runs the writer program and returns its exit code.
int run_writer(const fs::path& file, const std::string& prefix, int count) {
  return testing::run_program(testing::built_path(KELTO_MEMORY_WRITER).string(),
                              {file.string(), prefix, std::to_string(count)});
}

TEST_F(MemoryStoreTest, TwoProcessesWritingOneFileLoseNothing) {
  // Both together write 160 facts, which must stay below the 200 the file keeps; otherwise the cut
  // would remove facts and look like a lost write.
  constexpr int kEach = 80;
  // Starts at -1 so that a run which never set its code cannot pass as a success.
  int codes[2] = {-1, -1};
  // Each thread only starts one writer and waits for it, so that the two processes run side by
  // side.
  std::thread first([&] { codes[0] = run_writer(file_, "first", kEach); });
  std::thread second([&] { codes[1] = run_writer(file_, "second", kEach); });
  // Both threads must end before the codes and the file are read.
  first.join();
  second.join();
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 0);
  const auto stored = recall();
  // A lost update would show here as a smaller count; the loop below then names the missing keys.
  ASSERT_EQ(stored.size(), 2u * kEach);
  for (const std::string prefix : {"first", "second"}) {
    for (int n = 0; n < kEach; ++n) {
      const std::string key = prefix + "-" + std::to_string(n);
      EXPECT_TRUE(std::any_of(stored.begin(), stored.end(),
                              [&](const MemoryEntry& entry) { return entry.key == key; }))
          << key;
    }
  }
}

}  // namespace
