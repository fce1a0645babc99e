// A model server for tests of the HTTP model clients: HTTP/1.1 on 127.0.0.1 (port chosen by
// the system), plain or TLS with a certificate authority made in process, answering
// POST /v1/messages and /v1/chat/completions from a script and recording every request.
// Scripted faults: a stall (the reply never comes until release_stalls() or the server stops),
// a body cut off after half its bytes, a connection closed without a reply. Replies go out with
// a Content-Length or chunked. Over TLS the server can present a certificate for another name or
// one from an authority the client was not told of. When asked, it checks requests as the two
// services document and answers what they refuse with their 400 or 401 error bodies. The server
// runs on a thread of its own; every member is safe from any thread. Other paths get 404.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct MockReply {
  enum class Fault {
    None,
    Stall,    // read the request, then answer nothing
    CutBody,  // announce the whole body, send half of it, close
    Close,    // close the connection without a reply
  };

  unsigned status = 200;
  HttpHeaders headers{};  // sent as given, after the status line; content-length is added
  std::string body{};
  Fault fault = Fault::None;
  // Sent with transfer-encoding: chunked (in several chunks) instead of a content-length.
  bool chunked = false;

  // A 200 reply with a JSON body.
  [[nodiscard]] static MockReply json(std::string body, unsigned status = 200);
  [[nodiscard]] static MockReply stall() { return MockReply{.fault = Fault::Stall}; }
  [[nodiscard]] static MockReply cut_body(std::string body) {
    return MockReply{.status = 200, .headers = {{"content-type", "application/json"}},
                     .body = std::move(body), .fault = Fault::CutBody};
  }
  [[nodiscard]] static MockReply close() { return MockReply{.fault = Fault::Close}; }
  [[nodiscard]] static MockReply chunked_json(std::string body) {
    MockReply reply = json(std::move(body));
    reply.chunked = true;
    return reply;
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;
  HttpHeaders headers;  // in the order received, names as sent
  std::string body{};

  // The first header of that name (any letter case), or none.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class MockModelServer {
 public:
  enum class Transport { Plain, Tls };
  // The certificate a TLS server presents.
  enum class Leaf {
    Localhost,         // for localhost and 127.0.0.1, from the authority of ca_pem()
    AnotherName,       // for other.example only, from the same authority
    UnknownAuthority,  // for localhost and 127.0.0.1, from an authority nobody is told of
  };
  using Responder = std::function<MockReply(const RecordedRequest&)>;

  // Listens at once; fails the test program (with a message) when it cannot.
  explicit MockModelServer(Transport transport = Transport::Plain, Leaf leaf = Leaf::Localhost);
  ~MockModelServer();
  MockModelServer(const MockModelServer&) = delete;
  MockModelServer& operator=(const MockModelServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const;
  // The test authority's certificate (PEM) that signed the server's; empty for plain HTTP. The
  // server's certificate names localhost and 127.0.0.1.
  [[nodiscard]] const std::string& ca_pem() const;

  // Replies for the model paths, in request order; then the responder; with neither, 500.
  void push(MockReply reply);
  void respond_with(Responder responder);
  // From now on checks each model request before the script sees it, as the services do, and
  // answers a refused one in the service's error shape (the script's reply is kept for the next):
  //   both: content-type application/json, a JSON object body; 401 without the key or with
  //     another than `key`;
  //   /v1/messages: x-api-key and anthropic-version; at most four cache_control markers;
  //   /v1/chat/completions: "Authorization: Bearer <key>"; no image in a tool message; at
  //     most 128 tools; no array schema without "items" in a tool's parameters.
  void check_requests(std::string key);
  // Ends every stall: the stalled connections are closed without a reply.
  void release_stalls();

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Blocks until `count` requests have arrived or `limit` has passed; false on the limit.
  [[nodiscard]] bool wait_for_requests(std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing
