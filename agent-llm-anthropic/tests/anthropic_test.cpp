#include "agent_llm_anthropic/anthropic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <mutex>

#include "support/json.hpp"
#include "support/task.hpp"
#include "testing/runtime.hpp"
#include "testing/tls/refused_port.hpp"
#include "testing/tls/scripted_http_server.hpp"
#include "testing/tls/test_authority.hpp"

namespace agent_llm_anthropic {
namespace {

namespace asio = boost::asio;
namespace llm = agent_core::llm;
using namespace std::chrono_literals;
using nlohmann::json;
using Server = ::testing::ScriptedHttpServer;
using Connection = Server::Connection;

llm::ContentBlock image_block() {
  return llm::ContentBlock(llm::block::Image{llm::ImageSource{"image/png", llm::SharedText("iVBO")}});
}

LlmRequest request_with(std::vector<llm::Message> messages, bool cache = true,
                        std::vector<json> tools = {json{{"name", "remember"},
                                                        {"description", "d"},
                                                        {"input_schema", json::object()}}}) {
  LlmRequest request;
  request.model = "claude-opus-4-8";
  request.system = "be brief";
  request.tools = std::move(tools);
  request.messages = std::move(messages);
  request.max_tokens = 4096;
  request.beta = "computer-use-2025-11-24";
  request.prompt_cache = cache;
  return request;
}

llm::Message user(std::string text) {
  return llm::Message::user({llm::ContentBlock::text(std::move(text))});
}
llm::Message assistant(std::string text) {
  return llm::Message::assistant({llm::ContentBlock::text(std::move(text))});
}

// Which content blocks carry a marker, message by message.
std::vector<std::vector<bool>> marked_blocks(const json& body) {
  std::vector<std::vector<bool>> out;
  for (const auto& message : body["messages"]) {
    std::vector<bool> marks;
    for (const auto& block : message["content"]) {
      marks.push_back(block.contains("cache_control"));
    }
    out.push_back(marks);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The body

TEST(BuildBody, MarksTheSystemTheLastToolTheFirstAndTheLatestUserMessage) {
  struct Case {
    const char* what;
    std::vector<llm::Message> messages;
    std::vector<std::vector<bool>> marks;
    std::size_t count;
  };
  llm::Message two_blocks = llm::Message::user(
      {llm::ContentBlock::text("look"), image_block()});
  const Case cases[] = {
      {"one message", {two_blocks}, {{false, true}}, 3},
      {"two messages", {user("a"), assistant("b")}, {{true}, {false}}, 3},
      {"three messages", {user("a"), assistant("b"), two_blocks}, {{true}, {false}, {false, true}}, 4},
      {"assistant last", {user("a"), assistant("b"), user("c"), assistant("d")},
       {{true}, {false}, {true}, {false}}, 4},
      {"no messages", {}, {}, 2},
  };
  for (const auto& c : cases) {
    auto body = build_body(request_with(c.messages));
    ASSERT_TRUE(body.has_value()) << c.what;
    EXPECT_EQ(marked_blocks(*body), c.marks) << c.what;
    EXPECT_EQ(count_cache_breakpoints(*body), c.count) << c.what;
    EXPECT_EQ((*body)["system"],
              json::array({json{{"type", "text"}, {"text", "be brief"},
                                {"cache_control", json{{"type", "ephemeral"}}}}}))
        << c.what;
    EXPECT_EQ((*body)["tools"].back()["cache_control"], ephemeral()) << c.what;
  }
}

TEST(BuildBody, WithoutCacheTheSystemIsPlainAndNothingIsMarked) {
  auto body = build_body(request_with({user("a"), assistant("b"), user("c")}, false));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["system"], "be brief");
  EXPECT_EQ(support::to_compact(*body).find("cache_control"), std::string::npos);
  EXPECT_EQ(count_cache_breakpoints(*body), 0u);
}

TEST(BuildBody, LeavesOutWhatTheApiRefuses) {
  llm::Message results = llm::Message::user(
      {llm::ContentBlock::tool_result("t1", {}, false),
       llm::ContentBlock::tool_result("t2", {llm::ContentBlock::text(""), image_block()}, true),
       llm::ContentBlock(llm::block::Unknown{}), llm::ContentBlock::text("")});
  auto request = request_with({llm::Message::user({llm::ContentBlock::text("")}), results}, true, {});
  request.system = "";
  auto body = build_body(request);
  ASSERT_TRUE(body.has_value());
  EXPECT_FALSE(body->contains("tools"));
  EXPECT_EQ(support::to_compact(*body),
            R"x({"max_tokens":4096,"messages":[{"content":[],"role":"user"},{"content":[)x"
            R"x({"content":[{"text":"(no output)","type":"text"}],"tool_use_id":"t1","type":"tool_result"},)x"
            R"x({"cache_control":{"type":"ephemeral"},"content":[{"source":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"}],"is_error":true,"tool_use_id":"t2","type":"tool_result"}],"role":"user"}],)x"
            R"x("model":"claude-opus-4-8","system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}]})x");
}

// Real replies hold a text of only white space beside a tool use; the API refuses it when it
// goes back, as it refuses empty text.
TEST(BuildBody, LeavesOutTextOfOnlyWhiteSpace) {
  for (const std::string blank : {"\n\n", " ", "\t\r\n \v\f", "\u00a0\u2003\u3000"}) {
    SCOPED_TRACE(json(blank).dump());
    const llm::Message said = llm::Message::assistant(
        {llm::ContentBlock::text(blank),
         llm::ContentBlock::tool_use("t1", "remember", json{{"fact", "x"}})});
    const llm::Message results = llm::Message::user(
        {llm::ContentBlock::tool_result("t1", {llm::ContentBlock::text(blank)}, false),
         llm::ContentBlock::text(" kept \n")});
    auto body = build_body(request_with({user("go"), said, results}, false));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["messages"][1]["content"], json::array({json{{"id", "t1"},
                                                                   {"input", {{"fact", "x"}}},
                                                                   {"name", "remember"},
                                                                   {"type", "tool_use"}}}));
    EXPECT_EQ((*body)["messages"][2]["content"],
              json::array(
                  {json{{"content", json::array({json{{"text", "(no output)"}, {"type", "text"}}})},
                        {"tool_use_id", "t1"},
                        {"type", "tool_result"}},
                   json{{"text", " kept \n"}, {"type", "text"}}}));
  }
}

TEST(CacheMarkers, MarkLastBlockAndCountTakeOnlyTheirShapes) {
  json none = nullptr;
  mark_last_block(&none);
  mark_last_block(nullptr);
  EXPECT_EQ(none, nullptr);
  json empty{{"role", "user"}, {"content", json::array()}};
  mark_last_block(&empty);
  EXPECT_EQ(empty["content"], json::array());
  json text{{"content", "plain"}};
  mark_last_block(&text);
  EXPECT_EQ(text, (json{{"content", "plain"}}));
  json twice{{"content", json::array({json{{"type", "text"}, {"cache_control", 1}}})}};
  mark_last_block(&twice);
  EXPECT_EQ(twice["content"][0]["cache_control"], ephemeral());

  EXPECT_EQ(count_cache_breakpoints(json::array()), 0u);
  EXPECT_EQ(count_cache_breakpoints(json{{"system", "x"},
                                         {"tools", json::array({json{{"cache_control", nullptr}}, 3})},
                                         {"messages", json::array({json{{"content", "x"}}, 5,
                                                                   json{{"content", json::array({json{{"cache_control", false}}})}}})}}),
            2u);
}

// ---------------------------------------------------------------------------------------------
// Texts and numbers

TEST(DescribeStatus, NamesEachStatus) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string_view> detail;
    std::string text;
  };
  const Case cases[] = {
      {400, "messages: text content blocks must be non-empty.",
       "Anthropic rejected the request (HTTP 400): messages: text content blocks must be non-empty."},
      {401, std::nullopt, "Anthropic rejected the API key (HTTP 401)."},
      {403, "  \t", "The API key isn't allowed to do this (HTTP 403)."},
      {404, "model: nope", "Anthropic doesn't recognise the model or endpoint (HTTP 404): model: nope."},
      {408, std::nullopt, "Anthropic timed the request out (HTTP 408)."},
      {413, std::nullopt, "The request was too large for Anthropic (HTTP 413)."},
      {429, " slow down! ", "Anthropic is rate-limiting this key (HTTP 429): slow down!"},
      {529, "Overloaded", "Anthropic is overloaded right now (HTTP 529): Overloaded."},
      {500, "why?", "Anthropic had a server error (HTTP 500): why?"},
      {599, std::nullopt, "Anthropic had a server error (HTTP 599)."},
      {418, std::nullopt, "Anthropic answered with an error (HTTP 418)."},
      {302, "moved", "Anthropic answered with an error (HTTP 302): moved."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_status(c.status, c.detail), c.text) << c.status;
  }
}

TEST(RetryAfter, TakesOnlyFiniteNonNegativeDecimalNumbers) {
  struct Case {
    std::string_view value;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"0", 0.0},         {"2.5", 2.5},     {" 120\t", 120.0}, {"-0", 0.0},     {"+1", 1.0},
      {"1e1", 10.0},      {"0.05", 0.05},   {".5", 0.5},       {"60", 60.0},    {"1e-400", 0.0},
      {"-1", std::nullopt}, {"abc", std::nullopt}, {"inf", std::nullopt}, {"-inf", std::nullopt},
      {"NaN", std::nullopt}, {"infinity", std::nullopt}, {"", std::nullopt}, {" ", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt}, {"1\x01", std::nullopt},
      {"1\n", std::nullopt}, {"\xc2\xa0" "1", std::nullopt}, {"1 2", std::nullopt},
      {"--1", std::nullopt}, {"0x10", std::nullopt}, {"1e", std::nullopt}, {"5s", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_retry_after(c.value), c.seconds) << '"' << c.value << '"';
  }
  EXPECT_GT(*parse_retry_after("1e400"), 1e300);
}

TEST(Backoff, DoublesFromTheBaseWithJitterUpToTheCap) {
  struct Case {
    std::uint32_t n;
    double r;
    Duration delay;
  };
  const Case cases[] = {
      {0, 0.0, 500ms},  {0, 0.5, 750ms},   {1, 0.0, 1s},  {2, 0.0, 2s},
      {2, 0.999, 3998ms}, {5, 0.0, 16s},   {6, 0.0, 32s}, {7, 0.0, 60s},
      {32, 0.0, 60s},   {200, 0.5, 60s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(backoff_delay(1s, 60s, c.n, c.r)),
              c.delay)
        << c.n << " " << c.r;
  }
  EXPECT_EQ(backoff_delay(Duration::max() / 2, 60s, 3, 0.0), 60s);
}

// ---------------------------------------------------------------------------------------------
// Against a local server

const std::string kReply =
    R"({"id":"msg_01","type":"message","role":"assistant","model":"claude-opus-4-8",)"
    R"("content":[{"type":"text","text":"Done."},{"type":"thinking","thinking":"hm","signature":"s"},)"
    R"({"type":"tool_use","id":"toolu_01","name":"computer","input":{"action":"screenshot"}}],)"
    R"("stop_reason":"tool_use","stop_sequence":null,)"
    R"("usage":{"input_tokens":12,"output_tokens":7,"cache_read_input_tokens":3,"cache_creation_input_tokens":0}})";

std::string reply(int status, std::string_view reason, std::string_view body,
                  std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}",
                     status, reason, extra, body.size(), body);
}

std::string error_body(std::string_view type, std::string_view message) {
  return support::to_compact(
      json{{"type", "error"}, {"error", json{{"type", type}, {"message", message}}}});
}

// Answers the connections in turn with `replies` (the last one repeats) and keeps the requests.
struct Script {
  explicit Script(std::vector<std::string> r) : replies(std::move(r)) {}

  std::vector<std::string> replies;
  std::mutex mutex;
  std::vector<std::string> requests;

  Server::Script handler() {
    return [this](Connection& connection) {
      std::string request = connection.read_request();
      std::string answer;
      {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
        answer = replies[std::min(requests.size(), replies.size()) - 1];
      }
      connection.write(answer);
      connection.wait_for_close();
    };
  }
};

class AnthropicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { authority_ = new ::testing::TestAuthority(); }
  static void TearDownTestSuite() { delete authority_; }

  AnthropicClient client(const std::string& endpoint, Settings settings = {},
                         support::http::Limits limits = {10s, 180s}) {
    settings.key = settings.key.empty() ? "sk-ant-test" : settings.key;
    settings.endpoint = endpoint;
    auto tls = support::tls::client_config_trusting(authority_->certificate_pem());
    EXPECT_TRUE(tls.has_value());
    return AnthropicClient(
        std::move(settings), support::http::Client::with_tls(limits, *tls),
        [this] { return jitter_; },
        [this](Duration delay) -> asio::awaitable<void> {
          std::lock_guard lock(mutex_);
          waits_.push_back(delay);
          co_return;
        });
  }

  std::expected<LlmResponse, AgentError> complete(AnthropicClient& c, const LlmRequest& request) {
    return pool_.run(c.complete(request));
  }

  std::vector<Duration> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  static inline ::testing::TestAuthority* authority_ = nullptr;
  double jitter_ = 0.0;
  std::mutex mutex_;
  std::vector<Duration> waits_;
  ::testing::Runtime pool_{2};
};

TEST_F(AnthropicTest, PostsTheBodyWithItsHeadersAndReadsTheReply) {
  for (const bool tls : {false, true}) {
    Script script{{reply(200, "OK", kReply)}};
    std::optional<::testing::ServerIdentity> identity;
    if (tls) {
      identity = authority_->issue({"localhost"}, {});
    }
    Server server(script.handler(), identity);
    Settings settings;
    settings.model = "claude-sonnet-4-6";
    auto c = client(server.url("localhost"), settings);
    const auto request = request_with({user("hi")});
    auto response = complete(c, request);
    ASSERT_TRUE(response.has_value()) << response.error().display_text();
    EXPECT_EQ(response->stop_reason, "tool_use");
    ASSERT_EQ(response->content.size(), 3u);
    EXPECT_EQ(response->content[0], llm::ContentBlock::text("Done."));
    EXPECT_NE(response->content[1].get_if<llm::block::Unknown>(), nullptr);
    EXPECT_EQ(response->content[2],
              llm::ContentBlock::tool_use("toolu_01", "computer", json{{"action", "screenshot"}}));
    EXPECT_EQ(response->usage, (llm::Usage{12, 7, 3, 0}));

    auto expected_body = build_body(request).value();
    expected_body["model"] = "claude-sonnet-4-6";
    const std::string text = support::to_compact(expected_body);
    ASSERT_EQ(script.requests.size(), 1u);
    EXPECT_EQ(script.requests[0],
              fmt::format("POST /v1/messages HTTP/1.1\r\n"
                          "Host: localhost:{}\r\n"
                          "x-api-key: sk-ant-test\r\n"
                          "anthropic-version: 2023-06-01\r\n"
                          "content-type: application/json\r\n"
                          "anthropic-beta: computer-use-2025-11-24\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          server.port(), text.size(), text));
  }
}

TEST_F(AnthropicTest, ReadsOddSuccessRepliesLeniently) {
  struct Case {
    std::string body;
    std::string stop_reason;
    std::size_t blocks;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"x"}],"usage":{"input_tokens":"12"}})", "", 1},
      {R"([1,2])", "", 0},
      {R"({"stop_reason":7})", "", 0},
      {R"({"stop_reason":"end_turn","usage":{"output_tokens":-1}})", "end_turn", 0},
  };
  for (const auto& c : cases) {
    auto response = read_success(200, c.body);
    ASSERT_TRUE(response.has_value()) << c.body << ": " << response.error();
    EXPECT_EQ(response->stop_reason, c.stop_reason);
    EXPECT_EQ(response->content.size(), c.blocks);
    EXPECT_EQ(response->usage, llm::Usage{});
  }
}

TEST_F(AnthropicTest, FailuresThatAreNotRetried) {
  struct Case {
    std::string reply;
    std::string text;
  };
  const Case cases[] = {
      {reply(200, "OK", ""), "Anthropic's reply wasn't readable (HTTP 200, 0 bytes that aren't JSON)."},
      {reply(201, "Created", "<html>"),
       "Anthropic's reply wasn't readable (HTTP 201, 6 bytes that aren't JSON)."},
      {reply(200, "OK", R"({"content":{"type":"text"}})"),
       "Anthropic's reply had unexpected content: expected array, found object"},
      {reply(400, "Bad Request", error_body("invalid_request_error", "max_tokens: required.")),
       "Anthropic rejected the request (HTTP 400): max_tokens: required."},
      {reply(401, "Unauthorized", error_body("authentication_error", "invalid x-api-key")),
       "Anthropic rejected the API key (HTTP 401): invalid x-api-key."},
      {reply(418, "I'm a teapot", "short and stout"), "Anthropic answered with an error (HTTP 418)."},
      {reply(404, "Not Found", R"({"error":{"message":5}})"),
       "Anthropic doesn't recognise the model or endpoint (HTTP 404)."},
  };
  for (const auto& c : cases) {
    Script script{{c.reply}};
    Server server(script.handler());
    auto cl = client(server.url());
    auto response = complete(cl, request_with({user("hi")}));
    ASSERT_FALSE(response.has_value()) << c.text;
    EXPECT_EQ(response.error(), AgentError::llm(c.text));
    EXPECT_EQ(script.requests.size(), 1u) << c.text;
  }
  auto bad_block = read_success(200, R"({"content":[{"type":"text"}]})");
  ASSERT_FALSE(bad_block.has_value());
  EXPECT_TRUE(bad_block.error().starts_with("Anthropic's reply had unexpected content: "))
      << bad_block.error();
}

TEST_F(AnthropicTest, RetriesWithTheServersWaitOrTheBackoff) {
  {
    Script script{{reply(429, "Too Many Requests", error_body("rate_limit_error", "slow"),
                         "Retry-After: 0.05\r\n"),
                   reply(200, "OK", kReply)}};
    Server server(script.handler());
    auto cl = client(server.url());
    auto response = complete(cl, request_with({user("hi")}));
    ASSERT_TRUE(response.has_value()) << response.error().display_text();
    EXPECT_EQ(script.requests.size(), 2u);
    EXPECT_EQ(script.requests[0], script.requests[1]);
    EXPECT_EQ(waits(), std::vector<Duration>{std::chrono::duration_cast<Duration>(50ms)});
  }
  waits_.clear();
  {
    Script script{{reply(503, "Service Unavailable", error_body("api_error", "busy"),
                         "Retry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n")}};
    Server server(script.handler());
    jitter_ = 0.5;
    auto cl = client(server.url());
    auto response = complete(cl, request_with({user("hi")}));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(),
              AgentError::llm("Anthropic had a server error (HTTP 503): busy. Gave up after 4 tries."));
    EXPECT_EQ(script.requests.size(), 4u);
    EXPECT_EQ(waits(), (std::vector<Duration>{750ms, 1500ms, 3s}));
  }
}

TEST_F(AnthropicTest, AServerWaitLongerThanTheCapEndsTheCall) {
  Script script{{reply(429, "Too Many Requests", error_body("rate_limit_error", ""),
                       "Retry-After: 120\r\n")}};
  Server server(script.handler());
  auto cl = client(server.url());
  auto response = complete(cl, request_with({user("hi")}));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(),
            AgentError::llm("Anthropic is rate-limiting this key (HTTP 429). Anthropic asked to wait "
                            "120 seconds, which is longer than a task should sit blocked; try "
                            "again later."));
  EXPECT_EQ(script.requests.size(), 1u);
  EXPECT_TRUE(waits().empty());
}

TEST_F(AnthropicTest, ConnectionFailuresAreRetriedThenGivenUp) {
  const ::testing::RefusedPort refused_port;
  const unsigned short port = refused_port.port();
  auto cl = client(fmt::format("http://127.0.0.1:{}/v1/messages", port));
  auto response = complete(cl, request_with({user("hi")}));
  ASSERT_FALSE(response.has_value());
  const std::string& text = response.error().text();
  EXPECT_TRUE(text.starts_with("Couldn't connect to Anthropic (cannot connect to 127.0.0.1:")) << text;
  EXPECT_TRUE(text.ends_with("). Check the internet connection. Gave up after 4 tries.")) << text;
  EXPECT_EQ(waits().size(), 3u);
}

TEST_F(AnthropicTest, ServersThatCannotBeVerifiedAreRefused) {
  ::testing::TestAuthority stranger("Unknown Authority");
  for (const auto& identity :
       {authority_->issue({"other.example"}, {}), stranger.issue({"localhost"}, {})}) {
    Script script{{reply(200, "OK", kReply)}};
    Server server(script.handler(), identity);
    auto cl = client(server.url("localhost"));
    auto response = complete(cl, request_with({user("hi")}));
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().text().starts_with(
        "Couldn't connect to Anthropic (the TLS handshake failed: "))
        << response.error().text();
    EXPECT_TRUE(script.requests.empty());
  }
}

TEST_F(AnthropicTest, LimitsAndBrokenRepliesGiveTheirTexts) {
  struct Case {
    const char* what;
    std::string bytes;
    bool stall;
    std::string text;
  };
  const Case cases[] = {
      {"no head", "", true,
       "Anthropic didn't answer within 2 seconds. Check the connection and try again."},
      {"stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"content\":", true,
       "Anthropic didn't answer within 2 seconds. Check the connection and try again."},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"content\":", false,
       "Anthropic's reply was cut off (the connection closed in the middle of the reply)."},
      {"closed", "", false,
       "The request to Anthropic failed (the server closed the connection without answering)."},
  };
  for (const auto& c : cases) {
    std::atomic<int> served = 0;  // counted on the server's thread
    Server server([&](Connection& connection) {
      ++served;
      (void)connection.read_request();
      connection.write(c.bytes);
      if (c.stall) {
        connection.wait_for_close();
      }
    });
    Settings settings;
    settings.timeout = 2s;
    auto cl = client(server.url(), settings, {10s, 2s});
    auto response = complete(cl, request_with({user("hi")}));
    ASSERT_FALSE(response.has_value()) << c.what;
    EXPECT_EQ(response.error(), AgentError::llm(c.text)) << c.what;
    EXPECT_EQ(served.load(), 1) << c.what;
  }
}

TEST_F(AnthropicTest, TheConnectLimitIsRetried) {
  Server server([](Connection&) {}, authority_->issue({"localhost"}, {}), /*handshake=*/false);
  auto cl = client(server.url("localhost"), {}, {500ms, 180s});
  auto response = complete(cl, request_with({user("hi")}));
  ASSERT_FALSE(response.has_value());
  // On a busy machine the limit may already pass while connecting; the handshake never ends.
  const std::string& text = response.error().text();
  EXPECT_TRUE(text.starts_with("Couldn't connect to Anthropic (")) << text;
  EXPECT_TRUE(text.ends_with(" took longer than 500 ms). Check the internet connection. Gave up "
                             "after 4 tries."))
      << text;
}

TEST_F(AnthropicTest, AKeyThatIsNotAHeaderValueIsNeverSent) {
  Script script{{reply(200, "OK", kReply)}};
  Server server(script.handler());
  Settings settings;
  settings.key = "sk-ant\r\nX-Injected: 1";
  auto cl = client(server.url(), settings);
  auto response = complete(cl, request_with({user("hi")}));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(),
            AgentError::llm(
                "The request to Anthropic failed (the API key is not a valid header value)."));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(AnthropicTest, CancellingARequestOrAWaitEndsTheCall) {
  // In a request: the server sees the close.
  {
    std::promise<void> requested;
    std::promise<bool> closed;
    Server server([&](Connection& connection) {
      (void)connection.read_request();
      requested.set_value();
      closed.set_value(connection.wait_for_close());
    });
    Settings settings;
    settings.key = "sk-ant-test";
    settings.endpoint = server.url();
    AnthropicClient cl(settings,
                       support::http::Client::create({10s, 180s}).value());
    const auto request = request_with({user("hi")});
    auto call = support::spawn(pool_.executor(), "call", cl.complete(request));
    requested.get_future().wait();
    call.abort();
    EXPECT_EQ(call.wait().error().code, support::TaskErrc::aborted);
    EXPECT_TRUE(closed.get_future().get());
  }
  // In a back-off wait of a minute.
  {
    std::promise<void> answered;
    Server server([&](Connection& connection) {
      (void)connection.read_request();
      connection.write(reply(529, "Overloaded", error_body("overloaded_error", "Overloaded")));
      answered.set_value();
      connection.wait_for_close();
    });
    Settings settings;
    settings.key = "sk-ant-test";
    settings.endpoint = server.url();
    settings.backoff_base = 120s;
    AnthropicClient cl(settings, support::http::Client::create({10s, 180s}).value(),
                       [] { return 0.5; });
    const auto request = request_with({user("hi")});
    auto call = support::spawn(pool_.executor(), "call", cl.complete(request));
    answered.get_future().wait();
    call.abort();
    EXPECT_EQ(call.wait().error().code, support::TaskErrc::aborted);
    EXPECT_EQ(server.connections(), 1);
  }
}

}  // namespace
}  // namespace agent_llm_anthropic
