/*
 * Sends a POST over HTTP/1.1, plain or through TLS, on a connection used once, and collects the
 * reply. Client::post checks the address and headers, builds the request and spawns run_exchange
 * on a strand of its own, which looks up the host, connects, writes and reads. Both hold the same
 * Exchange, so a call that is given up can close the connection under the running task. The
 * connect and total limits both count from the start of the call. Trouble before the reply's head
 * is in gives a Failure; later trouble goes into the body of a Response that keeps its status and
 * headers.
 */
#include "support/http_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>
#include <charconv>
#include <fmt/format.h>
#include <utility>

#include "support/task.hpp"
#include "support/text.hpp"
#include "support/timeout.hpp"

namespace support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using Outcome = std::expected<Response, Failure>;
using RequestMessage = bhttp::request<bhttp::span_body<const char>>;

// A request and the body its span points into, kept together for as long as the exchange runs.
struct OwnedRequest {
  std::shared_ptr<const std::string> body;
  RequestMessage message;
};

namespace {

// Makes an operation return its error code instead of throwing it, so that each step can turn the
// code into its own kind of failure and text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_token(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    // isalnum is undefined for negative values, which a plain char may have.
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || kSymbols.find(c) != std::string_view::npos;
  });
}

Failure failure(FailureKind kind, std::string text) {
  return Failure{kind, std::move(text)};
}

// ---------------------------------------------------------------------------------------------
// Addresses

struct Url {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // always present
  std::string host_header;  // as the request names the server
  std::string target;       // path and query, at least "/"
};

std::expected<Url, std::string> parse_url(std::string_view text) {
  Url url;
  std::string_view rest;
  const std::size_t scheme_end = text.find("://");
  // Without "://" the scheme stays empty and is refused below, so `scheme_end + 3` is computed
  // only for a position that was found.
  const std::string_view scheme =
      scheme_end == std::string_view::npos ? std::string_view{} : text.substr(0, scheme_end);
  if (equals_ignoring_ascii_case(scheme, "https")) {
    url.tls = true;
  } else if (!equals_ignoring_ascii_case(scheme, "http")) {
    return std::unexpected("the address is not an http:// or https:// address");
  }
  rest = text.substr(scheme_end + 3);
  // Runs before the split, so neither the request line nor the Host header can receive a space or
  // a line break from the address.
  if (std::any_of(rest.begin(), rest.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    return std::unexpected("the address contains a blank or a control character");
  }
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // A fragment is for the client alone and is not sent to the server.
  if (const std::size_t fragment = path.find('#'); fragment != std::string_view::npos) {
    path = path.substr(0, fragment);
  }
  // Only the authority is searched; an "@" in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("the address must not carry user information");
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected("the address has an unclosed IPv6 literal");
    }
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        return std::unexpected("the address has text after its IPv6 literal");
      }
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // The split is at the last colon, so a colon still in the host means an address like "::1",
    // whose port could not be told from its last group.
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected("the address has an IPv6 literal without brackets");
    }
  }
  if (host.empty()) {
    return std::unexpected("the address has no host");
  }
  // A trailing colon enters this check too, so "host:" is refused instead of getting the default
  // port. from_chars stops at the first character that is not a digit, so comparing `end` refuses
  // "80a"; the size test refuses more than five digits, even "000080".
  if (authority.ends_with(':') || !port.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || port.size() > 5 || error != std::errc{} ||
        end != port.data() + port.size() || value == 0 || value > 65535 || port[0] == '+') {
      return std::unexpected("the address has an invalid port");
    }
  }
  url.host = std::string(host);
  url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
  // The authority is copied as written, which keeps the brackets and an explicit port.
  url.host_header = std::string(authority);
  url.target = path.empty() ? "/" : (path.starts_with('/') ? "" : "/") + std::string(path);
  return url;
}

// ---------------------------------------------------------------------------------------------
// One exchange

// What a call and its exchange task share. Everything but `strand` is touched on the strand
// only.
class Exchange {
 public:
  explicit Exchange(Strand strand) : strand_(std::move(strand)) {}
  virtual ~Exchange() = default;

  const Strand& strand() const { return strand_; }

  // Closes the connection from any thread; operations in flight end at once.
  void abandon() {
    // The close is posted so that it runs on the strand and not beside the exchange's own
    // operations. The handler holds an owning pointer, which keeps the object alive until the
    // close has run.
    asio::post(strand_, [self = shared()] { self->close(); });
  }

 protected:
  // The base class cannot make an owning pointer itself, as enable_shared_from_this belongs to the
  // derived template. The object must therefore be held by a shared_ptr.
  virtual std::shared_ptr<Exchange> shared() = 0;
  virtual void close() = 0;

  Strand strand_;
};

template <typename Stream>
class ExchangeOf final : public Exchange, public std::enable_shared_from_this<ExchangeOf<Stream>> {
 public:
  template <typename... Args>
  ExchangeOf(Strand strand, std::shared_ptr<tls::ClientConfig> tls, Args&&... args)
      : Exchange(strand), tls_(std::move(tls)), stream_(strand, std::forward<Args>(args)...) {}

  Stream& stream() { return stream_; }
  // For a plain stream the lowest layer is the stream itself, so deadlines and closing work alike
  // with and without TLS.
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  void close() override {
    // The shutdown error is dropped because the socket may be unconnected or closed already: both
    // run_exchange and abandon can call this.
    boost::system::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().close();
  }

 protected:
  std::shared_ptr<Exchange> shared() override { return this->shared_from_this(); }

 private:
  // Declared before the stream because members are destroyed in reverse order. Null for a plain
  // connection.
  std::shared_ptr<tls::ClientConfig> tls_;  // outlives the TLS stream that uses its context
  Stream stream_;
};

// The limits as fixed points in time, so that each step uses up what the earlier ones left.
// `limits` is kept for the wording of error texts.
struct Deadlines {
  Clock::time_point connect;
  std::optional<Clock::time_point> total;
  Limits limits;

  // The earlier of the two while connecting, and whether it is the connect limit.
  std::pair<Clock::time_point, bool> while_connecting() const {
    // With a total of 5 s and a connect limit of 10 s, this gives the 5 s point and false, and the
    // failure is then reported as timed_out. On a tie the connect limit is named.
    if (total && *total < connect) {
      return {*total, false};
    }
    return {connect, true};
  }
};

// `start` plus `limit`, the latest time point there is when that does not fit.
Clock::time_point deadline_after(Clock::time_point start, Clock::duration limit) {
  // The test subtracts because adding a huge limit first would overflow the clock's signed count.
  if (limit > Clock::time_point::max() - start) {
    return Clock::time_point::max();
  }
  return start + limit;
}

// Needs `limits.total` to be set. That holds where a total deadline has passed, since without one
// the stream is set never to expire after connecting.
std::string no_answer_text(const Limits& limits) {
  return fmt::format("no complete reply within {}", describe_limit(*limits.total));
}

Failure connect_timeout(const Deadlines& deadlines, bool connect_limit, std::string_view what) {
  if (!connect_limit) {
    return failure(FailureKind::timed_out, no_answer_text(deadlines.limits));
  }
  return failure(FailureKind::connect,
                 fmt::format("{} took longer than {}", what, describe_limit(deadlines.limits.connect)));
}

// Takes its strings by value, because this coroutine may still be running after the exchange that
// started it has timed out and gone.
asio::awaitable<std::expected<tcp::resolver::results_type, std::string>> resolve(std::string host,
                                                                                std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [error, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (error) {
    co_return std::unexpected(fmt::format("cannot look up {}: {}", host, error.message()));
  }
  co_return results;
}

std::string read_error_text(const boost::system::error_code& error) {
  if (error == bhttp::error::partial_message || error == asio::ssl::error::stream_truncated ||
      error == asio::error::eof) {
    return "the connection closed in the middle of the reply";
  }
  if (error == bhttp::error::body_limit) {
    return fmt::format("the reply body is larger than {} MiB", kMaxBody / (1024 * 1024));
  }
  return error.message();
}

template <typename Stream>
asio::awaitable<Outcome> run_exchange(std::shared_ptr<ExchangeOf<Stream>> exchange, Url url,
                                      std::shared_ptr<const OwnedRequest> request,
                                      Deadlines deadlines) {
  // The lookup ignores cancellation, so it runs as a task of its own that the limit can leave
  // behind.
  const auto [connect_deadline, connect_limit] = deadlines.while_connecting();
  auto lookup = support::spawn(exchange->strand(), "http lookup", resolve(url.host, url.port));
  // The result has three layers, unwrapped in turn below: whether the time ran out, whether the
  // task finished, and what the lookup itself answered.
  auto looked_up = co_await support::with_timeout(connect_deadline - Clock::now(), lookup.join());
  if (!looked_up) {
    lookup.abort();
    co_return std::unexpected(connect_timeout(deadlines, connect_limit, "looking up the server"));
  }
  if (!*looked_up) {
    co_return std::unexpected(failure(FailureKind::connect, "the name lookup ended unexpectedly"));
  }
  if (!**looked_up) {
    co_return std::unexpected(failure(FailureKind::connect, std::move((**looked_up).error())));
  }
  const auto endpoints = std::move(**looked_up).value();

  auto& tcp_stream = exchange->tcp();
  // Set once for both the connection and the TLS handshake, which share the time that the lookup
  // left over.
  tcp_stream.expires_at(connect_deadline);
  auto [connect_error, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple);
  (void)endpoint;
  if (connect_error == beast::error::timeout) {
    co_return std::unexpected(connect_timeout(deadlines, connect_limit, "connecting"));
  }
  if (connect_error) {
    co_return std::unexpected(failure(
        FailureKind::connect, fmt::format("cannot connect to {}: {}", url.host_header,
                                          connect_error.message())));
  }
  boost::system::error_code ignored;
  // Turns off the delay that gathers small writes. The exchange works without it, so a failure
  // here is ignored.
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  // The branch must vanish at compile time for a plain stream, which has neither a native TLS
  // handle nor a handshake.
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    if (auto prepared = tls::prepare(exchange->stream().native_handle(), url.host); !prepared) {
      co_return std::unexpected(failure(FailureKind::connect, std::move(prepared.error())));
    }
    auto [tls_error] =
        co_await exchange->stream().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (tls_error == beast::error::timeout) {
      co_return std::unexpected(connect_timeout(deadlines, connect_limit, "the TLS handshake"));
    }
    if (tls_error) {
      co_return std::unexpected(failure(
          FailureKind::connect, fmt::format("the TLS handshake failed: {}", tls_error.message())));
    }
  }

  // The connect deadline is still armed on the stream. It has to be replaced or cleared here, or
  // it would cut off a reply that is merely slow.
  if (deadlines.total) {
    tcp_stream.expires_at(*deadlines.total);
  } else {
    tcp_stream.expires_never();
  }
  // The coroutine's own `request` pointer keeps the body's bytes in place for the whole write,
  // even if the caller has stopped waiting.
  auto [write_error, written] = co_await bhttp::async_write(exchange->stream(), request->message, kTuple);
  (void)written;
  if (write_error == beast::error::timeout) {
    co_return std::unexpected(failure(FailureKind::timed_out, no_answer_text(deadlines.limits)));
  }
  if (write_error) {
    co_return std::unexpected(failure(
        FailureKind::other, fmt::format("sending the request failed: {}", write_error.message())));
  }

  // Shared by both reads: reading the head may pull in the first bytes of the body, and the second
  // read must start from those.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHead));
  // A declared length over the limit must fail the body, not the head: the limit is applied
  // once the head is in.
  parser.body_limit(boost::none);
  auto [head_error, head_bytes] = co_await bhttp::async_read_header(exchange->stream(), buffer,
                                                                    parser, kTuple);
  (void)head_bytes;
  if (head_error == beast::error::timeout) {
    co_return std::unexpected(failure(FailureKind::timed_out, no_answer_text(deadlines.limits)));
  }
  if (head_error == bhttp::error::header_limit) {
    co_return std::unexpected(failure(
        FailureKind::other, fmt::format("the reply head is larger than {} KiB", kMaxHead / 1024)));
  }
  // A close before an answer shows up as different codes with and without TLS, and all of them get
  // the same text.
  if (head_error == bhttp::error::end_of_stream || head_error == asio::error::eof ||
      head_error == asio::ssl::error::stream_truncated) {
    co_return std::unexpected(
        failure(FailureKind::other, "the server closed the connection without answering"));
  }
  if (head_error) {
    co_return std::unexpected(failure(
        FailureKind::other, fmt::format("reading the reply failed: {}", head_error.message())));
  }

  Response response;
  const auto& message = parser.get();
  response.head.status = static_cast<std::uint16_t>(message.result_int());
  response.head.reason = std::string(message.reason());
  for (const auto& field : message) {
    // A field sent twice becomes two entries; nothing is merged.
    response.head.headers.push_back(
        Header{std::string(field.name_string()), std::string(field.value())});
  }

  // A declared length over the limit is refused before the body is read. The head is good, so the
  // caller still gets the status and headers. The flag in BodyError is true only for a timeout.
  if (parser.content_length() && *parser.content_length() > kMaxBody) {
    response.body = std::unexpected(BodyError{read_error_text(bhttp::error::body_limit), false});
    exchange->close();
    co_return response;
  }
  // Restores the limit for replies that declare no length, such as chunked ones, whose size shows
  // only while they are read.
  parser.body_limit(static_cast<std::uint64_t>(kMaxBody));
  auto [body_error, body_bytes] =
      co_await bhttp::async_read(exchange->stream(), buffer, parser, kTuple);
  (void)body_bytes;
  if (body_error == beast::error::timeout) {
    response.body = std::unexpected(BodyError{no_answer_text(deadlines.limits), true});
  } else if (body_error) {
    response.body = std::unexpected(BodyError{read_error_text(body_error), false});
  } else {
    response.body = std::move(parser.get().body());
  }
  // The connection is not kept for another request.
  exchange->close();
  co_return response;
}

}  // namespace

// Tabs and bytes from 0x80 up are allowed. CR and LF are refused because they would end the header
// line and begin another.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// The first match wins when a name repeats. The view points into this Head and lasts only as long
// as its headers stay unchanged.
std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) {
      return std::string_view(h.value);
    }
  }
  return std::nullopt;
}

std::string_view standard_reason(std::uint16_t status) {
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // Beast answers an unknown code with this placeholder, which becomes an empty text here; 404
  // gives "Not Found".
  return reason == "<unknown-status>" ? std::string_view{} : reason;
}

std::string describe_limit(std::chrono::steady_clock::duration limit) {
  using namespace std::chrono;
  // Fractions are cut off, not rounded: 250 ms reads "250 ms", and 1500 ms reads "1 second".
  if (limit < seconds(1)) {
    return fmt::format("{} ms", duration_cast<milliseconds>(limit).count());
  }
  const auto whole = duration_cast<seconds>(limit).count();
  return fmt::format("{} second{}", whole, whole == 1 ? "" : "s");
}

std::expected<Client, std::string> Client::create(Limits limits) {
  auto config = tls::client_config();
  if (!config) {
    return std::unexpected(std::move(config.error()));
  }
  return Client(limits, std::move(*config));
}

// The configuration must not be null if https addresses will be used, since post takes the TLS
// context from it.
Client Client::with_tls(Limits limits, std::shared_ptr<tls::ClientConfig> tls) {
  return Client(limits, std::move(tls));
}

asio::awaitable<std::expected<Response, Failure>> Client::post(
    std::string url_text, std::vector<Header> headers,
    std::shared_ptr<const std::string> body) const {
  // Taken before the address and headers are checked, so that work counts against both limits.
  const Clock::time_point start = Clock::now();
  auto url = parse_url(url_text);
  if (!url) {
    co_return std::unexpected(failure(FailureKind::other, std::move(url.error())));
  }
  auto request = std::make_shared<OwnedRequest>();
  // A null body is sent as an empty one, which leaves the pointer valid for the span set below.
  request->body = body ? std::move(body) : std::make_shared<const std::string>();
  RequestMessage& message = request->message;
  message.method(bhttp::verb::post);
  message.target(url->target);
  message.version(11);
  message.set(bhttp::field::host, url->host_header);
  for (const auto& header : headers) {
    if (!is_token(header.name)) {
      co_return std::unexpected(
          failure(FailureKind::other, "a request header has a name that is not a valid token"));
    }
    if (!is_valid_header_value(header.value)) {
      // The text gives the header's name, which has just passed the token check, and leaves out
      // the value.
      co_return std::unexpected(failure(
          FailureKind::other, fmt::format("the {} header is not a valid header value", header.name)));
    }
    // Adds without replacing, so a header listed twice is sent twice.
    message.insert(header.name, header.value);
  }
  message.body() = {request->body->data(), request->body->size()};
  // Derives Content-Length from the body, so it has to follow the body's assignment. Coming after
  // the loop, it also replaces a Content-Length given by the caller.
  message.prepare_payload();

  Deadlines deadlines{deadline_after(start, limits_.connect), std::nullopt, limits_};
  if (limits_.total) {
    deadlines.total = deadline_after(start, *limits_.total);
  }

  // One strand for each call keeps a close posted by abandon from overlapping the exchange, even
  // when several threads run the executor.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  std::shared_ptr<Exchange> exchange;
  support::Task<Outcome> task;
  if (url->tls) {
    auto tls_exchange = std::make_shared<ExchangeOf<beast::ssl_stream<beast::tcp_stream>>>(
        strand, tls_, tls_->context());
    // This copy is taken before the typed pointer moves into the task, and lets the code below
    // abandon either kind of stream.
    exchange = tls_exchange;
    task = support::spawn(strand, "http exchange",
                          run_exchange(std::move(tls_exchange), std::move(*url),
                                       std::shared_ptr<const OwnedRequest>(request),
                                       deadlines));
  } else {
    auto plain_exchange = std::make_shared<ExchangeOf<beast::tcp_stream>>(strand, nullptr);
    exchange = plain_exchange;
    task = support::spawn(strand, "http exchange",
                          run_exchange(std::move(plain_exchange), std::move(*url),
                                       std::shared_ptr<const OwnedRequest>(request),
                                       deadlines));
  }
  std::optional<support::TaskResult<Outcome>> result;
  try {
    result.emplace(co_await task.join());
  } catch (...) {
    // The caller gave up: the server sees the connection close now, not when the task ends.
    exchange->abandon();
    task.abort();
    throw;
  }
  // The outer layer is empty when the task ended without an outcome. The inner one is the
  // exchange's own Response or Failure, passed on as it is.
  if (!*result) {
    co_return std::unexpected(failure(FailureKind::other, "the request ended unexpectedly"));
  }
  co_return std::move(**result);
}

}  // namespace support::http
