/*
 * Checks how message content and token usage are read from and written to JSON. Table-driven cases
 * go through a strict parse, then the type's `from_json`, and compare either the value or the
 * exact error text. Accepted content blocks are also written by both writers and read again, so a
 * change to reader or writer has to keep the round trip intact. The remaining tests cover the
 * block and message constructors, the sharing of image bytes between copies, and token counters
 * that stop at the 64-bit maximum instead of wrapping.
 */
#include "agent_core/llm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "agent_core/json_read.hpp"
#include "support/json.hpp"

namespace agent_core::llm {
namespace {

using nlohmann::json;

// A parse failure is recorded with EXPECT, which does not stop the test, so the function goes on
// and returns a null value. The reader under test then sees `null`, and a second failure may
// follow from the same bad input.
json parse(std::string_view text) {
  auto value = support::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json();
}

std::expected<ContentBlock, std::string> read_block(std::string_view text) {
  return ContentBlock::from_json(parse(text));
}

// When `error` is set, `written` is not looked at, so refused cases leave it empty.
struct BlockCase {
  std::string_view input;
  std::string_view error;  // empty: reads, and writes back as `written`
  std::string_view written;
};

TEST(ContentBlock, ReadsAndWritesBack) {
  // A type the reader does not know is accepted but loses its payload: a `thinking` block with
  // text and signature is written back as just `{"type":"unknown"}`. Unknown members such as
  // `citations` are dropped. Absent and null differ: `"input":null` reads and is kept, while a
  // missing `input` is refused. `is_error` may be left out but not be null, and false is left out
  // again on writing.
  const BlockCase cases[] = {
      {R"({"type":"text","text":"hi","citations":null})", "", R"({"text":"hi","type":"text"})"},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})", "",
       R"({"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"})"},
      {R"({"type":"tool_use","id":"t1","name":"computer","input":{"action":"screenshot"}})", "",
       R"({"id":"t1","input":{"action":"screenshot"},"name":"computer","type":"tool_use"})"},
      {R"({"type":"tool_use","id":"t1","name":"x","input":null})", "",
       R"({"id":"t1","input":null,"name":"x","type":"tool_use"})"},
      {R"({"type":"tool_result","tool_use_id":"t1","content":[],"is_error":false})", "",
       R"({"content":[],"tool_use_id":"t1","type":"tool_result"})"},
      {R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"no"}],"is_error":true})",
       "",
       R"({"content":[{"text":"no","type":"text"}],"is_error":true,"tool_use_id":"t1","type":"tool_result"})"},
      {R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"thinking","thinking":"..."}]})",
       "", R"({"content":[{"type":"unknown"}],"tool_use_id":"t1","type":"tool_result"})"},
      {R"({"type":"thinking","thinking":"...","signature":"abc"})", "", R"({"type":"unknown"})"},
      {R"({"type":"unknown"})", "", R"({"type":"unknown"})"},
      {R"({"type":"redacted_thinking","data":5})", "", R"({"type":"unknown"})"},
      // Refused.
      {R"({"text":"hi"})", "missing field `type`", ""},
      {R"({"type":"text"})", "missing field `text`", ""},
      {R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string", ""},
      {R"({"type":"tool_use","id":"t1","name":"x"})", "missing field `input`", ""},
      {R"({"type":"image","source":{"type":"url","url":"https://example.com/a.png"}})",
       "unknown variant `url`, expected `base64`", ""},
      {R"({"type":"image","source":{"media_type":"image/png","data":""}})", "missing field `type`",
       ""},
      {R"({"type":"image"})", "missing field `source`", ""},
      {R"({"type":"tool_result","tool_use_id":"t1","content":"done"})",
       R"(invalid type: string "done", expected a sequence)", ""},
      {R"({"type":"tool_result","tool_use_id":"t1","content":[],"is_error":null})",
       "invalid type: null, expected a boolean", ""},
      {R"({"type":"tool_result","tool_use_id":"t1"})", "missing field `content`", ""},
      {R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text"}]})",
       "missing field `text`", ""},
      {R"({"type":0,"text":"x"})", "invalid type: integer `0`, expected variant identifier", ""},
      {R"(["text","hi"])", "invalid type: sequence, expected internally tagged enum ContentBlock",
       ""},
      {R"("text")", R"(invalid type: string "text", expected internally tagged enum ContentBlock)",
       ""},
      {"null", "invalid type: null, expected internally tagged enum ContentBlock", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto block = read_block(c.input);
    if (!c.error.empty()) {
      // This has to be an ASSERT, because calling `error()` on an expected that holds a value is
      // undefined.
      ASSERT_FALSE(block);
      EXPECT_EQ(block.error(), c.error);
      continue;
    }
    ASSERT_TRUE(block) << block.error();
    // This is a byte comparison, so member order counts: the expected strings are alphabetical at
    // each level, whatever order the input had.
    EXPECT_EQ(block->to_json().dump(), c.written);
    // The text writer gives the same object, and it reads back to the same block.
    std::string text;
    block->append_json(text);
    EXPECT_EQ(parse(text), block->to_json());
    // An unknown block takes this path too, so the reader must accept the `unknown` type that the
    // writer itself produces.
    auto again = ContentBlock::from_json(block->to_json());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *block);
    // Reading from an owned value gives the same block.
    auto moved = ContentBlock::from_json(parse(c.input));
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, *block);
  }
}

TEST(ContentBlock, ConstructorsAndSharedImageData) {
  const types::Screenshot shot{"QUJD", "image/jpeg", 1280, 800};
  const ContentBlock image = ContentBlock::image(shot);
  const auto* img = image.get_if<block::Image>();
  // The pointer is dereferenced below, so a null here has to end the test.
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->source.media_type, "image/jpeg");
  EXPECT_EQ(img->source.data, "QUJD");

  // A copy of a conversation shares the image bytes instead of copying them.
  const Message message = Message::user({image, ContentBlock::text("look")});
  const Message copy = message;  // NOLINT: the copy is the point
  // Comparing addresses rather than contents is what proves the sharing; two separate copies of
  // `QUJD` would be equal as text.
  EXPECT_EQ(copy.content[0].get_if<block::Image>()->source.data.view().data(),
            img->source.data.view().data());

  const ContentBlock result =
      ContentBlock::tool_result("t9", {ContentBlock::text("ok"), image}, false);
  EXPECT_EQ(result.type_name(), "tool_result");
  EXPECT_FALSE(result.to_json().contains("is_error"));

  EXPECT_EQ(Message::user({}).to_json().dump(), R"({"content":[],"role":"user"})");
  // The text holds a quote, a newline and a two-byte UTF-8 character, so the text writer's
  // escaping has to parse back to exactly what `to_json` gives.
  EXPECT_EQ(Message::assistant({ContentBlock::text("a\"b\n\xC3\xA9")}).to_json(),
            parse([&] {
              std::string out;
              Message::assistant({ContentBlock::text("a\"b\n\xC3\xA9")}).append_json(out);
              return out;
            }()));
}

TEST(Usage, Reads) {
  struct Case {
    std::string_view input;
    std::string_view error;
    Usage expected;
  };
  // The expected braces are in the order input, output, cache read, cache creation, and a missing
  // counter reads as 0. Numbers must be written as integers: `1.0` and `1e3` are refused although
  // they are whole. 18446744073709551615 is the largest value that fits; one more no longer parses
  // as an integer and is reported as a floating point number.
  const Case cases[] = {
      {"{}", "", {}},
      {R"({"input_tokens":12})", "", {12, 0, 0, 0}},
      {R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4,"service_tier":"standard","server_tool_use":{"web_search_requests":0}})",
       "",
       {1, 2, 3, 4}},
      {R"({"output_tokens":18446744073709551615})", "", {0, UINT64_MAX, 0, 0}},
      {R"({"input_tokens":0})", "", {}},
      {R"({"input_tokens":null})", "invalid type: null, expected u64", {}},
      {R"({"input_tokens":-1})", "invalid value: integer `-1`, expected u64", {}},
      {R"({"input_tokens":1.5})", "invalid type: floating point `1.5`, expected u64", {}},
      {R"({"input_tokens":1e3})", "invalid type: floating point `1000.0`, expected u64", {}},
      {R"({"input_tokens":1.0})", "invalid type: floating point `1.0`, expected u64", {}},
      {R"({"input_tokens":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64", {}},
      {R"({"input_tokens":"12"})", R"(invalid type: string "12", expected u64)", {}},
      {"null", "invalid type: null, expected struct Usage", {}},
      {"[1,2]", "invalid type: sequence, expected struct Usage", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto usage = Usage::from_json(parse(c.input));
    if (c.error.empty()) {
      ASSERT_TRUE(usage) << usage.error();
      EXPECT_EQ(*usage, c.expected);
    } else {
      ASSERT_FALSE(usage);
      EXPECT_EQ(usage.error(), c.error);
    }
  }
  // A key given twice is caught in the text.
  EXPECT_EQ(json_read::parse(R"({"input_tokens":1,"input_tokens":2})").error(),
            "duplicate field `input_tokens` at line 1 column 19");
}

TEST(Usage, WritesAllFourCountersInOrder) {
  // Zero counters are written out too, and the order is that of the fields, not alphabetical.
  EXPECT_EQ(support::to_compact(Usage{}.to_json()),
            R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})");
  EXPECT_EQ(support::to_compact(Usage{1, 2, 3, UINT64_MAX}.to_json()),
            R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":18446744073709551615})");
}

TEST(Usage, AddsWithSaturation) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  Usage total{kMax, 5, kMax - 1, 0};
  // Each counter is capped separately: kMax + 1 stays kMax, 5 + 7 is 12, kMax - 1 + 5 stops at
  // kMax, and 0 + 9 is 9.
  total += Usage{1, 7, 5, 9};
  EXPECT_EQ(total, (Usage{kMax, 12, kMax, 9}));

  // Output tokens are not part of the sum: 10 + 20 + 30 is 60, and the 1000 is ignored.
  EXPECT_EQ((Usage{10, 1000, 20, 30}).input_total(), 60u);
  EXPECT_EQ((Usage{kMax, 0, 1, 1}).input_total(), kMax);
  EXPECT_EQ((Usage{1, 0, kMax, 0}).input_total(), kMax);
  // Here the sum passes the limit only with the last term: 1 + 1 + (kMax - 1) is kMax + 1, which
  // would wrap to 0 without the cap.
  EXPECT_EQ((Usage{1, 0, 1, kMax - 1}).input_total(), kMax);
  EXPECT_EQ((Usage{}).input_total(), 0u);
}

}  // namespace
}  // namespace agent_core::llm
