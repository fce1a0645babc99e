// An HTTP/1.1 client for JSON APIs: one POST per call over "http://" or "https://" (TLS as
// support/tls_client.hpp sets it up), the reply read whole. A connect limit covers the name
// lookup, the TCP connection and the TLS handshake; a total limit covers the whole exchange. A
// reply head is at most 64 KiB and a reply body at most 32 MiB. Each call opens a connection of
// its own and closes it at the end; cancelling a call closes its connection at once. A Client is
// immutable and may serve overlapping calls from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/tls_client.hpp"

namespace support::http {

inline constexpr std::size_t kMaxHead = 64 * 1024;
inline constexpr std::size_t kMaxBody = 32 * 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
};

// True when `value` can be sent as a header value as it is: no CR, LF, NUL or other control
// byte (tab aside).
[[nodiscard]] bool is_valid_header_value(std::string_view value);

// The status line and headers of a reply.
struct Head {
  std::uint16_t status = 0;
  std::string reason;
  std::vector<Header> headers;  // in the order received

  // The first header of that name (compared without regard to ASCII case).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Reading the body failed after the head had arrived.
struct BodyError {
  std::string text;
  bool timed_out = false;  // the total limit passed while the body was read
};

struct Response {
  Head head;
  std::expected<std::string, BodyError> body;
};

// Why no head arrived.
enum class FailureKind {
  connect,    // name lookup, TCP connection, TLS handshake, or the connect limit
  timed_out,  // the total limit passed before the head was complete
  other,      // anything else: an address that cannot be used, a bad header, a send failure,
              // a missing or oversized head
};

struct Failure {
  FailureKind kind;
  std::string text;
};

struct Limits {
  std::chrono::steady_clock::duration connect;
  std::optional<std::chrono::steady_clock::duration> total;  // none: no total limit
};

class Client {
 public:
  // Uses the process's shared TLS configuration; fails with the TLS library's text when that
  // cannot be built.
  [[nodiscard]] static std::expected<Client, std::string> create(Limits limits);
  // Uses `tls` for "https://" addresses (tests hand in a configuration trusting their own
  // authority).
  [[nodiscard]] static Client with_tls(Limits limits, std::shared_ptr<tls::ClientConfig> tls);

  [[nodiscard]] const Limits& limits() const { return limits_; }

  // POSTs `body` to `url` with "Host", then `headers` in their order, then "Content-Length".
  // The body is shared so that a call that is abandoned never leaves the connection reading
  // freed memory.
  [[nodiscard]] boost::asio::awaitable<std::expected<Response, Failure>> post(
      std::string url, std::vector<Header> headers,
      std::shared_ptr<const std::string> body) const;

 private:
  Client(Limits limits, std::shared_ptr<tls::ClientConfig> tls)
      : limits_(limits), tls_(std::move(tls)) {}

  Limits limits_;
  std::shared_ptr<tls::ClientConfig> tls_;
};

// The standard reason phrase of a status ("Unauthorized" for 401); empty for a status without
// one.
[[nodiscard]] std::string_view standard_reason(std::uint16_t status);

// A limit as the texts quote it: "180 seconds", "1 second", or "250 ms" under one second.
[[nodiscard]] std::string describe_limit(std::chrono::steady_clock::duration limit);

}  // namespace support::http
