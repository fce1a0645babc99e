// The client against the shared test model server, plain and over TLS.
#include <gtest/gtest.h>


#include "agent_llm_openai/openai.hpp"
#include "support/json.hpp"
#include "testing/agent/mock_model_server.hpp"
#include "testing/runtime.hpp"

namespace agent_llm_openai {
namespace {

namespace asio = boost::asio;
namespace llm = agent_core::llm;
using namespace std::chrono_literals;
using nlohmann::json;
using Transport = ::testing::MockModelServer::Transport;

class AgainstMockServer : public ::testing::TestWithParam<Transport> {};

TEST_P(AgainstMockServer, SendsTheConversationAndMapsTheToolCalls) {
  ::testing::MockModelServer server(GetParam());
  server.push(::testing::MockReply::json(
      R"({"id":"chatcmpl-abc123","object":"chat.completion","created":1741570283,"model":"gpt-4o",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_abc123",)"
      R"("type":"function","function":{"name":"computer","arguments":"{\"action\":\"screenshot\"}"}}],)"
      R"("refusal":null},"logprobs":null,"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":82,"completion_tokens":17,"total_tokens":99}})"));
  server.push(::testing::MockReply::json(
      R"({"error":{"message":"Incorrect API key provided: sk-wrong. You can find your API key at the dashboard.",)"
      R"("type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
      401));

  const std::string base = (GetParam() == Transport::Tls ? "https://localhost:" : "http://localhost:") +
                           std::to_string(server.port()) + "/v1";
  const ProviderPreset preset{"openai", base, "gpt-4o", "", false};
  support::http::Client http = support::http::Client::create({kRequestLimit, kRequestLimit}).value();
  if (GetParam() == Transport::Tls) {
    http = support::http::Client::with_tls(
        {kRequestLimit, kRequestLimit}, support::tls::client_config_trusting(server.ca_pem()).value());
  }
  auto client = OpenAiCompatClient::from_provider(
      preset, std::nullopt, "sk-test", [](std::string_view) { return std::nullopt; }, http);
  ASSERT_TRUE(client.has_value());

  LlmRequest request;
  request.system = "You drive the computer.";
  request.messages = {llm::Message::user({llm::ContentBlock::text("Take a screenshot")})};
  request.max_tokens = 1024;
  request.tools = {json{{"type", "computer_20251124"}, {"name", "computer"}}};
  auto response = ::testing::Runtime(1).run((*client)->complete(request));
  ASSERT_TRUE(response.has_value()) << response.error().display_text();
  EXPECT_EQ(response->stop_reason, "tool_use");
  EXPECT_EQ(response->content,
            std::vector<llm::ContentBlock>{llm::ContentBlock::tool_use(
                "call_abc123", "computer", json{{"action", "screenshot"}})});
  EXPECT_EQ(response->usage, (llm::Usage{82, 17, 0, 0}));

  auto refused = ::testing::Runtime(1).run((*client)->complete(request));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with(R"(401 Unauthorized: {"code":"invalid_api_key",)"))
      << refused.error().text();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].body, support::to_compact(build_body("gpt-4o", request)));
}

INSTANTIATE_TEST_SUITE_P(Transports, AgainstMockServer,
                         ::testing::Values(Transport::Plain, Transport::Tls));

}  // namespace
}  // namespace agent_llm_openai
