#include "testing/agent/mock_model_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "testing/temp_folder.hpp"

namespace testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Transport = MockModelServer::Transport;

constexpr std::string_view kRequest =
    "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 13\r\nConnection: close\r\n\r\n{\"model\":\"m\"}";

// Sends kRequest and reads until the server closes, by an in-process client (so it also runs
// under Wine). A TLS client trusts only the server's test authority and checks its name.
std::string exchange(const MockModelServer& server, Transport transport) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  std::string reply;
  boost::system::error_code ec;
  if (transport == Transport::Plain) {
    asio::write(socket, asio::buffer(kRequest));
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
  }
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.add_certificate_authority(asio::buffer(server.ca_pem()));
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
  stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  stream.handshake(asio::ssl::stream_base::client);
  asio::write(stream, asio::buffer(kRequest));
  asio::read(stream, asio::dynamic_buffer(reply), ec);
  return reply;
}

class MockModelServerTest : public ::testing::TestWithParam<Transport> {};

TEST_P(MockModelServerTest, AnswersFromTheScriptAndRecords) {
  MockModelServer server(GetParam());
  EXPECT_EQ(server.ca_pem().empty(), GetParam() == Transport::Plain);
  MockReply limited = MockReply::json(R"({"type":"error"})", 429);
  limited.headers.emplace_back("retry-after", "7");
  server.push(limited);

  const std::string reply = exchange(server, GetParam());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << reply;
  EXPECT_NE(reply.find("retry-after: 7\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"type\":\"error\"}")) << reply;

  // The script is used up: the next request gets the server's own 500.
  EXPECT_NE(exchange(server, GetParam()).find("HTTP/1.1 500"), std::string::npos);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(requests[0].body, R"({"model":"m"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("CONTENT-LENGTH"), "13");
  EXPECT_EQ(requests[0].header("x-api-key"), std::nullopt);
}

TEST_P(MockModelServerTest, Faults) {
  MockModelServer server(GetParam());
  server.push(MockReply::close());
  server.push(MockReply::cut_body(R"({"content":[]})"));
  EXPECT_EQ(exchange(server, GetParam()), "");
  const std::string cut = exchange(server, GetParam());
  EXPECT_NE(cut.find("content-length: 14\r\n"), std::string::npos) << cut;
  EXPECT_TRUE(cut.ends_with("\r\n\r\n{\"conte")) << cut;
  EXPECT_TRUE(server.wait_for_requests(2));
}

INSTANTIATE_TEST_SUITE_P(Transports, MockModelServerTest,
                         ::testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& info) {
                           return info.param == Transport::Plain ? "Plain" : "Tls";
                         });

// Sends raw request bytes over plain HTTP and reads until the server closes.
std::string exchange_plain(const MockModelServer& server, std::string_view request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  asio::write(socket, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

std::string post(std::string_view target, std::string_view headers, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     target, headers, body.size(), body);
}

TEST(MockModelServerReplies, AChunkedReplyComesInSeveralChunks) {
  MockModelServer server;
  server.push(MockReply::chunked_json(R"({"id":"msg_1","content":[]})"));
  const std::string reply = exchange_plain(server, kRequest);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                "transfer-encoding: chunked\r\nconnection: close\r\n\r\n"))
      << reply;
  EXPECT_TRUE(reply.ends_with(
      "\r\n\r\n9\r\n{\"id\":\"ms\r\n9\r\ng_1\",\"con\r\n9\r\ntent\":[]}\r\n0\r\n\r\n"))
      << reply;
  EXPECT_EQ(reply.find("content-length"), std::string::npos) << reply;
}

// What the services refuse, each answered in that service's error shape; a request that passes
// gets the scripted reply, which a refusal leaves for the next.
TEST(MockModelServerChecks, RefusesWhatTheServicesRefuse) {
  constexpr std::string_view kAnthropic =
      "x-api-key: k1\r\nanthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n";
  constexpr std::string_view kOpenAi =
      "Authorization: Bearer k1\r\nContent-Type: application/json\r\n";
  const std::string marked = R"({"type":"text","text":"a","cache_control":{"type":"ephemeral"}})";
  const auto markers = [&](int n) {
    std::string blocks;
    for (int i = 0; i < n; ++i) {
      blocks += (i == 0 ? "" : ",") + marked;
    }
    return R"({"model":"m","system":[)" + marked + R"(],"messages":[{"role":"user","content":[)" +
           blocks + "]}]}";
  };
  const auto with_tools = [](std::size_t count, std::string_view parameters) {
    std::string tools;
    for (std::size_t i = 0; i < count; ++i) {
      tools += fmt::format(R"({}{{"type":"function","function":{{"name":"t{}","parameters":{}}}}})",
                           i == 0 ? "" : ",", i, parameters);
    }
    return R"({"messages":[{"role":"user","content":"hi"}],"tools":[)" + tools + "]}";
  };
  const std::string tags = R"({"type":"object","properties":{"tags":{"type":"array"}}})";
  const std::string nested =
      R"({"type":"object","properties":{"q":{"anyOf":[{"type":"string"},{"type":["array","null"]}]}}})";
  const std::string filled =
      R"({"type":"object","properties":{"tags":{"type":"array","items":{}},"d":{"type":"object","default":{"type":"array"}}}})";
  struct Case {
    const char* what;
    std::string request;
    const char* status_line;
    std::string body;  // the whole reply body
  };
  const std::vector<Case> cases = {
      {"no x-api-key",
       post("/v1/messages", "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n",
            "{}"),
       "HTTP/1.1 401 Unauthorized",
       R"({"error":{"message":"x-api-key header is required","type":"authentication_error"},"request_id":"req_011CMockModelServer","type":"error"})"},
      {"another x-api-key",
       post("/v1/messages", "x-api-key: k2\r\nanthropic-version: 2023-06-01\r\n", "{}"),
       "HTTP/1.1 401 Unauthorized",
       R"({"error":{"message":"invalid x-api-key","type":"authentication_error"},"request_id":"req_011CMockModelServer","type":"error"})"},
      {"no anthropic-version",
       post("/v1/messages", "x-api-key: k1\r\ncontent-type: application/json\r\n", "{}"),
       "HTTP/1.1 400 Bad Request",
       R"({"error":{"message":"anthropic-version: header is required","type":"invalid_request_error"},"request_id":"req_011CMockModelServer","type":"error"})"},
      {"Anthropic, not JSON", post("/v1/messages", kAnthropic, "{\"model\""),
       "HTTP/1.1 400 Bad Request",
       R"({"error":{"message":"The request body is not valid JSON: expected a JSON object.","type":"invalid_request_error"},"request_id":"req_011CMockModelServer","type":"error"})"},
      {"five cache markers", post("/v1/messages", kAnthropic, markers(4)),
       "HTTP/1.1 400 Bad Request",
       R"({"error":{"message":"A maximum of 4 blocks with cache_control may be provided. Found 5.","type":"invalid_request_error"},"request_id":"req_011CMockModelServer","type":"error"})"},
      {"four cache markers", post("/v1/messages", kAnthropic, markers(3)), "HTTP/1.1 200 OK",
       R"({"scripted":true})"},
      {"no bearer key", post("/v1/chat/completions", "Content-Type: application/json\r\n", "{}"),
       "HTTP/1.1 401 Unauthorized",
       R"({"error":{"code":null,"message":"You didn't provide an API key. You need to provide your API key in an Authorization header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY).","param":null,"type":"invalid_request_error"}})"},
      {"another bearer key",
       post("/v1/chat/completions",
            "Authorization: Bearer k2\r\nContent-Type: application/json\r\n", "{}"),
       "HTTP/1.1 401 Unauthorized",
       R"({"error":{"code":"invalid_api_key","message":"Incorrect API key provided.","param":null,"type":"invalid_request_error"}})"},
      {"OpenAI, form data",
       post("/v1/chat/completions",
            "Authorization: Bearer k1\r\nContent-Type: application/x-www-form-urlencoded\r\n",
            "{}"),
       "HTTP/1.1 400 Bad Request",
       R"({"error":{"code":null,"message":"We could not parse the JSON body of your request. The OpenAI API expects a JSON payload.","param":null,"type":"invalid_request_error"}})"},
      {"an image in a tool message",
       post(
           "/v1/chat/completions", kOpenAi,
           R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","tool_call_id":"call_0","content":[{"type":"text","text":"shot"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}}]}]})"),
       "HTTP/1.1 400 Bad Request",
       R"({"error":{"code":"invalid_value","message":"Invalid 'messages[1]'. Image URLs are only allowed for messages with role 'user', but this message with role 'tool' contains an image URL.","param":"messages[1]","type":"invalid_request_error"}})"},
      {"an image in a user message",
       post(
           "/v1/chat/completions", kOpenAi,
           R"({"messages":[{"role":"tool","tool_call_id":"call_0","content":"shot"},{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}}]}]})"),
       "HTTP/1.1 200 OK", R"({"scripted":true})"},
      {"129 tools", post("/v1/chat/completions", kOpenAi, with_tools(129, R"({"type":"object"})")),
       "HTTP/1.1 400 Bad Request",
       R"({"error":{"code":"array_above_max_length","message":"Invalid 'tools': array too long. Expected an array with maximum length 128, but got an array with length 129 instead.","param":"tools","type":"invalid_request_error"}})"},
      {"128 tools", post("/v1/chat/completions", kOpenAi, with_tools(128, filled)),
       "HTTP/1.1 200 OK", R"({"scripted":true})"},
      {"an array without items", post("/v1/chat/completions", kOpenAi, with_tools(2, tags)),
       "HTTP/1.1 400 Bad Request",
       R"({"error":{"code":"invalid_function_parameters","message":"Invalid schema for function 't0': In context=('properties', 'tags'), array schema missing items.","param":"tools[0].function.parameters","type":"invalid_request_error"}})"},
      {"an array without items in a union",
       post("/v1/chat/completions", kOpenAi, with_tools(1, nested)), "HTTP/1.1 400 Bad Request",
       R"({"error":{"code":"invalid_function_parameters","message":"Invalid schema for function 't0': In context=('properties', 'q', 'anyOf', 1), array schema missing items.","param":"tools[0].function.parameters","type":"invalid_request_error"}})"},
  };
  MockModelServer server;
  server.check_requests("k1");
  server.respond_with([](const RecordedRequest&) { return MockReply::json(R"({"scripted":true})"); });
  for (const Case& c : cases) {
    const std::string reply = exchange_plain(server, c.request);
    EXPECT_TRUE(reply.starts_with(std::string(c.status_line) + "\r\n")) << c.what << "\n" << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << c.what << "\n" << reply;
  }
  EXPECT_EQ(server.requests().size(), cases.size());
}

// Debian's curl as an independent client.
#ifdef _WIN32
TEST(MockModelServerCurl, SkippedUnderWine) {
  GTEST_SKIP() << "curl is a Linux program; the native run checks the server against it";
}
#else

struct CurlResult {
  int status = -1;
  std::string output;
};

class MockModelServerCurl : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (std::system("command -v curl >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "curl is not installed (scripts/install-deps.sh installs it)";
    }
  }

  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs curl with `arguments` against `server` and returns its exit status and output.
  // Trusts the server's test authority; curl's --next forgets it, so it is given again there.
  std::string ca_option(const MockModelServer& server) {
    if (server.ca_pem().empty()) {
      return "";
    }
    return "--cacert '" + write("ca.pem", server.ca_pem()).string() + "' ";
  }

  CurlResult curl(const MockModelServer& server, const std::string& arguments) {
    const std::string command =
        "curl -sS --no-progress-meter " + ca_option(server) + arguments + " 2>&1";
    CurlResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "popen failed";
      return result;
    }
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
      result.output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  const ::testing::TempFolder dir_{"kelto-mock-model-server-"};
};

TEST_P(MockModelServerCurl, ScriptedRepliesAndExactRequests) {
  MockModelServer server(GetParam());
  MockReply chat = MockReply::json(R"({"choices":[]})");
  chat.headers.emplace_back("x-request-id", "req_1");
  server.push(MockReply::json(R"({"id":"msg_1"})"));
  server.push(chat);

  const std::string body = "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"h\\u00e9\"}]}";
  const auto body_file = write("body.json", body);
  // Two requests on one connection, the second to the other model path.
  const auto result = curl(
      server, "-i -H 'content-type: application/json' -H 'x-api-key: test-key' "
              "-H 'anthropic-version: 2023-06-01' --data-binary @" + body_file.string() + " " +
                  server.base_url() + "/v1/messages --next " + ca_option(server) +
                  "-i -H 'authorization: Bearer k' --data-binary '{}' " + server.base_url() + "/v1/chat/completions");
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(result.output.find("{\"id\":\"msg_1\"}"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("x-request-id: req_1"), std::string::npos) << result.output;
  EXPECT_TRUE(result.output.ends_with(R"({"choices":[]})")) << result.output;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/v1/messages");
  EXPECT_EQ(first.body, body);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::vector<std::pair<std::string, std::string>> expected_headers = {
      {"Host", host},
      {"Accept", "*/*"},
      {"content-type", "application/json"},
      {"x-api-key", "test-key"},
      {"anthropic-version", "2023-06-01"},
      {"Content-Length", std::to_string(body.size())},
  };
  auto headers = first.headers;
  std::erase_if(headers, [](const auto& h) { return h.first == "User-Agent"; });
  EXPECT_EQ(headers, expected_headers);
  EXPECT_TRUE(first.header("user-agent")->starts_with("curl/"));

  const auto& second = requests[1];
  EXPECT_EQ(second.target, "/v1/chat/completions");
  EXPECT_EQ(second.body, "{}");
  EXPECT_EQ(second.header("authorization"), "Bearer k");
  EXPECT_EQ(second.header("content-type"), "application/x-www-form-urlencoded");
}

TEST_P(MockModelServerCurl, Faults) {
  MockModelServer server(GetParam());
  server.push(MockReply::cut_body(R"({"content":[]})"));
  server.push(MockReply::close());
  const auto cut = curl(server, "--data-binary '{}' " + server.base_url() + "/v1/messages");
  // 18: transfer closed with outstanding read data remaining; 56: TLS variant of the same.
  EXPECT_TRUE(cut.status == 18 || cut.status == 56) << cut.status << " " << cut.output;
  EXPECT_NE(cut.output.find(R"({"conte)"), std::string::npos) << cut.output;

  const auto closed = curl(server, "--data-binary '{}' " + server.base_url() + "/v1/messages");
  EXPECT_TRUE(closed.status == 52 || closed.status == 56) << closed.status << " " << closed.output;

  const auto missing = curl(server, "-i " + server.base_url() + "/v1/models");
  EXPECT_EQ(missing.status, 0);
  EXPECT_TRUE(missing.output.starts_with("HTTP/1.1 404 Not Found")) << missing.output;
  EXPECT_EQ(server.requests().back().method, "GET");
}

TEST_P(MockModelServerCurl, AStallHoldsTheReplyUntilReleased) {
  MockModelServer server(GetParam());
  server.push(MockReply::stall());
  CurlResult stalled;
  std::thread client([&] {
    stalled = curl(server, "--data-binary '{}' " + server.base_url() + "/v1/messages");
  });
  ASSERT_TRUE(server.wait_for_requests(1));
  server.release_stalls();
  client.join();
  EXPECT_TRUE(stalled.status == 52 || stalled.status == 56) << stalled.status << stalled.output;
}

TEST_P(MockModelServerCurl, TheServerCertificateIsCheckedByName) {
  if (GetParam() == Transport::Plain) {
    GTEST_SKIP() << "plain HTTP has no certificate";
  }
  MockModelServer server(GetParam());
  server.push(MockReply::json("{}"));
  server.push(MockReply::json("{}"));
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/v1/messages";
  const auto by_name = curl(server, "--resolve localhost:" + std::to_string(server.port()) +
                                        ":127.0.0.1 --data-binary '{}' " + url);
  EXPECT_EQ(by_name.status, 0) << by_name.output;
  // Without the test authority curl refuses the certificate (60: peer certificate cannot be
  // authenticated with known CA certificates).
  MockModelServer other(GetParam());
  const std::string command = "curl -sS --no-progress-meter --data-binary '{}' " + other.base_url() +
                              "/v1/messages >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 60);
}

INSTANTIATE_TEST_SUITE_P(Transports, MockModelServerCurl,
                         ::testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& info) {
                           return info.param == Transport::Plain ? "Plain" : "Tls";
                         });
#endif

}  // namespace
}  // namespace testing
