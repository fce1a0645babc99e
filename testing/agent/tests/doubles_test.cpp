#include "testing/agent/doubles.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/runtime.hpp"

namespace testing {
namespace {

using agent_core::llm::ContentBlock;
using agent_core::llm::LlmResponse;

LlmResponse reply(std::string text) {
  return LlmResponse{{ContentBlock::text(std::move(text))}, "end_turn", {1, 2, 0, 0}};
}

TEST(ScriptedLlm, AnswersInOrderAndRecordsRequests) {
  Runtime runtime(1);
  ScriptedLlm llm({reply("one")});
  llm.push_error(AgentError::llm("overloaded"));
  llm.respond_with([](const LlmRequest& request) -> ScriptedLlm::Reply {
    return reply("model " + request.model);
  });

  LlmRequest request;
  request.model = "m1";
  request.messages.push_back(agent_core::llm::Message::user({ContentBlock::text("hi")}));
  EXPECT_EQ(runtime.run(llm.complete(request)), ScriptedLlm::Reply(reply("one")));
  EXPECT_EQ(runtime.run(llm.complete(request)),
            ScriptedLlm::Reply(std::unexpected(AgentError::llm("overloaded"))));
  request.model = "m2";
  EXPECT_EQ(runtime.run(llm.complete(request)), ScriptedLlm::Reply(reply("model m2")));

  const auto requests = llm.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].model, "m1");
  EXPECT_EQ(requests[2].model, "m2");
  EXPECT_EQ(requests[0].messages, request.messages);

  ScriptedLlm empty;
  EXPECT_EQ(runtime.run(empty.complete(request)),
            ScriptedLlm::Reply(std::unexpected(AgentError::llm("no scripted reply"))));
}

TEST(ScriptedLlm, HeldCallsWaitUntilReleased) {
  Runtime runtime(2);
  ScriptedLlm llm({reply("first"), reply("second")});
  llm.hold();
  LlmRequest request;
  auto first = boost::asio::co_spawn(runtime.executor(), llm.complete(request),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime.executor(), llm.complete(request),
                                      boost::asio::use_future);
  runtime.run(llm.wait_until_held(2));
  EXPECT_EQ(llm.held_calls(), 2u);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  llm.release();
  // Replies were chosen in call order, whichever call ran first.
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(llm.held_calls(), 0u);
  EXPECT_EQ(runtime.run(llm.complete(request)),
            ScriptedLlm::Reply(std::unexpected(AgentError::llm("no scripted reply"))));
}

TEST(Tools, EchoAndFailing) {
  Runtime runtime(1);
  EchoTool echo;
  const nlohmann::json input{{"a", 1}};
  auto answer = runtime.run(echo.call(input));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::vector<ContentBlock>{ContentBlock::text(R"({"a":1})")});
  EXPECT_EQ(echo.inputs(), std::vector<nlohmann::json>{input});
  EXPECT_EQ(echo.schema()["name"], "echo");

  FailingTool failing("broken", AgentError::tool("nope"));
  auto failed = runtime.run(failing.call(input));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AgentError::tool("nope"));
  EXPECT_EQ(failing.calls(), 1u);
}

}  // namespace
}  // namespace testing
