/*
 * Checks an HTTP client, mostly against a scripted server on the loopback address: the bytes it
 * sends, the replies it parses and the failure it reports for each way a call goes wrong. A test
 * typically gives the server a script to run on a connection, builds a client with its own limits,
 * and lets the fixture's post() drive the call to its end on a pool. Results have two layers: the
 * outer expected fails when no complete reply head was read, while a failure after the head sits
 * in the response's body. The TLS tests share two certificate authorities, and no client here
 * trusts the second.
 */
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <string>

#include "async_test_pool.hpp"
#include "support/task.hpp"
#include "testing/tls/refused_port.hpp"
#include "testing/tls/scripted_http_server.hpp"
#include "testing/tls/test_authority.hpp"

namespace support::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using HttpTestServer = ::testing::ScriptedHttpServer;
using support_test::Pool;
using Connection = HttpTestServer::Connection;

// The connect limit comes first, then the limit for the whole call. Tests that need a limit to
// pass set a shorter one of their own.
const Limits kLimits{10s, 30s};

std::shared_ptr<const std::string> body_of(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the authorities are made once and not for every
  // test.
  static void SetUpTestSuite() {
    authority_ = new testing::TestAuthority();
    stranger_ = new testing::TestAuthority("Unknown Authority");
  }
  static void TearDownTestSuite() {
    delete authority_;
    delete stranger_;
  }

  // Accepts certificates signed by authority_; one signed by stranger_ fails the handshake even
  // when its names are right.
  Client trusting_client(Limits limits = kLimits) {
    auto config = tls::client_config_trusting(authority_->certificate_pem());
    EXPECT_TRUE(config.has_value()) << config.error();
    return Client::with_tls(limits, *config);
  }

  // Blocks the test until the pool has run the call to its end, so a test can read the result
  // straight away.
  std::expected<Response, Failure> post(const Client& client, const std::string& url,
                                        std::vector<Header> headers = {},
                                        std::string body = "{}") {
    return pool_.run(client.post(url, std::move(headers), body_of(std::move(body))));
  }

  // Static because googletest builds a new fixture object for every test, while the suite's set-up
  // and tear-down have no object at all.
  static inline testing::TestAuthority* authority_ = nullptr;
  static inline testing::TestAuthority* stranger_ = nullptr;
  // New for each test. As a member it outlives the clients and servers, which are locals of the
  // test body.
  Pool pool_;
};

// Answers every request with `reply` and records the last request.
HttpTestServer::Script answer(std::string reply, std::string* request = nullptr) {
  // The script owns its copy of the reply but holds only a plain pointer to `request`, so that
  // string must outlive the server.
  return [reply = std::move(reply), request](Connection& connection) {
    std::string received = connection.read_request();
    if (request != nullptr) {
      *request = std::move(received);
    }
    connection.write(reply);
    // Holding the connection open makes the client find the end of the body from the length or the
    // chunks; it cannot lean on a close.
    connection.wait_for_close();
  };
}

TEST_F(HttpClientTest, SendsHostThenTheHeadersInOrderThenTheLength) {
  // Declared before the server, and so destroyed after it, because the script writes here. It does
  // so before it replies, so the string is filled in once post() has returned a response.
  std::string request;
  HttpTestServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Two: b\r\n\r\nok",
                               &request));
  auto client = Client::create(kLimits);
  ASSERT_TRUE(client.has_value());
  auto response = post(*client, server.url("127.0.0.1", "/v1/messages?beta=true"),
                       {{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"},
                        {"content-type", "application/json"}, {"anthropic-beta", ""}},
                       R"({"a":1})");
  ASSERT_TRUE(response.has_value()) << response.error().text;
  // The port stands in Host, a header with an empty value is still sent, and the length is that of
  // {"a":1}, 7 bytes.
  EXPECT_EQ(request, "POST /v1/messages?beta=true HTTP/1.1\r\n"
                     "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                     "x-api-key: k\r\n"
                     "anthropic-version: 2023-06-01\r\n"
                     "content-type: application/json\r\n"
                     "anthropic-beta: \r\n"
                     "Content-Length: 7\r\n"
                     "\r\n"
                     R"({"a":1})");
  EXPECT_EQ(response->head.status, 200);
  EXPECT_EQ(response->head.reason, "OK");
  // Lookups ignore case: the server sent "X-Two". A header that never came gives nullopt, not an
  // empty string.
  EXPECT_EQ(response->head.header("x-two"), "b");
  EXPECT_EQ(response->head.header("CONTENT-LENGTH"), "2");
  EXPECT_EQ(response->head.header("Retry-After"), std::nullopt);
  EXPECT_EQ(response->body, "ok");
}

TEST_F(HttpClientTest, ReadsChunkedAndCloseDelimitedBodies) {
  {
    // Chunks of 3 and 4 bytes join to the 7 of "abcdefg", and the chunk of size 0 ends the body. A
    // 429 is an ordinary response here, not a Failure.
    HttpTestServer server(answer(
        "HTTP/1.1 429 Too Many Requests\r\nTransfer-Encoding: chunked\r\nRetry-After: 2\r\n\r\n"
        "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
    auto response = post(Client::create(kLimits).value(), server.url());
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->head.status, 429);
    EXPECT_EQ(response->head.header("retry-after"), "2");
    EXPECT_EQ(response->body, "abcdefg");
  }
  {
    HttpTestServer server([](Connection& connection) {
      (void)connection.read_request();
      // Neither a length nor chunks are announced, so only the close ends this body. The script
      // must therefore return without waiting for the client to close.
      connection.write("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\nall of it");
    });
    auto response = post(Client::create(kLimits).value(), server.url());
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->head.status, 500);
    EXPECT_EQ(response->body, "all of it");
  }
}

TEST_F(HttpClientTest, TalksTlsToATrustedServerByNameAndByAddress) {
  // The certificate carries both a DNS name and an IP address, because the client checks whichever
  // of the two the URL uses.
  HttpTestServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsafe"),
                        authority_->issue({"localhost"}, {"127.0.0.1"}));
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto response = post(trusting_client(), server.url(host));
    ASSERT_TRUE(response.has_value()) << host << ": " << response.error().text;
    EXPECT_EQ(response->body, "safe") << host;
  }
}

TEST_F(HttpClientTest, RefusesServersItCannotVerify) {
  struct Case {
    const char* what;
    testing::ServerIdentity identity;
  };
  // The first two identities come from the trusted authority but cover neither host. The third
  // covers both hosts and can fail only for its signer.
  const Case cases[] = {
      {"another name", authority_->issue({"other.example"}, {})},
      {"another address", authority_->issue({}, {"127.0.0.2"})},
      {"an unknown authority", stranger_->issue({"localhost"}, {"127.0.0.1"})},
  };
  for (const auto& c : cases) {
    HttpTestServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), c.identity);
    for (const char* host : {"localhost", "127.0.0.1"}) {
      auto response = post(trusting_client(), server.url(host));
      ASSERT_FALSE(response.has_value()) << c.what << " via " << host;
      EXPECT_EQ(response.error().kind, FailureKind::connect) << c.what;
      EXPECT_NE(response.error().text.find("TLS handshake failed"), std::string::npos)
          << response.error().text;
    }
    // The client gives up during the handshake, so after both tries the server still counts no
    // connection.
    EXPECT_EQ(server.connections(), 0) << c.what;
  }
  // The process's shared configuration trusts only the built-in roots.
  HttpTestServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
                        authority_->issue({"localhost"}, {}));
  auto response = post(Client::create(kLimits).value(), server.url("localhost"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, FailureKind::connect);
}

TEST_F(HttpClientTest, ARefusedConnectionIsAConnectFailure) {
  const ::testing::RefusedPort refused_port;
  const unsigned short port = refused_port.port();
  auto response =
      post(Client::create(kLimits).value(), "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, FailureKind::connect);
  EXPECT_NE(response.error().text.find("cannot connect to 127.0.0.1:"), std::string::npos)
      << response.error().text;
}

TEST_F(HttpClientTest, TheConnectLimitCoversTheTlsHandshake) {
  HttpTestServer server(answer(""), authority_->issue({"localhost"}, {}), /*handshake=*/false);
  // With 1 second to connect and 30 for the whole call, the connect limit is the one that ends
  // this. The server takes the connection but leaves the handshake unanswered.
  auto response = post(trusting_client({1s, 30s}), server.url("localhost"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, FailureKind::connect);
  // On a busy machine the limit may already pass while connecting; the handshake never ends.
  EXPECT_TRUE(response.error().text.ends_with(" took longer than 1 second")) << response.error().text;
}

TEST_F(HttpClientTest, TheTotalLimitBeforeTheHeadIsATimeOut) {
  HttpTestServer server([](Connection& connection) {
    (void)connection.read_request();
    connection.wait_for_close();
  });
  // The connect limit is far longer than the total, so the 300 ms pass first and the kind is
  // timed_out, not connect.
  auto response = post(Client::create({10s, 300ms}).value(), server.url());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, FailureKind::timed_out);
  EXPECT_EQ(response.error().text, "no complete reply within 300 ms");
}

TEST_F(HttpClientTest, BodyFailuresComeWithTheHead) {
  // `stall` keeps the connection open after the partial reply; otherwise the script returns and
  // the connection closes. `timed_out` and `text` are what the body's error must hold.
  struct Case {
    const char* what;
    std::string reply;
    bool stall;
    bool timed_out;
    std::string text;
  };
  // The first two announce 100 bytes and send 9. A chunk size is hexadecimal, so "10" promises 16
  // bytes, of which 3 come. 33554433 is 32 MiB plus one byte: that reply is refused for its
  // announced length, since only 2 bytes arrive and the error is no time-out.
  const Case cases[] = {
      {"stall", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial", true, true,
       "no complete reply within 2 seconds"},
      {"cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial", false, false,
       "the connection closed in the middle of the reply"},
      {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", false,
       false, "the connection closed in the middle of the reply"},
      {"too large", "HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\nxx", true, false,
       "the reply body is larger than 32 MiB"},
  };
  for (const auto& c : cases) {
    HttpTestServer server([&c](Connection& connection) {
      (void)connection.read_request();
      connection.write(c.reply);
      if (c.stall) {
        connection.wait_for_close();
      }
    });
    auto response = post(Client::create({10s, 2s}).value(), server.url());
    // The head arrived whole, so the call itself succeeds and only the body holds an error.
    ASSERT_TRUE(response.has_value()) << c.what << ": " << response.error().text;
    EXPECT_EQ(response->head.status, 200) << c.what;
    ASSERT_FALSE(response->body.has_value()) << c.what;
    EXPECT_EQ(response->body.error().timed_out, c.timed_out) << c.what;
    EXPECT_EQ(response->body.error().text, c.text) << c.what;
  }
}

TEST_F(HttpClientTest, AHeadOverTheLimitOrNoHeadAtAllFailsBeforeAResponse) {
  // The value alone is kMaxHead bytes long, so the status line and header name push the head over
  // the limit.
  const std::string big_head =
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kMaxHead, 'a') + "\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    std::string reply;
    std::string text;
  };
  const Case cases[] = {
      {big_head, "the reply head is larger than 64 KiB"},
      {"", "the server closed the connection without answering"},
  };
  for (const auto& c : cases) {
    HttpTestServer server([&c](Connection& connection) {
      (void)connection.read_request();
      connection.write(c.reply);
    });
    auto response = post(Client::create(kLimits).value(), server.url());
    ASSERT_FALSE(response.has_value()) << c.text;
    // The connection was made and no limit passed, so this is neither connect nor timed_out.
    EXPECT_EQ(response.error().kind, FailureKind::other);
    EXPECT_EQ(response.error().text, c.text);
  }
}

TEST_F(HttpClientTest, RefusesAddressesAndHeadersItCannotSend) {
  const Client client = Client::create(kLimits).value();
  // These cover a wrong or absent scheme, an empty host, user information, ports outside 1 to
  // 65535 or left empty, IPv6 brackets missing or unclosed, and a space in the host.
  for (const char* url : {"ftp://127.0.0.1/", "127.0.0.1:80/", "http://", "http://:80/",
                          "http://user@127.0.0.1/", "http://127.0.0.1:99999/", "http://127.0.0.1:0/",
                          "http://127.0.0.1:/", "http://[::1/", "http://::1/", "http://a b/"}) {
    auto response = post(client, url);
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error().kind, FailureKind::other) << url;
  }
  // A bad value is never echoed: it may be a key.
  for (const char* value : {"sk\r\nX-Evil: 1", "sk\n", "s\x01k", "\x7f"}) {
    // The kind is `other`, not connect, because the value is checked before any connection is
    // tried. A CR LF let through would start a header line of its own, here "X-Evil: 1".
    auto response = post(client, "http://127.0.0.1:9/", {{"x-api-key", value}});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, FailureKind::other);
    EXPECT_EQ(response.error().text, "the x-api-key header is not a valid header value");
  }
  auto bad_name = post(client, "http://127.0.0.1:9/", {{"bad name", "v"}});
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().kind, FailureKind::other);
  // Tab is a control character too, but it is allowed inside a value.
  EXPECT_TRUE(is_valid_header_value("tab\tand visible ~ text"));
}

TEST_F(HttpClientTest, CancellingACallClosesItsConnectionAtOnce) {
  // Both promises come before the server, whose script refers to them. Each can be set only once,
  // so the script must run for a single request.
  std::promise<void> requested;
  std::promise<bool> closed;
  HttpTestServer server([&](Connection& connection) {
    (void)connection.read_request();
    requested.set_value();
    closed.set_value(connection.wait_for_close());
  });
  const Client client = Client::create({10s, 60s}).value();
  // Spawned instead of going through post(), which would block until the end and leave no chance
  // to abort.
  auto call = support::spawn(pool_.executor(), "call",
                             client.post(server.url(), {}, body_of("{}")));
  // Aborting only after the server has read the request makes sure that there is an open
  // connection to close.
  requested.get_future().wait();
  call.abort();
  auto ended = call.wait();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, support::TaskErrc::aborted);
  // Only the close wakes the server: the call's own limit is a minute away.
  EXPECT_TRUE(closed.get_future().get());
}

TEST(DescribeLimit, QuotesSecondsOrMilliseconds) {
  EXPECT_EQ(describe_limit(180s), "180 seconds");
  EXPECT_EQ(describe_limit(1s), "1 second");
  // Whole seconds are cut, not rounded, and the singular follows the cut value: 1999 ms gives 1.
  // Below 1000 ms the text stays in milliseconds.
  EXPECT_EQ(describe_limit(1999ms), "1 second");
  EXPECT_EQ(describe_limit(2s), "2 seconds");
  EXPECT_EQ(describe_limit(999ms), "999 ms");
  EXPECT_EQ(describe_limit(0ms), "0 ms");
}

}  // namespace
}  // namespace support::http
