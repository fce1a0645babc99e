/*
 * Checks task ids, the names of task statuses, and the reading of task records from JSON text.
 * Records are read by two routes: TaskRecord::parse takes text directly, while
 * support::parse_strict followed by TaskRecord::from_json goes through a JSON value. The record
 * tests hold the two against each other, so both must accept the same texts and give equal
 * records. Where reading fails, parse's message is the value reader's message followed by a line
 * and column. Round trips start from to_json, so writer and readers are checked together.
 */
#include "agent_core/task.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/json.hpp"

namespace agent_core::task {
namespace {

TEST(TaskId, Validity) {
  // The length limit is pinned from both sides: 128 characters are accepted and 129 are refused.
  const std::string longest(128, 'a');
  const std::string too_long(129, 'a');
  for (const std::string& id : {std::string("a"), longest, std::string("2026-12-14_a.b"),
                                std::string("A-_.")}) {
    EXPECT_TRUE(is_valid_task_id(id)) << id;
  }
  // The explicit length 3 keeps the zero byte inside the last id. Built from the literal alone,
  // the string would end at that byte and become the valid id "a". The "caf" entry ends in a
  // two-byte UTF-8 character, so letters outside ASCII are refused.
  for (const std::string& id :
       {std::string(), too_long, std::string(".hidden"), std::string("a b"), std::string("a/b"),
        std::string("a\\b"), std::string("caf\xC3\xA9"), std::string(".."), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_task_id(id)) << id;
  }
}

TEST(TaskStatus, Names) {
  const std::string_view names[] = {"queued", "running", "done", "failed", "cancelled"};
  // The cast ties each name to its enumerator's numeric value, 0 for queued up to 4 for cancelled.
  // Reordering the enumerators breaks this loop, and a new status needs both the list and the
  // bound extended.
  for (int i = 0; i < 5; ++i) {
    const auto status = static_cast<TaskStatus>(i);
    EXPECT_EQ(status_name(status), names[i]);
    EXPECT_EQ(status_from_name(names[i]), status);
  }
  // Lookup is exact, including case, and a name that matches nothing gives nullopt instead of a
  // default status.
  EXPECT_EQ(status_from_name("Done"), std::nullopt);
  EXPECT_EQ(status_from_name(""), std::nullopt);
}

// Problems found after parsing are placed where they are in the file: a missing member at its
// object's closing brace, a bad value at its last byte, inside events and usage too.
TEST(TaskRecord, ParsePlacesProblemsWhereTheyAre) {
  const auto record = [](std::string_view middle) {
    return "{\n  \"id\": \"t\",\n  \"prompt\": \"p\",\n" + std::string(middle) + "\n}";
  };
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {record("  \"status\": \"done\",\n  \"events\": []"),
       "missing field `created_at_unix` at line 6 column 1"},
      {record("  \"status\": \"Done\",\n  \"created_at_unix\": 1,\n  \"events\": []"),
       "unknown variant `Done`, expected one of `queued`, `running`, `done`, `failed`, "
       "`cancelled` at line 4 column 18"},
      {record("  \"status\": \"done\",\n  \"created_at_unix\": -1,\n  \"events\": []"),
       "invalid value: integer `-1`, expected u64 at line 5 column 23"},
      {record("  \"status\": \"done\",\n  \"created_at_unix\": 1,\n  \"events\": [\n"
              "    {\"kind\": \"done\", \"text\": \"x\"},\n    {\"kind\": \"done\"}\n  ]"),
       "missing field `text` at line 8 column 20"},
      {record("  \"status\": \"done\",\n  \"created_at_unix\": 1,\n  \"events\": [],\n"
              "  \"usage\": {\"input_tokens\": 1.5}"),
       "invalid type: floating point `1.5`, expected u64 at line 7 column 31"},
      {record("  \"status\": \"done\",\n  \"created_at_unix\": 1,\n  \"events\": {},\n"
              "  \"model\": \"m\""),
       "invalid type: map, expected a sequence at line 6 column 14"},
      {record("  \"status\": \"done\",\n  \"created_at_unix\": 1,\n  \"events\": [],\n"
              "  \"scope\": 3"),
       "invalid type: integer `3`, expected a string at line 7 column 12"},
      {"\n[1]", "invalid type: sequence, expected struct TaskRecord at line 2 column 3"},
      {"{\"id\": \"t\",}", "syntax error while parsing object key - unexpected '}'; expected "
                            "string literal at line 1 column 12"},
  };
  for (const auto& c : cases) {
    const auto read = TaskRecord::parse(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
    // The parsed value read on its own names the same problem without a place.
    if (const auto value = support::parse_strict(c.text)) {
      // Reached only when the text is well-formed JSON, so the trailing comma case, a syntax
      // error, has no value to compare.
      const auto plain = TaskRecord::from_json(*value);
      ASSERT_FALSE(plain);
      // Adding " at line " to the plain message makes the whole of it match, where a bare prefix
      // check would also pass for a shortened message.
      EXPECT_TRUE(c.error.starts_with(plain.error() + " at line ")) << plain.error();
    }
  }
  // The same frame with valid members must parse, which shows that the failures above come from
  // the member under test and not from the frame.
  const auto good = TaskRecord::parse(
      record("  \"status\": \"done\",\n  \"created_at_unix\": 1,\n  \"events\": []"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->id, "t");
}

// A record's text is read once, its events' texts taken from that one reading; they arrive
// whole and in order, and the same value read in place (left as it was) gives the same record.
TEST(TaskRecord, ParseKeepsEveryEventText) {
  TaskRecord record;
  record.id = "t";
  record.prompt = "p";
  record.status = TaskStatus::Done;
  record.created_at_unix = 7;
  // The texts cover an empty string, a short one, one meant to need its own allocation, and one
  // whose line break has to be escaped in JSON and restored on reading.
  for (const std::string_view text :
       {"", "short", "a text long enough to live outside the string itself \u2014 twice over",
        "line\nbreak"}) {
    record.events.push_back({agent_core::types::EventKind::Action, std::string(text)});
  }
  const std::string text = support::to_pretty(record.to_json());
  const auto read = TaskRecord::parse(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, record);
  // A failed parse makes value() throw, which ends the test here as a failure.
  const auto value = support::parse_strict(text).value();
  EXPECT_EQ(TaskRecord::from_json(value), record);
  EXPECT_EQ(TaskRecord::from_json(value), record) << "reading in place leaves the value whole";
}

// Records in the layout the store writes are read without building the value first; every
// text, in that layout or not, valid or not, must read exactly as the general reader of the
// parsed value reads it.
TEST(TaskRecord, ParseAgreesWithTheValueReader) {
  TaskRecord full;
  full.id = "2026-12-14_a";
  full.prompt = "Check the totals \u2014 \"all\" of them\n";
  full.status = TaskStatus::Running;
  // This is the largest unsigned 64-bit number, which a reader passing through a double would
  // round. A text further down uses the number one higher, which no longer fits.
  full.created_at_unix = 18446744073709551615u;
  full.events = {{agent_core::types::EventKind::Started, ""},
                 {agent_core::types::EventKind::NeedsPin, "{\"card\": 1}"},
                 {agent_core::types::EventKind::Error, "caf\xC3\xA9"}};
  full.scope = "finance";
  full.usage = {1, 2, 3, 4};
  full.model = "m";
  // Status, creation time, events and the optional members keep their defaults, so this record
  // shows how a record without them is written and read back.
  TaskRecord bare;
  bare.id = "t";
  bare.prompt = "p";
  const std::string written[] = {support::to_pretty(full.to_json()),
                                 support::to_pretty(bare.to_json()),
                                 support::to_compact(full.to_json())};
  // A bare record with `members` after its required ones.
  const auto with = [](std::string_view members) {
    // The events array and the outer object are both left open, so `members` must close them.
    // Passing `]}` ends a record with no events, an argument starting with `{` adds an event
    // first, and one starting with `],` goes on with further members of the record.
    return R"({"id": "t", "prompt": "p", "status": "done", "created_at_unix": 5, "events": [)" +
           std::string(members);
  };
  // Besides wrong types and missing members, the list varies what a direct reader could easily
  // treat differently: member order, unknown members, an escaped key, repeated keys, negative
  // zero, a byte order mark, trailing text and a byte that is not valid UTF-8.
  const std::string texts[] = {
      written[0], written[1], written[2],
      // Valid, in other layouts.
      with("]}"),
      with(R"(], "scope": null, "usage": {"output_tokens": 9}, "model": null})"),
      R"({"events": [{"text": "x", "kind": "done"}], "created_at_unix": 1, "status": "failed",)"
      R"( "prompt": "p", "id": "t"})",
      with(R"(], "extra": {"a": [1, 2.5, null, true, "s"]}})"),
      with(R"({"kind": "done", "text": "x", "at": 1}]})"),
      with(R"(], "usage": {"input_tokens": 3, "cost": 1.5}})"),
      R"({"id": "t", "prompt": "p", "status": "done", "created_at_unix": -0, "events": []})",
      R"({"\u0069d": "t", "prompt": "p", "status": "done", "created_at_unix": 0, "events": []})",
      // Not records.
      with(R"(], "id": "u"})"),
      with(R"({"kind": "done", "text": "x", "text": "y"}]})"),
      with(R"(], "usage": {"input_tokens": 1, "input_tokens": 2}})"),
      with(R"(], "usage": null})"),
      with(R"(], "usage": {"input_tokens": -1}})"),
      with(R"(], "usage": {"input_tokens": 1.0}})"),
      with(R"(], "scope": 3})"),
      with(R"(], "model": true})"),
      with(R"({"kind": "Done", "text": "x"}]})"),
      with(R"({"kind": 1, "text": "x"}]})"),
      with(R"({"kind": "done", "text": null}]})"),
      with(R"({"text": "x"}]})"),
      with(R"("x"]})"),
      with(R"([]]})"),
      R"({"id": "t", "prompt": "p", "status": "done", "created_at_unix": -1, "events": []})",
      R"({"id": "t", "prompt": "p", "status": "done", "created_at_unix": 1.0, "events": []})",
      R"({"id": "t", "prompt": "p", "status": "done", "created_at_unix": 18446744073709551616,)"
      R"( "events": []})",
      R"({"id": "t", "prompt": "p", "status": "Done", "created_at_unix": 1, "events": []})",
      R"({"id": "t", "prompt": null, "status": "done", "created_at_unix": 1, "events": []})",
      R"({"prompt": "p", "status": "done", "created_at_unix": 1, "events": []})",
      R"({"id": "t", "prompt": "p", "status": "done", "created_at_unix": 1, "events": null})",
      "\xEF\xBB\xBF" + written[1],
      written[1] + " x",
      with("]} {}"),
      with("{\"kind\": \"done\", \"text\": \"\xFF\"}]}"),
      "[]",
      "",
  };
  for (const std::string& text : texts) {
    const auto read = TaskRecord::parse(text);
    const auto value = support::parse_strict(text);
    // Text that is not JSON becomes an error with an empty message. That is enough, because only
    // success or failure is compared here, not the wording.
    const auto general = value ? TaskRecord::from_json(*value)
                               : std::expected<TaskRecord, std::string>(std::unexpect, "");
    // The assertion has to come before the comparison below: it ends the test on a disagreement,
    // so `*general` is read only when both routes produced a record.
    ASSERT_EQ(read.has_value(), general.has_value()) << text;
    if (read) {
      EXPECT_EQ(*read, *general) << text;
    }
  }
  // Agreement alone would also hold if both readers dropped the same member, so the written texts
  // are compared with the records they came from.
  EXPECT_EQ(TaskRecord::parse(written[0]), full);
  EXPECT_EQ(TaskRecord::parse(written[1]), bare);
}

}  // namespace
}  // namespace agent_core::task
