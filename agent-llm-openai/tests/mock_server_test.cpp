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

// Each TEST_P below runs once per transport, plain and TLS, through the instantiation further
// down.
class AgainstMockServer : public ::testing::TestWithParam<Transport> {};

// Makes two calls with one client, so it also shows that a finished call leaves the client usable.
TEST_P(AgainstMockServer, SendsTheConversationAndMapsTheToolCalls) {
  ::testing::MockModelServer server(GetParam());
  // The first queued reply holds one call and null content. Its arguments are a JSON string inside
  // the JSON, hence the escaped quotes.
  server.push(::testing::MockReply::json(
      R"({"id":"chatcmpl-abc123","object":"chat.completion","created":1741570283,"model":"gpt-4o",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_abc123",)"
      R"("type":"function","function":{"name":"computer","arguments":"{\"action\":\"screenshot\"}"}}],)"
      R"("refusal":null},"logprobs":null,"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":82,"completion_tokens":17,"total_tokens":99}})"));
  // The second queued reply answers the second call and passes its 401 as the status.
  server.push(::testing::MockReply::json(
      R"({"error":{"message":"Incorrect API key provided: sk-wrong. You can find your API key at the dashboard.",)"
      R"("type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
      401));

  // The host is given as localhost, not as an address, because TLS checks the certificate against
  // that name.
  const std::string base = (GetParam() == Transport::Tls ? "https://localhost:" : "http://localhost:") +
                           std::to_string(server.port()) + "/v1";
  // The preset refers to the text in base, which must stay alive until from_provider has copied
  // it.
  const ProviderPreset preset{"openai", base, "gpt-4o", "", false};
  support::http::Client http = support::http::Client::create({kRequestLimit, kRequestLimit}).value();
  // The default client does not know the test authority, so over TLS it is replaced by one that
  // trusts exactly the server's certificate authority.
  if (GetParam() == Transport::Tls) {
    http = support::http::Client::with_tls(
        {kRequestLimit, kRequestLimit}, support::tls::client_config_trusting(server.ca_pem()).value());
  }
  // The key is passed directly, so the environment function is not consulted; it only fills the
  // parameter.
  auto client = OpenAiCompatClient::from_provider(
      preset, std::nullopt, "sk-test", [](std::string_view) { return std::nullopt; }, http);
  ASSERT_TRUE(client.has_value());

  LlmRequest request;
  request.system = "You drive the computer.";
  request.messages = {llm::Message::user({llm::ContentBlock::text("Take a screenshot")})};
  request.max_tokens = 1024;
  // The tool has neither description nor input_schema, so the request carries the default computer
  // parameters.
  request.tools = {json{{"type", "computer_20251124"}, {"name", "computer"}}};
  auto response = ::testing::Runtime(1).run((*client)->complete(request));
  ASSERT_TRUE(response.has_value()) << response.error().display_text();
  EXPECT_EQ(response->stop_reason, "tool_use");
  // The expected input is an object: the argument string has been parsed.
  EXPECT_EQ(response->content,
            std::vector<llm::ContentBlock>{llm::ContentBlock::tool_use(
                "call_abc123", "computer", json{{"action", "screenshot"}})});
  // The 82 prompt and 17 completion tokens map to the first two fields. The last two stay 0, since
  // read_answer does not set them.
  EXPECT_EQ(response->usage, (llm::Usage{82, 17, 0, 0}));

  auto refused = ::testing::Runtime(1).run((*client)->complete(request));
  ASSERT_FALSE(refused.has_value());
  // The code comes first although the server sent the message first: the error is written out
  // again from parsed JSON, whose keys are sorted.
  EXPECT_TRUE(refused.error().text().starts_with(R"(401 Unauthorized: {"code":"invalid_api_key",)"))
      << refused.error().text();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  // Compared with build_body's own output, so this checks that the body arrives unchanged; the
  // mapping itself has its own tests.
  EXPECT_EQ(requests[0].body, support::to_compact(build_body("gpt-4o", request)));
}

// A client of `server` (by the name localhost) trusting its test authority.
std::shared_ptr<OpenAiCompatClient> client_of(const ::testing::MockModelServer& server,
                                              Transport transport, std::string key = "sk-test") {
  // These locals may end with the function, because the client keeps its own copy of the address.
  const std::string base = (transport == Transport::Tls ? "https://localhost:" : "http://localhost:") +
                           std::to_string(server.port()) + "/v1";
  const ProviderPreset preset{"openai", base, "gpt-4o", "", false};
  support::http::Client http = support::http::Client::create({kRequestLimit, kRequestLimit}).value();
  if (transport == Transport::Tls) {
    http = support::http::Client::with_tls(
        {kRequestLimit, kRequestLimit}, support::tls::client_config_trusting(server.ca_pem()).value());
  }
  return OpenAiCompatClient::from_provider(
             preset, std::nullopt, std::move(key), [](std::string_view) { return std::nullopt; }, http)
      .value();
}

// A finished text answer with members the client does not read, such as refusal and annotations.
// Its usage of 1117 and 46 tokens is what the chunked test expects back.
constexpr std::string_view kCompletion =
    R"({"id":"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG","object":"chat.completion","created":1741570283,)"
    R"("model":"gpt-4o-2024-08-06","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"The mail is open.","refusal":null,"annotations":[]},"logprobs":null,"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":1117,"completion_tokens":46,"total_tokens":1163}})";

// Has no system prompt and no tools, so the body holds an empty system message and no tools
// member.
LlmRequest one_line_request() {
  LlmRequest request;
  request.messages = {llm::Message::user({llm::ContentBlock::text("Hello")})};
  request.max_tokens = 1024;
  return request;
}

// The body comes in chunks without a length given up front, and must be joined before it is
// parsed.
TEST_P(AgainstMockServer, ReadsAChunkedReply) {
  ::testing::MockModelServer server(GetParam());
  server.push(::testing::MockReply::chunked_json(std::string(kCompletion)));
  // The client and the request are temporaries; they live until the end of the whole expression,
  // which is long enough because run finishes the call within it.
  auto response = ::testing::Runtime(1).run(client_of(server, GetParam())->complete(one_line_request()));
  ASSERT_TRUE(response.has_value()) << response.error().display_text();
  EXPECT_EQ(response->content,
            std::vector<llm::ContentBlock>{llm::ContentBlock::text("The mail is open.")});
  EXPECT_EQ(response->stop_reason, "end_turn");
  EXPECT_EQ(response->usage, (llm::Usage{1117, 46, 0, 0}));
}

// A turn whose tool result carries a screenshot passes the service's checks (the bearer key, no
// image in a tool message: it follows in a user message); a wrong key gets the service's 401.
TEST_P(AgainstMockServer, PassesTheServiceChecksAndReadsItsRefusal) {
  ::testing::MockModelServer server(GetParam());
  // From here the server tests each request itself, and answers one that fails with its own error
  // instead of a queued reply.
  server.check_requests("sk-test");
  // Only one reply is queued, for the call that passes; the refusal further down comes from the
  // server's checks.
  server.push(::testing::MockReply::json(std::string(kCompletion)));
  LlmRequest request;
  request.system = "You drive the computer.";
  request.tools = {json{{"type", "computer_20251124"}, {"name", "computer"}}};
  request.messages = {
      llm::Message::user({llm::ContentBlock::text("Open the mail")}),
      llm::Message::assistant({llm::ContentBlock::tool_use("call_0", "computer",
                                                           json{{"action", "screenshot"}})}),
      llm::Message::user({llm::ContentBlock::tool_result(
          "call_0",
          {llm::ContentBlock::text("done"),
           llm::ContentBlock(llm::block::Image{llm::ImageSource{"image/png", llm::SharedText("iVBO")}})},
          false)}),
  };
  request.max_tokens = 1024;
  auto response = ::testing::Runtime(1).run(client_of(server, GetParam())->complete(request));
  ASSERT_TRUE(response.has_value()) << response.error().display_text();
  // The three turns become five messages: 0 is the system prompt, 1 the user's text, 2 the call, 3
  // the tool's text and 4 the user message with the screenshot.
  const json sent = json::parse(server.requests().at(0).body);
  EXPECT_EQ(sent["messages"][3]["role"], "tool");
  EXPECT_EQ(sent["messages"][4]["role"], "user");
  EXPECT_EQ(sent["messages"][4]["content"][0]["type"], "image_url");

  // Sends the same request with another key, so the key alone explains the different outcome.
  auto refused =
      ::testing::Runtime(1).run(client_of(server, GetParam(), "sk-wrong")->complete(request));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            R"(401 Unauthorized: {"code":"invalid_api_key","message":"Incorrect API key provided.",)"
            R"("param":null,"type":"invalid_request_error"})");
  // The refused request is recorded as well: it did reach the server.
  EXPECT_EQ(server.requests().size(), 2u);
}

// Without this the TEST_P cases above would not run.
INSTANTIATE_TEST_SUITE_P(Transports, AgainstMockServer,
                         ::testing::Values(Transport::Plain, Transport::Tls));

}  // namespace
}  // namespace agent_llm_openai

namespace agent_llm_openai {
namespace {

// Over TLS only the server's test authority is trusted and the name is checked: a certificate
// for another name or from another authority ends the call before any request is sent.
TEST(AgainstMockServerTls, RefusesAnotherNameAndAnUnknownAuthority) {
  using Leaf = ::testing::MockModelServer::Leaf;
  // Each certificate gets a fresh server, so the count of requests starts at zero both times.
  for (const Leaf leaf : {Leaf::AnotherName, Leaf::UnknownAuthority}) {
    ::testing::MockModelServer server(Transport::Tls, leaf);
    // A good reply is ready, so a call that got past the handshake would succeed and fail the
    // test.
    server.push(::testing::MockReply::json(std::string(kCompletion)));
    auto response =
        ::testing::Runtime(1).run(client_of(server, Transport::Tls)->complete(one_line_request()));
    ASSERT_FALSE(response.has_value());
    // The text starts with the server's address, which differs per run, so only the part after it
    // is searched for.
    EXPECT_NE(response.error().text().find(": the TLS handshake failed: "), std::string::npos)
        << response.error().text();
    // An empty list shows that neither the conversation nor the key was sent.
    EXPECT_TRUE(server.requests().empty());
  }
}

}  // namespace
}  // namespace agent_llm_openai
