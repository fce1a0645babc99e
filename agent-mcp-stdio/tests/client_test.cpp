#include "agent_mcp_stdio/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "testing/built_path.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_folder.hpp"

#ifndef _WIN32
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace agent_mcp_stdio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kInitialize =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"sarvin-mac-agent","version":"0.1.0"},"protocolVersion":"2024-11-05"}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"
    "\n";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FakeServer : public ::testing::Test {
 protected:
  // A server entry that starts the fake server in `mode`, recording to the case's own file.
  ServerSpec server_entry(const std::string& mode, const std::string& record_name = "received") {
    return ServerSpec{"fake",
                      testing::built_path(KELTO_FAKE_MCP_SERVER).string(),
                      {mode, (folder_ / record_name).string()},
                      std::string(discover::kSourceLabel)};
  }
  std::string received(const std::string& record_name = "received") {
    return read_text(folder_ / record_name);
  }

  std::shared_ptr<McpStdioClient> start(const ServerSpec& server, Limits limits = {}) {
    auto client = runtime_.run(McpStdioClient::spawn(server, limits));
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().display_text());
    return client ? *client : nullptr;
  }

  // The text of one call, or the error's display text.
  std::string call(McpStdioClient& client, const json& arguments = json::object()) {
    auto result = runtime_.run(client.call_tool("echo", arguments));
    return result ? *result : result.error().display_text();
  }

  const testing::TempFolder folder_{"kelto-mcp-client-"};
  testing::Runtime runtime_;
};

std::string call_line(int id, const json& arguments) {
  return support::to_compact(json{{"id", id},
                                  {"jsonrpc", "2.0"},
                                  {"method", "tools/call"},
                                  {"params", {{"arguments", arguments}, {"name", "echo"}}}}) +
         "\n";
}

// Each misbehaviour of the fake server against what the client makes of it and the exact bytes
// the server received: the handshake (ids 1 and none), then the operation as request 2.
TEST_F(FakeServer, EachMisbehaviourAndTheBytesReceived) {
  const std::string list_line = R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"
                                "\n";
  const json unicode = {{"text", "gr\xc3\xbc\xc3\x9f dich \xe2\x80\x94 \xf0\x9f\x91\x8b"}};
  struct Case {
    std::string mode;
    bool list;  // tools/list, else tools/call with `arguments`
    json arguments;
    std::string expected;  // the text, the tools as JSON, or the error's display text
  };
  const std::vector<Case> cases = {
      {"plain",
       true,
       {},
       R"([{"description":"Says it back","input_schema":{"properties":{"text":{"type":"string"}},"type":"object"},"name":"echo"}])"},
      {"plain", false, unicode, unicode["text"].get<std::string>() + "\n"},
      {"banner", false, json::object(), "ok\n"},
      {"banner",
       true,
       {},
       R"([{"description":"Says it back","input_schema":{"properties":{"text":{"type":"string"}},"type":"object"},"name":"echo"}])"},
      {"foreign-ids", false, json::object(), "ok\n"},
      {"no-result", false, json::object(), "null"},
      {"error-null", false, json::object(), "tool error: mcp error: null"},
      {"error-object", false, json::object(),
       R"(tool error: mcp error: {"code":-32602,"message":"bad"})"},
      {"crlf", false, json::object(), "crlf\n"},
      {"exit", false, json::object(), "tool error: mcp server closed the connection"},
      {"list-empty", true, {}, "[]"},
      {"list-string", true, {}, "[]"},
      {"list-mixed",
       true,
       {},
       R"([{"description":"","input_schema":{"type":"object"},"name":"read"},)"
       R"({"description":"","input_schema":null,"name":"nil"},)"
       R"({"description":"again","input_schema":{"required":["p"],"type":"object"},"name":"read"}])"},
      {"content-mixed", false, json::object(), "a\nb\n"},
      {"content-blank", false, json::object(), "\n"},
      {"content-none", false, json::object(), R"({"content":[]})"},
      {"not-utf8", false, json::object(), "tool error: stream did not contain valid UTF-8"},
      {"endless", false, json::object(), "tool error: mcp server sent a line longer than 16 MiB"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.list ? " list" : " call"));
    const std::string record = "received-" + std::to_string(n++);
    auto client = start(server_entry(c.mode, record));
    ASSERT_NE(client, nullptr);
    std::string got;
    if (c.list) {
      auto tools = runtime_.run(client->list_tools());
      if (tools) {
        json array = json::array();
        for (const auto& tool : *tools) {
          array.push_back({{"description", tool.description},
                           {"input_schema", tool.input_schema},
                           {"name", tool.name}});
        }
        got = support::to_compact(array);
      } else {
        got = tools.error().display_text();
      }
    } else {
      got = call(*client, c.arguments);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(received(record),
              std::string(kInitialize) + (c.list ? list_line : call_line(2, c.arguments)));
  }
}

TEST_F(FakeServer, AFailedCallLeavesTheClientUsable) {
  for (const std::string mode : {"not-utf8", "endless"}) {
    SCOPED_TRACE(mode);
    auto client = start(server_entry(mode, mode));
    ASSERT_NE(client, nullptr);
    EXPECT_NE(call(*client), "ok\n");
    EXPECT_EQ(call(*client, {{"text", "next"}}), "next\n");
  }
  // Once the server's output has ended, every call says so.
  auto gone = start(server_entry("exit", "exit"));
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(call(*gone), "tool error: mcp server closed the connection");
  EXPECT_EQ(call(*gone), "tool error: mcp server closed the connection");
}

TEST_F(FakeServer, ACallOutOfTimeIsDroppedAndItsLateReplyIgnored) {
  // The first call ends at the limit whatever it is; the second is answered within it, so that
  // it is far beyond what an answer takes on a loaded machine.
  Limits limits;
  limits.call = 3s;
  auto client = start(server_entry("slow"), limits);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(call(*client, {{"text", "first"}}),
            "tool error: mcp server did not answer within 3 seconds");
  // The server now answers request 2 ("late") before request 3.
  EXPECT_EQ(call(*client, {{"text", "second"}}), "second\n");
  EXPECT_EQ(received(), std::string(kInitialize) + call_line(2, {{"text", "first"}}) +
                            call_line(3, {{"text", "second"}}));
}

// The call's own limit is far off: only the caller's abort can end it, and it must do so at
// once, leaving the client usable and the reply that comes later unclaimed.
TEST_F(FakeServer, AnAbandonedCallEndsAtOnceAndItsLateReplyIsIgnored) {
  auto client = start(server_entry("slow"));
  ASSERT_NE(client, nullptr);
  auto abandoned =
      support::spawn(runtime_.executor(), "abandoned call",
                     [](std::shared_ptr<McpStdioClient> c) -> asio::awaitable<std::string> {
                       const json arguments = {{"text", "first"}};
                       auto result = co_await c->call_tool("echo", arguments);
                       co_return result ? *result : result.error().display_text();
                     }(client));
  const std::string sent = std::string(kInitialize) + call_line(2, {{"text", "first"}});
  for (int i = 0; i < 1000 && received() != sent; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(received(), sent);
  abandoned.abort();
  auto ended = runtime_.run(abandoned.join());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, support::TaskErrc::aborted);
  EXPECT_EQ(call(*client, {{"text", "second"}}), "second\n");
  EXPECT_EQ(received(), sent + call_line(3, {{"text", "second"}}));
}

// A server that stops reading: the request is larger than the pipe holds, so its write is what
// the limit cuts off, and that is reported as the limit, not as a failed write.
TEST_F(FakeServer, ARequestTheServerNeverReadsEndsAtTheLimit) {
  Limits limits;
  limits.call = 200ms;
  auto client = start(server_entry("stop-reading"), limits);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(call(*client, {{"text", std::string(4 << 20, 'x')}}),
            "tool error: mcp server did not answer within 0.2 seconds");
}

// A server that prints 15 MiB lines that answer nothing, without end, from the moment its first
// call is answered: the client holds at most kQueuedBytes of them and the server waits; the next
// call drains them and finds its reply among them.
TEST_F(FakeServer, OutputThatNoCallWaitsForIsBoundedInBytes) {
  auto client = start(server_entry("flood"));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(call(*client, {{"text", "first"}}), "first\n");
  // Three lines have left the server, so the client has read two of them whole. A client that
  // queued without a bound would soon read a fourth; this one holds the server back.
  for (int i = 0; i < 3000 && received().find("flooded 3\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(received().find("flooded 3\n"), std::string::npos);
  for (int i = 0; i < 200 && received().find("flooded 4\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(call(*client, {{"text", "second"}}), "second\n");
  EXPECT_LE(client->peak_queued_bytes(), kQueuedBytes);
  RecordProperty("peak-queued-bytes", std::to_string(client->peak_queued_bytes()));
}

// A server that writes four lines of 15 MiB after its first answer, and reads nothing until
// they are out: the client's queue takes two, its reader holds the third, and the fourth waits
// in the pipe. A request larger than the pipe holds can only be written while the client reads
// on; a client that read only once the request was out would wait for the server that waits for
// it, until the call's limit (far longer than the answer takes) and for every call after.
TEST_F(FakeServer, ARequestLargerThanThePipeReachesAServerWaitingToWrite) {
  // Far longer than the answer takes even under ThreadSanitizer on a loaded machine, where
  // moving the 15 MiB lines takes most of ten seconds; a client that waits for the server that
  // waits for it still reaches it.
  Limits limits;
  limits.call = 60s;
  auto client = start(server_entry("flood-4"), limits);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(call(*client, {{"text", "first"}}), "first\n");
  // The server is held back: the queue and the pipe are full.
  for (int i = 0; i < 3000 && received().find("flooded 3\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(received().find("flooded 3\n"), std::string::npos);
  EXPECT_EQ(received().find("flooded 4\n"), std::string::npos);
  const std::string large(std::size_t{256} << 10, 'y');
  const std::string answer = call(*client, {{"text", large}});
  EXPECT_TRUE(answer == large + "\n") << answer.substr(0, 100);
  EXPECT_EQ(call(*client, {{"text", "third"}}), "third\n");
  EXPECT_LE(client->peak_queued_bytes(), kQueuedBytes);
}

TEST_F(FakeServer, ASilentServerFailsTheHandshakeWithinItsLimit) {
  Limits limits;
  limits.start = 300ms;
  auto client = runtime_.run(McpStdioClient::spawn(server_entry("silence"), limits));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().display_text(),
            "tool error: mcp server did not answer within 0.3 seconds");
}

TEST_F(FakeServer, AProgramThatCannotStartIsNamed) {
  ServerSpec missing{"gone", "kelto-no-such-mcp-server", {}, std::string(discover::kSourceLabel)};
  auto client = runtime_.run(McpStdioClient::spawn(missing));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), AgentError::tool("spawn mcp server 'kelto-no-such-mcp-server': " +
                                             support::process::error_text(std::make_error_code(
                                                 std::errc::no_such_file_or_directory))));
}

TEST_F(FakeServer, ConcurrentCallersEachGetTheirOwnReply) {
  auto client = start(server_entry("plain"));
  ASSERT_NE(client, nullptr);
  std::vector<support::Task<std::string>> calls;
  std::vector<json> arguments;
  for (int i = 0; i < 8; ++i) {
    arguments.push_back({{"text", "caller " + std::to_string(i)}});
  }
  for (int i = 0; i < 8; ++i) {
    calls.push_back(support::spawn(
        runtime_.executor(), "caller",
        [](std::shared_ptr<McpStdioClient> c, const json& args) -> asio::awaitable<std::string> {
          auto result = co_await c->call_tool("echo", args);
          co_return result ? *result : result.error().display_text();
        }(client, arguments[i])));
  }
  for (int i = 0; i < 8; ++i) {
    auto text = calls[i].wait();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "caller " + std::to_string(i) + "\n");
  }
}

// Callers on any thread of the runtime, none on a strand, share one client; with a limit about
// as long as an answer takes, the limit and the reply race in many of the calls.
TEST_F(FakeServer, CallersOnAnyThreadOfTheRuntimeShareTheClient) {
  Limits limits;
  limits.call = 2ms;
  auto client = start(server_entry("plain"), limits);
  ASSERT_NE(client, nullptr);
  constexpr int kCallers = 64;
  std::vector<json> arguments;
  for (int i = 0; i < kCallers; ++i) {
    arguments.push_back({{"text", "caller " + std::to_string(i)}});
  }
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(asio::co_spawn(
        runtime_.executor(),
        [](std::shared_ptr<McpStdioClient> c, const json& args) -> asio::awaitable<std::string> {
          auto result = co_await c->call_tool("echo", args);
          co_return result ? *result : result.error().display_text();
        }(client, arguments[i]),
        asio::use_future));
  }
  for (int i = 0; i < kCallers; ++i) {
    const std::string text = calls[i].get();
    EXPECT_TRUE(text == "caller " + std::to_string(i) + "\n" ||
                text == "tool error: mcp server did not answer within 0.002 seconds")
        << text;
  }
}

#ifndef _WIN32
TEST_F(FakeServer, AReleasedClientEndsAServerThatIgnoresEndOfInputAndWhatItStarted) {
  Limits limits;
  limits.grace = 50ms;
  auto client = start(server_entry("ignore-eof"), limits);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(call(*client), "ok\n");
  const std::string record = received();
  const auto at = record.find("grandchild ");
  ASSERT_NE(at, std::string::npos);
  // A process descriptor sees the grandchild end although the test is not its parent.
  const int grandchild = static_cast<int>(
      ::syscall(SYS_pidfd_open, static_cast<pid_t>(std::stoi(record.substr(at + 11))), 0));
  ASSERT_GE(grandchild, 0);
  client.reset();
  pollfd ended{grandchild, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 60'000), 1);
  ::close(grandchild);
}
#endif

TEST(McpWire, RequestsAndReplyMatching) {
  EXPECT_EQ(
      request_line(7, "tools/call", {{"name", "t"}, {"arguments", {{"b", 1}, {"a", "\xc3\xa9"}}}}),
      "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":"
      "{\"a\":\"\xc3\xa9\",\"b\":1},\"name\":\"t\"}}\n");
  EXPECT_EQ(notification_line("notifications/initialized", json::object()),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"params\":{}}\n");
  struct Case {
    std::string line;
    std::optional<std::string> answer;  // none: not the reply; JSON text or an error text
  };
  const std::vector<Case> cases = {
      {R"({"id":3,"result":{"x":1}})", R"({"x":1})"},
      {"  {\"id\":3,\"result\":2}\r", "2"},
      {R"({"id":3})", "null"},
      {R"({"id":3,"error":null,"result":1})", "tool error: mcp error: null"},
      {R"({"id":3,"error":{"z":1,"a":[]}})", R"(tool error: mcp error: {"a":[],"z":1})"},
      {R"({"id":"3","result":1})", std::nullopt},
      {R"({"id":3.0,"result":1})", std::nullopt},
      {R"({"id":-3,"result":1})", std::nullopt},
      {R"({"id":4,"result":1})", std::nullopt},
      {R"({"result":1})", std::nullopt},
      {R"([{"id":3}])", std::nullopt},
      {"log line", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto reply = match_reply(c.line, 3);
    ASSERT_EQ(reply.has_value(), c.answer.has_value());
    if (reply) {
      EXPECT_EQ(*reply ? support::to_compact(**reply) : reply->error().display_text(), *c.answer);
    }
  }
}

}  // namespace
}  // namespace agent_mcp_stdio
