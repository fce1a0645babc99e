// The client against the shared test model server, plain and over TLS.
#include <fmt/format.h>
#include <gtest/gtest.h>


#include "agent_llm_anthropic/anthropic.hpp"
#include "support/json.hpp"
#include "testing/agent/mock_model_server.hpp"
#include "testing/runtime.hpp"

namespace agent_llm_anthropic {
namespace {

namespace asio = boost::asio;
namespace llm = agent_core::llm;
using namespace std::chrono_literals;
using Transport = ::testing::MockModelServer::Transport;

class AgainstMockServer : public ::testing::TestWithParam<Transport> {};

TEST_P(AgainstMockServer, RetriesARateLimitThenReadsTheMessage) {
  ::testing::MockModelServer server(GetParam());
  server.push(::testing::MockReply{
      .status = 429,
      .headers = {{"content-type", "application/json"}, {"retry-after", "0.05"}},
      .body = R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of request tokens has exceeded your per-minute rate limit"}})"});
  server.push(::testing::MockReply::json(
      R"({"id":"msg_013Zva2CMHLNnXjNJJKqJ2EF","type":"message","role":"assistant","model":"claude-opus-4-8",)"
      R"("content":[{"type":"text","text":"Hi! My name is Claude."}],"stop_reason":"end_turn","stop_sequence":null,)"
      R"("usage":{"input_tokens":2095,"output_tokens":503}})"));

  Settings settings;
  settings.key = "sk-ant-test";
  settings.endpoint = fmt::format("{}://localhost:{}/v1/messages",
                                  GetParam() == Transport::Tls ? "https" : "http", server.port());
  support::http::Client http = support::http::Client::create({10s, 180s}).value();
  if (GetParam() == Transport::Tls) {
    http = support::http::Client::with_tls(
        {10s, 180s}, support::tls::client_config_trusting(server.ca_pem()).value());
  }
  std::vector<Duration> waits;
  AnthropicClient client(settings, http, [] { return 0.0; },
                         [&waits](Duration d) -> asio::awaitable<void> {
                           waits.push_back(d);
                           co_return;
                         });
  LlmRequest request;
  request.model = "claude-opus-4-8";
  request.system = "";
  request.messages = {llm::Message::user({llm::ContentBlock::text("Hello")})};
  request.max_tokens = 1024;
  request.prompt_cache = true;
  auto response = ::testing::Runtime(1).run(client.complete(request));
  ASSERT_TRUE(response.has_value()) << response.error().display_text();
  EXPECT_EQ(response->content, std::vector<llm::ContentBlock>{llm::ContentBlock::text("Hi! My name is Claude.")});
  EXPECT_EQ(response->stop_reason, "end_turn");
  EXPECT_EQ(response->usage, (llm::Usage{2095, 503, 0, 0}));
  EXPECT_EQ(waits, std::vector<Duration>{std::chrono::duration_cast<Duration>(50ms)});

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[0].header("anthropic-beta"), std::nullopt);
  EXPECT_EQ(requests[0].body, support::to_compact(build_body(request).value()));
  EXPECT_EQ(requests[1].body, requests[0].body);
}

INSTANTIATE_TEST_SUITE_P(Transports, AgainstMockServer,
                         ::testing::Values(Transport::Plain, Transport::Tls));

}  // namespace
}  // namespace agent_llm_anthropic
