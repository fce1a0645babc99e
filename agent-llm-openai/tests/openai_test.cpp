/*
 * Checks the provider table, the mappings in both directions, the choice of key and model, and the
 * client's traffic. The mapping tests call the functions directly and compare whole JSON values.
 * The client tests instead run a scripted local server that plays back fixed bytes, so both the
 * request as sent and the text of each failure can be compared exactly. In those, a LocalPreset
 * points the client at the server and a Runtime runs the call to its end.
 */
#include "agent_llm_openai/openai.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>

#include "support/json.hpp"
#include "testing/runtime.hpp"
#include "testing/tls/refused_port.hpp"
#include "testing/tls/scripted_http_server.hpp"
#include "testing/tls/test_authority.hpp"

namespace agent_llm_openai {
namespace {

namespace asio = boost::asio;
namespace llm = agent_core::llm;
using namespace std::chrono_literals;
using nlohmann::json;
using Server = ::testing::ScriptedHttpServer;
using Connection = Server::Connection;

// Its data is short enough to be recognised in the expected data URL; nothing decodes it as a
// picture.
llm::ContentBlock image_block() {
  return llm::ContentBlock(
      llm::block::Image{llm::ImageSource{"image/png", llm::SharedText("iVBO")}});
}

// Compares the ids as a list, so a changed order fails as well as a missing row. The /v1 ending
// matters because the client appends /chat/completions directly to the address.
TEST(Presets, FiveInOrderFoundWithoutRegardToAsciiCase) {
  std::vector<std::string_view> ids;
  for (const auto& preset : presets()) {
    ids.push_back(preset.id);
    EXPECT_TRUE(preset.base_url.ends_with("/v1")) << preset.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{"grok", "openai", "ollama", "lm-studio",
                                                 "llama.cpp"}));
  // Dereferenced without a check: a failed lookup here would be undefined behaviour, not a neat
  // test failure.
  EXPECT_EQ(provider("GROK")->id, "grok");
  EXPECT_EQ(provider("Ollama")->base_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(provider("LM-Studio")->default_model, "local-model");
}

// Repeats the table by hand, so a change to a preset has to be made here too.
TEST(Presets, TheTableAsSpecifiedForEachProvider) {
  struct Row {
    // For the cloud providers only the scheme is compared, for the local ones the port as well.
    std::string_view id, scheme_and_port, model, env;
    bool needs_key;
  };
  const Row rows[] = {
      {"grok", "https://", "grok-4.5", "XAI_API_KEY", true},
      {"openai", "https://", "gpt-4o", "OPENAI_API_KEY", true},
      {"ollama", "http://127.0.0.1:11434", "llama3.2-vision", "", false},
      {"lm-studio", "http://127.0.0.1:1234", "local-model", "", false},
      {"llama.cpp", "http://127.0.0.1:8080", "local-model", "", false},
  };
  for (const auto& row : rows) {
    auto preset = provider(row.id);
    ASSERT_TRUE(preset.has_value()) << row.id;
    EXPECT_TRUE(preset->base_url.starts_with(row.scheme_and_port)) << row.id;
    EXPECT_EQ(preset->default_model, row.model);
    EXPECT_EQ(preset->key_env, row.env);
    EXPECT_EQ(preset->needs_key, row.needs_key);
  }
  // Near misses: ids are not trimmed, unknown names find nothing, and an empty id matches no row.
  EXPECT_FALSE(provider("grok ").has_value());
  EXPECT_FALSE(provider("claude").has_value());
  EXPECT_FALSE(provider("").has_value());
}

// Sends one conversation with every special case through the mapping and compares the entire
// result, so an extra message fails too.
TEST(Mappings, ConversationToMessages) {
  // The first turn ends in empty text, the second has text beside two calls, and the third mixes
  // two results with trailing text. The second result holds only an image.
  const std::vector<llm::Message> conversation{
      llm::Message::user({llm::ContentBlock::text("open the mail"), image_block(),
                          llm::ContentBlock::text("")}),
      llm::Message::assistant(
          {llm::ContentBlock::text("on it"),
           llm::ContentBlock::tool_use("c1", "computer", json{{"action", "screenshot"}}),
           llm::ContentBlock::tool_use("c2", "remember", json{{"fact", "x"}})}),
      llm::Message::user(
          {llm::ContentBlock::tool_result("c1", {llm::ContentBlock::text("shot"), image_block()},
                                          false),
           llm::ContentBlock::tool_result("c2", {image_block()}, true),
           llm::ContentBlock::text("trailing")}),
      llm::Message::assistant({llm::ContentBlock::text("done")}),
  };
  // Both the user's own picture and those from tool results take this form.
  const json image_part = json{{"type", "image_url"},
                               {"image_url", json{{"url", "data:image/png;base64,iVBO"}}}};
  // Four turns give seven messages. The empty text is gone, and so are "on it" and "trailing",
  // which stood beside calls and results. Result c2 has no text and gets an empty string, and the
  // images of c1 and c2 share one user message after both tool messages.
  const json expected = json::array({
      json{{"role", "system"}, {"content", ""}},
      json{{"role", "user"},
           {"content", json::array({json{{"type", "text"}, {"text", "open the mail"}}, image_part})}},
      json{{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls",
            json::array({json{{"id", "c1"},
                              {"type", "function"},
                              {"function", json{{"name", "computer"},
                                                {"arguments", R"({"action":"screenshot"})"}}}},
                         json{{"id", "c2"},
                              {"type", "function"},
                              {"function", json{{"name", "remember"},
                                                {"arguments", R"({"fact":"x"})"}}}}})}},
      json{{"role", "tool"},
           {"tool_call_id", "c1"},
           {"content", json::array({json{{"type", "text"}, {"text", "shot"}}})}},
      json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", ""}},
      json{{"role", "user"}, {"content", json::array({image_part, image_part})}},
      json{{"role", "assistant"}, {"content", json::array({json{{"type", "text"}, {"text", "done"}}})}},
  });
  EXPECT_EQ(to_openai_messages("", conversation), expected);
}

// Checks the three places text can stand: a user turn, an assistant turn and a tool result.
TEST(Mappings, TextOfOnlyWhiteSpaceIsLeftOutLikeEmptyText) {
  // The last value holds Unicode spaces (no-break, em and ideographic), so a check for ASCII white
  // space alone would let it through.
  for (const std::string blank : {"\n\n", " ", "\t\r\n \v\f", "\u00a0\u2003\u3000"}) {
    // Written as JSON so that the invisible characters show up as escapes in a failure message.
    SCOPED_TRACE(json(blank).dump());
    const std::vector<llm::Message> conversation{
        llm::Message::user({llm::ContentBlock::text("go"), llm::ContentBlock::text(blank)}),
        llm::Message::assistant({llm::ContentBlock::text(blank)}),
        llm::Message::user({llm::ContentBlock::tool_result(
            "c1", {llm::ContentBlock::text(blank), llm::ContentBlock::text(" kept ")}, false)}),
    };
    const json messages = to_openai_messages("", conversation);
    // The system message plus three turns: dropping text does not drop the message that held it.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1]["content"], json::array({json{{"type", "text"}, {"text", "go"}}}));
    // Nothing was left of this turn, and its content is an empty array. Only tool messages turn
    // that into an empty string.
    EXPECT_EQ(messages[2]["content"], json::array());
    // The blank text is dropped, while the other keeps its outer spaces.
    EXPECT_EQ(messages[3]["content"], json::array({json{{"type", "text"}, {"text", " kept "}}}));
  }
}

// Covers a complete definition, one with no member the mapping reads, and one whose members have
// the wrong types.
TEST(Mappings, ToolDefinitions) {
  const json tools = to_openai_tools(
      {json{{"name", "remember"}, {"description", "keeps a fact"}, {"input_schema", json{{"type", "object"}}}},
       json{{"type", "computer_20251124"}, {"display_width_px", 1280}},
       json{{"name", 5}, {"description", nullptr}, {"input_schema", nullptr}}});
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0], (json{{"type", "function"},
                            {"function", json{{"name", "remember"},
                                              {"description", "keeps a fact"},
                                              {"parameters", json{{"type", "object"}}}}}}));
  const json& computer = tools[1]["function"];
  // The definition had a type but no name, and the type is not used in its place.
  EXPECT_EQ(computer["name"], "tool");
  EXPECT_EQ(computer["description"], "");
  EXPECT_EQ(computer["parameters"]["required"], json::array({"action"}));
  // Counts the properties of the default schema, so adding one there means changing this number.
  EXPECT_EQ(computer["parameters"]["properties"].size(), 7u);
  EXPECT_EQ(computer["parameters"]["properties"]["coordinate"],
            (json{{"type", "array"}, {"items", json{{"type", "integer"}}}}));
  EXPECT_EQ(computer["parameters"]["properties"]["duration"], (json{{"type", "number"}}));
  // The name was the number 5, which is not a string, so the default stays.
  EXPECT_EQ(tools[2]["function"]["name"], "tool");
  // Unlike the name, the schema is not checked for its type, so null reaches the output.
  EXPECT_EQ(tools[2]["function"]["parameters"], nullptr);
}

// Runs reply bodies through read_answer without a server. Each case compares content, stop reason
// and usage together, so a wrong default shows in whichever field it lands.
TEST(Mappings, AnswersToResponses) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<llm::ContentBlock> content;
    std::string stop_reason;
    // Left as {} where the reply has no usable counts, which means all zeros.
    llm::Usage usage;
  };
  // Some cases turn on a small difference. Both calls without ids get "call_0", and the arguments
  // "not json" become an empty object. An id that is present but empty stays empty. The counts -3
  // and 1.5 both read as 0. An empty call list does not give "tool_use", and a finish_reason of
  // "length" gives "max_tokens" even where a call is present.
  const Case cases[] = {
      {"text", R"({"choices":[{"message":{"role":"assistant","content":"hi"}}],"usage":{"prompt_tokens":9,"completion_tokens":2}})",
       {llm::ContentBlock::text("hi")}, "end_turn", {9, 2, 0, 0}},
      {"calls without ids",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"function":{"name":"computer","arguments":"{\"action\":\"screenshot\"}"}},{"function":{"name":"x","arguments":"not json"}}]}}]})",
       {llm::ContentBlock::tool_use("call_0", "computer", json{{"action", "screenshot"}}),
        llm::ContentBlock::tool_use("call_0", "x", json::object())},
       "tool_use", {}},
      {"text then call", R"({"choices":[{"message":{"content":"a","tool_calls":[{"id":"","function":{"arguments":"[1]"}}]}}]})",
       {llm::ContentBlock::text("a"), llm::ContentBlock::tool_use("", "", json::array({1}))}, "tool_use", {}},
      {"empty calls", R"({"choices":[{"message":{"content":"","tool_calls":[]}}],"usage":{"prompt_tokens":-3,"completion_tokens":1.5}})",
       {}, "end_turn", {}},
      {"no message", R"({"choices":[{}]})", {}, "end_turn", {}},
      {"content parts are ignored", R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})", {}, "end_turn", {}},
      {"cut off at the token limit", R"({"choices":[{"finish_reason":"length","message":{"content":"It is 28 de"}}]})",
       {llm::ContentBlock::text("It is 28 de")}, "max_tokens", {}},
      {"cut off inside a call",
       R"({"choices":[{"finish_reason":"length","message":{"tool_calls":[{"id":"c1","function":{"name":"computer","arguments":"{\"act"}}]}}]})",
       {llm::ContentBlock::tool_use("c1", "computer", json::object())}, "max_tokens", {}},
      {"other finish reasons", R"({"choices":[{"finish_reason":"stop","message":{"content":"hi"}}]})",
       {llm::ContentBlock::text("hi")}, "end_turn", {}},
  };
  for (const auto& c : cases) {
    // The bodies must be valid JSON, since value() throws on one that does not parse.
    auto response = read_answer(support::parse_strict(c.body).value());
    ASSERT_TRUE(response.has_value()) << c.what;
    EXPECT_EQ(response->content, c.content) << c.what;
    EXPECT_EQ(response->stop_reason, c.stop_reason) << c.what;
    EXPECT_EQ(response->usage, c.usage) << c.what;
  }
  // An empty list, an object in place of the list, a missing member and a body that is not an
  // object all end in the same error.
  for (const char* body : {R"({"choices":[]})", R"({"choices":{}})", R"({})", R"([1])"}) {
    auto response = read_answer(support::parse_strict(body).value());
    ASSERT_FALSE(response.has_value()) << body;
    EXPECT_EQ(response.error(), "local model returned no choices");
  }
}

// ---------------------------------------------------------------------------------------------
// Construction and the client

std::optional<std::string> no_environment(std::string_view) {
  // Keeps the tests independent of keys set on the machine that runs them.
  return std::nullopt;
}

// For servers without TLS. from_provider takes the client by value, so each call gets a new one.
support::http::Client plain_http() {
  return support::http::Client::create({10s, kRequestLimit}).value();
}

// Goes through the sources of the key in turn: none, an empty one, the environment, and a provider
// that needs none.
TEST(FromProvider, FindsTheKeyAndTheModel) {
  const auto grok = *provider("grok");
  auto missing = OpenAiCompatClient::from_provider(grok, std::nullopt, std::nullopt,
                                                   no_environment, plain_http());
  // The message names both the provider and the variable to set, which come from the preset.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display_text(),
            "llm error: grok needs an API key — set XAI_API_KEY or pass one explicitly");
  // An empty key counts as missing, so grok is refused just as above.
  auto empty = OpenAiCompatClient::from_provider(grok, std::nullopt, "", no_environment,
                                                 plain_http());
  ASSERT_FALSE(empty.has_value());

  const std::map<std::string, std::string> environment{{"XAI_API_KEY", "xai-123"}};
  // Captures the map by reference, so the map must outlive the lookup.
  const Environment lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = environment.find(std::string(name));
    return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // The given model replaces the preset's grok-4.5, while the key comes from the map.
  auto from_env = OpenAiCompatClient::from_provider(grok, "grok-5", std::nullopt, lookup, plain_http());
  ASSERT_TRUE(from_env.has_value());
  EXPECT_TRUE((*from_env)->has_key());
  EXPECT_EQ((*from_env)->model(), "grok-5");

  // The same empty key is fine here, because this preset needs none: the client is built without a
  // key and falls back to the default model.
  auto ollama = OpenAiCompatClient::from_provider(*provider("ollama"), std::nullopt, "",
                                                  no_environment, plain_http());
  ASSERT_TRUE(ollama.has_value());
  EXPECT_FALSE((*ollama)->has_key());
  EXPECT_EQ((*ollama)->model(), "llama3.2-vision");
  EXPECT_EQ((*ollama)->base_url(), "http://127.0.0.1:11434/v1");
}

// A preset pointing at the local server.
struct LocalPreset {
  explicit LocalPreset(std::string url) : base_url(std::move(url)) {
    // The preset refers to this object's own string instead of copying it. A copied LocalPreset
    // would still point at the original's text, so the tests build it in place and keep it.
    preset = ProviderPreset{"ollama", base_url, "local-model", "", false};
  }
  std::string base_url;
  ProviderPreset preset;
};

// The length is taken from the body, so the client knows where the reply ends without the
// connection closing. The reason is free text, which lets a test send one that does not fit the
// status.
std::string reply(int status, std::string_view reason, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     status, reason, body.size(), body);
}

// Sets model, beta and prompt_cache although the body should not carry them; a test that compares
// the exact bytes would notice if one slipped in.
LlmRequest simple_request(std::vector<json> tools = {}) {
  LlmRequest request;
  request.model = "ignored";
  request.system = "sys";
  request.messages = {llm::Message::user({llm::ContentBlock::text("hi")})};
  request.max_tokens = 100;
  request.tools = std::move(tools);
  request.beta = "ignored";
  request.prompt_cache = true;
  return request;
}

// Compares the request byte for byte, so the order of the headers and of the JSON keys is part of
// what is checked. Runs first plain, then over TLS, with the same expected bytes.
TEST(OpenAiCompatClientTest, PostsTheTranslatedRequestWithTheBearerKey) {
  ::testing::TestAuthority authority;
  for (const bool tls : {false, true}) {
    std::string request_bytes;
    std::optional<::testing::ServerIdentity> identity;
    // Left empty for the plain round, which makes the server speak HTTP without TLS.
    if (tls) {
      identity = authority.issue({"localhost"}, {});
    }
    Server server(
        [&](Connection& connection) {
          // Stored before the reply is written, so it is filled by the time the call returns.
          request_bytes = connection.read_request();
          connection.write(reply(200, "OK", R"({"choices":[{"message":{"content":"hello"}}]})"));
          // Leaves closing to the client, so the reply cannot be cut short from this side.
          connection.wait_for_close();
        },
        identity);
    LocalPreset local(server.url("localhost", "/v1"));
    // The trusted authority is set up in both rounds; it only matters once the address is https.
    auto config = support::tls::client_config_trusting(authority.certificate_pem()).value();
    auto client = OpenAiCompatClient::from_provider(
        local.preset, "m", "sk-local", no_environment,
        support::http::Client::with_tls({10s, kRequestLimit}, config));
    ASSERT_TRUE(client.has_value());
    ::testing::Runtime pool{1};
    const auto request = simple_request();
    auto response = pool.run((*client)->complete(request));
    ASSERT_TRUE(response.has_value()) << response.error().display_text();
    EXPECT_EQ(response->content, std::vector<llm::ContentBlock>{llm::ContentBlock::text("hello")});
    // Keys are sorted, so max_tokens comes before messages and model. The model is the client's
    // "m", not the request's "ignored", and there is no tools member because the list was empty.
    const std::string body =
        R"({"max_tokens":100,"messages":[{"content":"sys","role":"system"},{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m"})";
    // The path joins the preset's /v1 with /chat/completions. The port changes per run, so it is
    // filled in from the server.
    EXPECT_EQ(request_bytes, fmt::format("POST /v1/chat/completions HTTP/1.1\r\n"
                                         "Host: localhost:{}\r\n"
                                         "Content-Type: application/json\r\n"
                                         "Authorization: Bearer sk-local\r\n"
                                         "Content-Length: {}\r\n\r\n{}",
                                         server.port(), body.size(), body));
  }
}

// Each case plays back one raw reply and checks the whole error text.
TEST(OpenAiCompatClientTest, FailureTexts) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  // The 404 is sent with the reason "Nope" but reported as "Not Found", as the reason comes from
  // the number. The 500 without an error member ends in a colon and a space. "oops" gives the
  // parser's message because parsing comes before the status check. The cut reply promises 40
  // bytes and sends 6.
  const Case cases[] = {
      {"401 with an error object",
       reply(401, "Unauthorized",
             R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})"),
       R"(401 Unauthorized: {"code":"invalid_api_key","message":"Incorrect API key provided","param":null,"type":"invalid_request_error"})"},
      {"404 with a string error", reply(404, "Nope", R"({"error":"model not found"})"),
       R"(404 Not Found: "model not found")"},
      {"500 without an error member", reply(500, "Internal Server Error", R"({"detail":1})"),
       "500 Internal Server Error: "},
      {"500 that is not JSON", reply(500, "Internal Server Error", "oops"),
       "line 1, column 1: syntax error while parsing value - invalid literal"},
      {"no choices", reply(200, "OK", R"({"choices":[]})"), "local model returned no choices"},
      {"cut", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"choi",
       "the connection closed in the middle of the reply"},
  };
  for (const auto& c : cases) {
    // Returning after the write ends the script, which is what cuts the last case off in the
    // middle of its body.
    Server server([&](Connection& connection) {
      (void)connection.read_request();
      connection.write(c.bytes);
    });
    LocalPreset local(server.url("127.0.0.1", "/v1"));
    auto client = OpenAiCompatClient::from_provider(local.preset, std::nullopt, std::nullopt,
                                                    no_environment, plain_http());
    ::testing::Runtime pool{1};
    const auto request = simple_request();
    auto response = pool.run((*client)->complete(request));
    ASSERT_FALSE(response.has_value()) << c.what;
    EXPECT_EQ(response.error().text(), c.text) << c.what;
  }
}

// Both failures happen before any request is sent, and both texts start with the address the
// client was meant to reach.
TEST(OpenAiCompatClientTest, UnsendableRequestsNameTheServer) {
  // Held for the whole test so that connections to its port keep being refused.
  const ::testing::RefusedPort refused_port;
  const unsigned short port = refused_port.port();
  LocalPreset refused(fmt::format("http://127.0.0.1:{}/v1", port));
  ::testing::Runtime pool{1};
  const auto request = simple_request();
  // The line break makes the key unusable as a header value. The client is still built, because
  // the key is checked in complete.
  auto client = OpenAiCompatClient::from_provider(refused.preset, std::nullopt, "bad\nkey",
                                                  no_environment, plain_http());
  auto bad_key = pool.run((*client)->complete(request));
  ASSERT_FALSE(bad_key.has_value());
  // The port refuses connections, so getting this text and not a connection error shows that the
  // key is checked first.
  EXPECT_EQ(bad_key.error().text(), fmt::format("local model at {}: the API key is not a valid "
                                                "header value", refused.base_url));
  // Without a key the header check is skipped and the call gets as far as connecting.
  client = OpenAiCompatClient::from_provider(refused.preset, std::nullopt, std::nullopt,
                                             no_environment, plain_http());
  auto response = pool.run((*client)->complete(request));
  ASSERT_FALSE(response.has_value());
  // Only the start is compared, since the rest is the system's own wording and differs between
  // platforms.
  EXPECT_TRUE(response.error().text().starts_with(
      fmt::format("local model at {}: cannot connect to 127.0.0.1:{}: ", refused.base_url, port)))
      << response.error().text();
}

}  // namespace
}  // namespace agent_llm_openai
