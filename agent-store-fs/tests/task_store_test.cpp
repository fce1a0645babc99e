/*
 * Drives the file task store through its public calls and checks both the returned results and the
 * exact files left in the folder. Most tests open a store on the fixture's folder and run its
 * awaitable calls to completion on the runtime; the race test makes direct calls from two threads
 * instead. Files written by hand stand for older, damaged or foreign content. Comparing a file's
 * text before and after a refused call shows that the refusal changed nothing.
 */
#include "agent_store_fs/task_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.hpp"
#include "testing/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using agent_core::llm::Usage;
using agent_core::task::TaskRecord;
using agent_core::task::TaskStatus;
using agent_core::types::AgentError;
using agent_core::types::EventKind;
using agent_core::types::TaskEvent;
using agent_store_fs::FsTaskStore;

class TaskStoreTest : public store_test::StoreFixture {
 protected:
  std::shared_ptr<FsTaskStore> open(const fs::path& folder) {
    auto store = FsTaskStore::new_(folder, clock());
    // The message is evaluated only when the check fails, which matters because `error()` may be
    // read only when there is no value. EXPECT is used because ASSERT cannot return from a
    // function that has a result.
    EXPECT_TRUE(store) << store.error().display_text();
    return store ? *store : nullptr;
  }
  std::shared_ptr<FsTaskStore> open() { return open(folder_); }

  ::testing::Runtime runtime_{2};
};

// Folds both outcomes into one string, so one comparison covers success and the exact message.
std::string error_text(const std::expected<void, AgentError>& result) {
  return result ? std::string("ok") : result.error().display_text();
}

TEST_F(TaskStoreTest, WritesEachChangeAsAWholePrettyRecord) {
  auto store = open();
  ASSERT_TRUE(runtime_.run(store->create_with_id("t-1", "Open \"report\"\nthen é", "work")));
  const fs::path file = folder_ / "t-1.json";
  // The file has two-space indentation, no newline at the end, and é as plain UTF-8. The creation
  // time is in whole seconds: the clock's extra 123,456,789 nanoseconds are dropped.
  EXPECT_EQ(read_text(file), R"({
  "id": "t-1",
  "prompt": "Open \"report\"\nthen é",
  "status": "queued",
  "created_at_unix": 1797206400,
  "events": [],
  "scope": "work",
  "usage": {
    "input_tokens": 0,
    "output_tokens": 0,
    "cache_read_input_tokens": 0,
    "cache_creation_input_tokens": 0
  },
  "model": null
})");
  ASSERT_TRUE(runtime_.run(store->set_status("t-1", TaskStatus::Running)));
  ASSERT_TRUE(runtime_.run(store->append("t-1", TaskEvent{EventKind::Started, "go"})));
  ASSERT_TRUE(runtime_.run(store->append("t-1", TaskEvent{EventKind::Action, "click"})));
  ASSERT_TRUE(runtime_.run(store->set_usage("t-1", Usage{1, 2, 3, 4}, "model-a")));
  // A second usage replaces the first instead of adding to it: input becomes 10, not 11, and the
  // cache reads go from 3 back to 0. The model name is replaced too.
  ASSERT_TRUE(runtime_.run(store->set_usage("t-1", Usage{10, 20, 0, 0}, "model-b")));
  EXPECT_EQ(read_text(file), R"({
  "id": "t-1",
  "prompt": "Open \"report\"\nthen é",
  "status": "running",
  "created_at_unix": 1797206400,
  "events": [
    {
      "kind": "started",
      "text": "go"
    },
    {
      "kind": "action",
      "text": "click"
    }
  ],
  "scope": "work",
  "usage": {
    "input_tokens": 10,
    "output_tokens": 20,
    "cache_read_input_tokens": 0,
    "cache_creation_input_tokens": 0
  },
  "model": "model-b"
})");
  // Five rewrites after the creation leave just the record, with no temporary file beside it.
  EXPECT_EQ(names(), std::vector<std::string>{"t-1.json"});

  // A new store over the folder reads back what the first wrote.
  const auto record = runtime_.run(open()->get("t-1"));
  ASSERT_TRUE(record) << record.error().display_text();
  EXPECT_EQ(*record, (TaskRecord{"t-1", "Open \"report\"\nthen é", TaskStatus::Running,
                                 1797206400,
                                 {{EventKind::Started, "go"}, {EventKind::Action, "click"}},
                                 "work", Usage{10, 20, 0, 0}, "model-b"}));
}

// The clock stands still between the two creations, so the time part of the ids is the same and
// only the counter can tell them apart.
TEST_F(TaskStoreTest, MakesFreshIdsWithinOneClockTick) {
  auto store = open();
  const auto first = runtime_.run(store->create("one", std::nullopt));
  const auto second = runtime_.run(store->create("two", std::nullopt));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The clock in nanoseconds, in hexadecimal, then the counter.
  EXPECT_TRUE(first->starts_with("18f0f5b2eb6acd15-")) << *first;
  // A generated id has to pass the same check as one given by a caller, or the store would refuse
  // its own record later.
  EXPECT_TRUE(agent_core::task::is_valid_task_id(*first));
  const auto record = runtime_.run(store->get(*second));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->prompt, "two");
  EXPECT_EQ(record->scope, std::nullopt);
  EXPECT_EQ(record->status, TaskStatus::Queued);
}

TEST_F(TaskStoreTest, RefusesWhatWouldChangeTheWrongFile) {
  auto store = open();
  ASSERT_TRUE(runtime_.run(store->create_with_id("taken", "first", std::nullopt)));
  const std::string before = read_text(folder_ / "taken.json");
  // Moving the clock means that a wrongly repeated creation would also change `created_at_unix`,
  // not just the prompt and scope.
  set_seconds(1797300000);
  EXPECT_EQ(error_text(runtime_.run(store->create_with_id("taken", "second", "x"))),
            "store error: a task with id 'taken' already exists");
  EXPECT_EQ(read_text(folder_ / "taken.json"), before);

  // Covers a parent path, an empty id, a leading dot, both kinds of separator, a non-ASCII letter
  // and a space. Each must be refused by every call that takes an id, with the id quoted unchanged
  // in the message.
  for (const std::string id : {"../x", "", ".hidden", "a/b", "a\\b", "caf\xC3\xA9", "a b"}) {
    const std::string refusal = "store error: '" + id + "' is not a usable task id";
    EXPECT_EQ(error_text(runtime_.run(store->create_with_id(id, "p", std::nullopt))), refusal);
    EXPECT_EQ(error_text(runtime_.run(store->append(id, {EventKind::Done, "x"}))), refusal);
    EXPECT_EQ(error_text(runtime_.run(store->set_status(id, TaskStatus::Done))), refusal);
    EXPECT_EQ(error_text(runtime_.run(store->set_usage(id, Usage{}, "m"))), refusal);
    const auto got = runtime_.run(store->get(id));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display_text(), refusal);
  }

  // "taken.json" is a usable id, since a dot is refused only at the start here. It stands for the
  // file "taken.json.json", so it must not reach the record of "taken". Updates to an absent task
  // fail and do not create it.
  for (const std::string id : {"missing", "taken.json"}) {
    const std::string missing = "store error: no such task: " + id;
    EXPECT_EQ(error_text(runtime_.run(store->append(id, {EventKind::Done, "x"}))), missing);
    EXPECT_EQ(error_text(runtime_.run(store->set_status(id, TaskStatus::Done))), missing);
    EXPECT_EQ(error_text(runtime_.run(store->set_usage(id, Usage{}, "m"))), missing);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"taken.json"});
  // This is where "../x" would have landed if the id had been joined to the folder unchecked.
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "x.json"));
}

TEST_F(TaskStoreTest, UpdatesRewriteOlderRecordsWholeAndLeaveCorruptOnesAlone) {
  auto store = open();
  // Lacks scope, usage and model, and carries a field that the record does not have.
  put(folder_ / "old.json",
      R"({"id": "old", "prompt": "p", "status": "done", "created_at_unix": 7, "events": [],
          "extra": true})");
  // The record's own "id" does not choose the file written.
  put(folder_ / "other.json",
      R"({"id": "../elsewhere", "prompt": "p", "status": "done", "created_at_unix": 8,
          "events": []})");
  put(folder_ / "corrupt.json", "{\n  \"id\": \"corrupt\",\n  \"prompt\": 3\n}\n");
  // A missing `events` is an error, unlike a missing scope, usage or model. It is noticed at the
  // closing brace, the 66th character.
  put(folder_ / "nevents.json",
      R"({"id": "n", "prompt": "p", "status": "done", "created_at_unix": 7})");
  // Status names are case-sensitive; the reported column 43 is the closing quote of "Done".
  put(folder_ / "upper.json",
      R"({"id": "u", "prompt": "p", "status": "Done", "created_at_unix": 7, "events": []})");

  const auto old = runtime_.run(store->get("old"));
  ASSERT_TRUE(old) << old.error().display_text();
  // Absent scope and model read as null, absent usage as zeros, and the unknown field is ignored.
  EXPECT_EQ(*old, (TaskRecord{"old", "p", TaskStatus::Done, 7, {}, std::nullopt, Usage{},
                              std::nullopt}));
  ASSERT_TRUE(runtime_.run(store->set_status("old", TaskStatus::Failed)));
  // The update writes the full current form, so the defaults become explicit and "extra" is lost.
  EXPECT_EQ(read_text(folder_ / "old.json"), R"({
  "id": "old",
  "prompt": "p",
  "status": "failed",
  "created_at_unix": 7,
  "events": [],
  "scope": null,
  "usage": {
    "input_tokens": 0,
    "output_tokens": 0,
    "cache_read_input_tokens": 0,
    "cache_creation_input_tokens": 0
  },
  "model": null
})");
  ASSERT_TRUE(runtime_.run(store->set_status("other", TaskStatus::Failed)));
  // Using the record's own id as the file name would have written outside the folder.
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "elsewhere.json"));
  EXPECT_TRUE(read_text(folder_ / "other.json").find("\"failed\"") != std::string::npos);

  const struct {
    const char* id;
    const char* error;
  } unreadable[] = {
      {"corrupt", "store error: invalid type: integer `3`, expected a string at line 3 column 13"},
      {"nevents", "store error: missing field `events` at line 1 column 66"},
      {"upper",
       "store error: unknown variant `Done`, expected one of `queued`, `running`, `done`, "
       "`failed`, `cancelled` at line 1 column 43"},
  };
  for (const auto& c : unreadable) {
    const std::string before = read_text(folder_ / (std::string(c.id) + ".json"));
    const auto got = runtime_.run(store->get(c.id));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display_text(), c.error);
    // An append has to read the record first, so it fails with the same error as `get` and must
    // leave the file byte for byte as it was.
    EXPECT_EQ(error_text(runtime_.run(store->append(c.id, {EventKind::Done, "x"}))), c.error);
    EXPECT_EQ(read_text(folder_ / (std::string(c.id) + ".json")), before);
  }
  put(folder_ / "broken.json", "{\"id\": \"broken\",");
  const auto broken = runtime_.run(store->get("broken"));
  ASSERT_FALSE(broken);
  // The text has 16 characters, so the end of input is reported one past them, at column 17. Only
  // the position is checked, not the wording before it.
  EXPECT_TRUE(broken.error().text().ends_with("at line 1 column 17")) << broken.error().text();
}

TEST_F(TaskStoreTest, ListsReadableRecordsNewestFirst) {
  auto store = open();
  // The times follow neither creation order nor id order: r0 has 300, r1 100, r2 200 and r3 400.
  // Only sorting by time, newest first, gives r3 r0 r2 r1.
  const std::int64_t times[] = {300, 100, 200, 400};
  for (int i = 0; i < 4; ++i) {
    set_seconds(times[i]);
    ASSERT_TRUE(runtime_.run(store->create_with_id("r" + std::to_string(i), "p", std::nullopt)));
  }
  put(folder_ / "notes.txt", "hello");
  put(folder_ / ".r9.tmp", "{}");
  // This and ".json" hold a valid copy of r0, so reading either would show r0 twice in the list.
  // The extension must be in lower case and have a name before it.
  put(folder_ / "R5.JSON", read_text(folder_ / "r0.json"));
  put(folder_ / ".json", read_text(folder_ / "r0.json"));
  put(folder_ / "corrupt.json", "{");
  // A folder with a record's name must be passed over without failing the listing.
  fs::create_directory(folder_ / "folder.json");

  // The largest limit means everything, so the store must not size or add to anything by the limit
  // alone.
  const auto listed = runtime_.run(store->list(std::numeric_limits<std::size_t>::max()));
  ASSERT_TRUE(listed);
  std::string ids;
  for (const auto& record : *listed) {
    ids += record.id + " ";
  }
  EXPECT_EQ(ids, "r3 r0 r2 r1 ");
  const auto two = runtime_.run(store->list(2));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  // The limit applies after sorting: the two newest are r3 and r0, although r3 was created last.
  EXPECT_EQ((*two)[1].id, "r0");
  EXPECT_TRUE(runtime_.run(store->list(0))->empty());

  auto gone = open(folder_ / "later");
  // The folder disappears while the store is open; listing then gives an empty result, not an
  // error.
  fs::remove(folder_ / "later");
  const auto none = runtime_.run(gone->list(10));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A name that no task id makes is not read, and does not stop the listing: on Windows a name
// with an unpaired surrogate, elsewhere one that is not UTF-8.
TEST_F(TaskStoreTest, ListingSkipsANameThatIsNotUnicode) {
  auto store = open();
  ASSERT_TRUE(runtime_.run(store->create_with_id("good", "p", std::nullopt)));
#ifdef _WIN32
  // 0xD800 is the first half of a surrogate pair, with no second half after it.
  const fs::path odd(std::wstring{wchar_t(0xD800), L'.', L'j', L's', L'o', L'n'});
#else
  // The bytes 0xFF and 0xFE never occur in UTF-8.
  const fs::path odd("\xFF\xFE.json");
#endif
  put(folder_ / odd, read_text(folder_ / "good.json"));
  std::error_code error;
  // `put` does not report a failed write, so this check finds out whether the file system accepted
  // the name. The overload with an error code does not throw.
  if (!fs::exists(folder_ / odd, error)) {
    GTEST_SKIP() << "this file system does not keep such a name";
  }
  EXPECT_FALSE(agent_store_fs::is_record_name(odd));
  const auto listed = runtime_.run(store->list(10));
  ASSERT_TRUE(listed);
  // The odd file holds a copy of the good record, so reading it would give two entries.
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().id, "good");
}

// Two stores over one folder (two runs, or a run and a C caller) that create the same id at
// the same moment: one record is made, the other store is told that it exists.
TEST_F(TaskStoreTest, TwoStoresRacingOnOneIdCreateOneRecord) {
  auto first = open();
  auto second = open();
  for (int round = 0; round < 50; ++round) {
    const std::string id = "race-" + std::to_string(round);
    std::string results[2];
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      // `i` is captured by value because the loop changes it; the rest is captured by reference
      // and outlives the threads, which are joined within the round. Each thread writes its own
      // slot of `results`, so no lock is needed.
      racers[i] = std::thread([&, i] {
        results[i] =
            error_text((i == 0 ? first : second)
                           ->create_with_id_now(id, "from " + std::to_string(i), std::nullopt));
      });
    }
    for (auto& racer : racers) {
      racer.join();
    }
    std::vector<std::string> seen(std::begin(results), std::end(results));
    // Either store may win, so the results are sorted: "ok" comes before "store error".
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "ok", "store error: a task with id '" + id + "' already exists"}))
        << round;
  }
  EXPECT_EQ(names().size(), 50U);  // no temporary file left behind
}

TEST_F(TaskStoreTest, ReportsAFolderThatCannotBeMade) {
  put(folder_ / "file", "x");
  // The parent of the wanted folder is a regular file, so the folder cannot be created and opening
  // the store itself must fail.
  const auto store = FsTaskStore::new_(folder_ / "file" / "tasks");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), AgentError::Kind::Store);
  EXPECT_FALSE(store.error().text().empty());
}

}  // namespace
