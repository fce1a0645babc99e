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

// A client of `server` (by the name localhost) trusting its test authority, with no jitter and
// back-off waits that return at once.
AnthropicClient client_of(const ::testing::MockModelServer& server, Transport transport,
                          std::string key = "sk-ant-test") {
  Settings settings;
  settings.key = std::move(key);
  settings.endpoint = fmt::format("{}://localhost:{}/v1/messages",
                                  transport == Transport::Tls ? "https" : "http", server.port());
  support::http::Client http = support::http::Client::create({10s, 180s}).value();
  if (transport == Transport::Tls) {
    http = support::http::Client::with_tls(
        {10s, 180s}, support::tls::client_config_trusting(server.ca_pem()).value());
  }
  return AnthropicClient(settings, http, [] { return 0.0; },
                         [](Duration) -> asio::awaitable<void> { co_return; });
}

constexpr std::string_view kMessage =
    R"({"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","model":"claude-opus-4-8",)"
    R"("content":[{"type":"text","text":"Hello!"}],"stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":12,"output_tokens":6}})";

TEST_P(AgainstMockServer, ReadsAChunkedReply) {
  ::testing::MockModelServer server(GetParam());
  server.push(::testing::MockReply::chunked_json(std::string(kMessage)));
  auto client = client_of(server, GetParam());
  LlmRequest request;
  request.model = "claude-opus-4-8";
  request.messages = {llm::Message::user({llm::ContentBlock::text("Hello")})};
  request.max_tokens = 1024;
  auto response = ::testing::Runtime(1).run(client.complete(request));
  ASSERT_TRUE(response.has_value()) << response.error().display_text();
  EXPECT_EQ(response->content, std::vector<llm::ContentBlock>{llm::ContentBlock::text("Hello!")});
  EXPECT_EQ(response->usage, (llm::Usage{12, 6, 0, 0}));
}

// A whole turn with tools, a cached system prompt, a screenshot in a tool result and five
// messages passes the service's checks (its headers, at most four cache markers); a wrong key
// gets the service's 401, whose message the error text carries.
TEST_P(AgainstMockServer, PassesTheServiceChecksAndReadsItsRefusal) {
  ::testing::MockModelServer server(GetParam());
  server.check_requests("sk-ant-test");
  server.push(::testing::MockReply::json(std::string(kMessage)));
  LlmRequest request;
  request.model = "claude-opus-4-8";
  request.system = "You drive the computer.";
  request.tools = {nlohmann::json{{"type", "computer_20251124"}, {"name", "computer"},
                                  {"display_width_px", 1280}, {"display_height_px", 800}},
                   nlohmann::json{{"name", "notes__add"}, {"input_schema", {{"type", "object"}}}}};
  request.messages = {
      llm::Message::user({llm::ContentBlock::text("Open the mail")}),
      llm::Message::assistant({llm::ContentBlock::tool_use(
          "toolu_01", "computer", nlohmann::json{{"action", "screenshot"}})}),
      llm::Message::user({llm::ContentBlock::tool_result(
          "toolu_01",
          {llm::ContentBlock(llm::block::Image{llm::ImageSource{"image/png", llm::SharedText("iVBO")}})},
          false)}),
      llm::Message::assistant({llm::ContentBlock::text("The mail is open.")}),
      llm::Message::user({llm::ContentBlock::text("Now reply to Ana")}),
  };
  request.max_tokens = 1024;
  request.prompt_cache = true;
  auto client = client_of(server, GetParam());
  auto response = ::testing::Runtime(1).run(client.complete(request));
  ASSERT_TRUE(response.has_value()) << response.error().display_text();
  EXPECT_EQ(count_cache_breakpoints(support::parse_strict(server.requests().at(0).body).value()), 4u);

  auto wrong = client_of(server, GetParam(), "sk-ant-wrong");
  auto refused = ::testing::Runtime(1).run(wrong.complete(request));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Anthropic rejected the API key (HTTP 401): invalid x-api-key.");
  EXPECT_EQ(server.requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, AgainstMockServer,
                         ::testing::Values(Transport::Plain, Transport::Tls));

}  // namespace
}  // namespace agent_llm_anthropic

namespace agent_llm_anthropic {
namespace {

// Over TLS only the server's test authority is trusted and the name is checked: a certificate
// for another name or from another authority ends the call before any request is sent.
TEST(AgainstMockServerTls, RefusesAnotherNameAndAnUnknownAuthority) {
  using Leaf = ::testing::MockModelServer::Leaf;
  for (const Leaf leaf : {Leaf::AnotherName, Leaf::UnknownAuthority}) {
    ::testing::MockModelServer server(Transport::Tls, leaf);
    server.push(::testing::MockReply::json(std::string(kMessage)));
    auto client = client_of(server, Transport::Tls);
    LlmRequest request;
    request.model = "claude-opus-4-8";
    request.messages = {llm::Message::user({llm::ContentBlock::text("Hello")})};
    request.max_tokens = 1024;
    auto response = ::testing::Runtime(1).run(client.complete(request));
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().text().starts_with(
        "Couldn't connect to Anthropic (the TLS handshake failed: "))
        << response.error().text();
    EXPECT_TRUE(server.requests().empty());
  }
}

}  // namespace
}  // namespace agent_llm_anthropic
