// Reply bodies in the shapes the Messages API documents (text, tool use, thinking and redacted
// thinking, usage with its extra members) read through the block and usage readers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "agent_core/json_read.hpp"
#include "agent_core/llm.hpp"
#include "agent_core/types.hpp"
#include "testing/built_path.hpp"

namespace agent_core::llm {
namespace {

using nlohmann::json;

// An absent or empty file is reported under its name, but the helper still returns, so the caller
// goes on with an empty text.
std::string data(const std::string& name) {
  std::ifstream file(testing::built_path(KELTO_TEST_DIR) / "data" / name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// What a model client makes of a reply body: its blocks, stop reason and usage.
std::expected<LlmResponse, std::string> read_reply(std::string_view body) {
  auto value = json_read::parse(body);
  if (!value) {
    return std::unexpected(value.error());
  }
  LlmResponse response;
  // Blocks are moved out of the parsed value, so each can be read only once. The first one that
  // fails to read ends the whole reply with its error.
  for (auto& block : (*value)["content"]) {
    auto read = ContentBlock::from_json(std::move(block));
    if (!read) {
      return std::unexpected(read.error());
    }
    response.content.push_back(std::move(*read));
  }
  // A missing or non-string stop reason makes get throw instead of returning an error, so every
  // fixture has to carry one.
  response.stop_reason = (*value)["stop_reason"].get<std::string>();
  auto usage = Usage::from_json((*value)["usage"]);
  if (!usage) {
    return std::unexpected(usage.error());
  }
  response.usage = *usage;
  return response;
}

TEST(Replies, Text) {
  auto reply = read_reply(data("reply_text.json"));
  ASSERT_TRUE(reply) << reply.error();
  // Compares the whole response at once, so an extra block would fail here too.
  EXPECT_EQ(*reply, (LlmResponse{{ContentBlock::text("Hello! How can I help you today?")},
                                 "end_turn",
                                 {12, 10, 0, 0}}));
}

TEST(Replies, ToolUseWithServiceTier) {
  auto reply = read_reply(data("reply_tool_use.json"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->stop_reason, "tool_use");
  EXPECT_EQ(reply->usage, (Usage{478, 71, 1205, 0}));
  // The total adds cached input to fresh input and leaves out the 71 output tokens: 478 + 1205 + 0
  // = 1683.
  EXPECT_EQ(reply->usage.input_total(), 1683u);
  ASSERT_EQ(reply->content.size(), 2u);
  EXPECT_EQ(reply->content[1],
            ContentBlock::tool_use("toolu_01A09q90qw90lq917835lq9", "get_weather",
                                   json{{"location", "San Francisco, CA"}, {"unit", "celsius"}}));
}

TEST(Replies, ThinkingBlocksReadAsUnknownAndTheComputerActionReads) {
  auto reply = read_reply(data("reply_thinking.json"));
  ASSERT_TRUE(reply) << reply.error();
  // Checked with ASSERT, because the fixed indexes below would otherwise run past the end of a
  // shorter list.
  ASSERT_EQ(reply->content.size(), 4u);
  // Blocks of unknown type keep their place in the list, which is why the text sits at index 2 and
  // the tool call at 3.
  EXPECT_EQ(reply->content[0], ContentBlock(block::Unknown{}));
  EXPECT_EQ(reply->content[1], ContentBlock(block::Unknown{}));
  EXPECT_EQ(reply->content[2], ContentBlock::text("I'll save the document now."));
  EXPECT_EQ(reply->usage, (Usage{2095, 503, 0, 2051}));

  const auto* use = reply->content[3].get_if<block::ToolUse>();
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->name, "computer");
  // The tool input stays plain JSON in the block; turning it into an action is a second step that
  // can fail on its own.
  auto action = types::Action::from_json(use->input);
  ASSERT_TRUE(action) << action.error();
  EXPECT_EQ(action->debug_text(), "LeftClick { coordinate: [24, 38], text: None }");

  // Thinking comes back as an unknown block, which keeps nothing.
  EXPECT_EQ(reply->content[0].to_json(), (json{{"type", "unknown"}}));
}

TEST(Replies, MaxTokens) {
  auto reply = read_reply(data("reply_max_tokens.json"));
  ASSERT_TRUE(reply) << reply.error();
  // A reply stopped by the token limit still reads as a normal response, and only this string
  // tells the caller.
  EXPECT_EQ(reply->stop_reason, "max_tokens");
  EXPECT_EQ(reply->usage, (Usage{20, 16, 0, 0}));
}

}  // namespace
}  // namespace agent_core::llm
