#include "sarvin_wire/relay.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "support/child_process.hpp"
#include "support/channel.hpp"
#include "support/encoding.hpp"
#include "support/secret.hpp"
#include "support/task.hpp"
#include "support/text.hpp"
#include "support/tls_client.hpp"

namespace sarvin_wire::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using Received = std::expected<support::Bytes, TransportError>;

// With this token an operation hands back its error as the first element of a tuple instead of
// throwing, so each call site has to check it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Records the reader may hold for a stream that has not asked for them yet.
constexpr std::size_t kInboxCapacity = 8;

TransportError closed() {
  return TransportError{TransportError::Closed{}};
}
TransportError io_text(std::string text) {
  return TransportError{TransportError::Io{std::move(text)}};
}

// ---------------------------------------------------------------------------------------------
// Addresses

struct Address {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;         // always present
  std::string host_header;  // as the upgrade request names the server
  std::string target;       // path and query, at least "/"
};

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return support::equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::expected<Address, std::string> parse_address(std::string_view url) {
  Address address;
  std::string_view rest;
  if (starts_with_ignoring_case(url, "wss://")) {
    address.tls = true;
    rest = url.substr(6);
  } else if (starts_with_ignoring_case(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected("relay address is not a ws:// or wss:// address");
  }
  // Without any of these characters the result is npos: the whole rest is then the authority and
  // the path stays empty.
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // A fragment is not part of an HTTP request target, so it is cut off here.
  if (const std::size_t fragment = path.find('#'); fragment != std::string_view::npos) {
    path = path.substr(0, fragment);
  }
  // Control bytes, spaces and DEL would end up in the upgrade request's lines as they stand.
  const auto unsafe = [](std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte <= 0x20 || byte == 0x7F;
    });
  };
  if (unsafe(authority) || unsafe(path)) {
    return std::unexpected("relay address contains spaces or control characters");
  }
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("relay address must not carry user information");
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal has colons of its own, so the port is looked for only after the closing
  // bracket. Other hosts are split at their last colon.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected("relay address has an unclosed IPv6 literal");
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        return std::unexpected("relay address has text after its IPv6 literal");
      }
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    return std::unexpected("relay address has no host");
  }
  if (!port.empty()) {
    // The digit and length tests must come before std::stoul, which throws on text that is not a
    // number. Five digits can still reach 99999, so the upper bound is tested as well, and port 0
    // is refused.
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    if (!digits || std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return std::unexpected("relay address has an invalid port");
    }
  }
  address.host = std::string(host);
  address.port = port.empty() ? (address.tls ? "443" : "80") : std::string(port);
  // Kept as written, with brackets and any port, unlike host, which is used for name resolution
  // and the TLS setup.
  address.host_header = std::string(authority);
  address.target = path.empty() ? "/" : (path.starts_with('/') ? "" : "/") + std::string(path);
  return address;
}

// ---------------------------------------------------------------------------------------------
// The connection

bool means_gone(const boost::system::error_code& error) {
  // Errors that count as the connection having ended, reported as Closed rather than as Io with a
  // message. operation_aborted is among them because drop closes the socket under a pending read,
  // which then fails with that code.
  return error == websocket::error::closed || error == asio::error::eof ||
         error == asio::error::connection_reset || error == asio::error::connection_aborted ||
         error == asio::error::broken_pipe || error == asio::error::operation_aborted ||
         error == asio::ssl::error::stream_truncated;
}

// What the halves share. Every WebSocket operation runs on `strand`, the connection's strand
// that the halves name: a task already running there (the session's writer) calls Beast
// directly; anyone else reaches it by spawning a small coroutine there. Either way the
// connection is never touched from two threads at once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(Strand strand) : strand_(std::move(strand)), inbox_(kInboxCapacity) {}
  virtual ~Connection() = default;

  const Strand& strand() const { return strand_; }
  support::Channel<Received>& inbox() { return inbox_; }

  // Run on the strand only.
  virtual asio::awaitable<boost::system::error_code> write(support::Bytes record) = 0;
  // Ends the connection with a WebSocket closing handshake, whereas drop below closes the socket
  // at once and does not tell the peer.
  virtual asio::awaitable<void> close() = 0;
  virtual asio::awaitable<void> read_all() = 0;
  virtual void drop() = 0;

 protected:
  Strand strand_;
  support::Channel<Received> inbox_;
};

// Socket is the layer under the WebSocket: a TCP stream, or a TLS stream over one. The extra
// constructor arguments go to that layer, which needs the strand alone for TCP, and the strand and
// TLS context for TLS.
template <typename Socket>
class ConnectionOf final : public Connection {
 public:
  template <typename... Args>
  ConnectionOf(Strand strand, std::shared_ptr<TlsConfig> tls, Limits limits, Args&&... args)
      : Connection(std::move(strand)),
        tls_(std::move(tls)),
        limits_(limits),
        ws_(std::forward<Args>(args)...) {}

  const Limits& limits() const { return limits_; }

  websocket::stream<Socket>& ws() { return ws_; }

  // record is taken by value because asio::buffer only points at it: the coroutine's frame has to
  // keep the bytes alive until the write completes.
  asio::awaitable<boost::system::error_code> write(support::Bytes record) override {
    auto [error, n] = co_await ws_.async_write(asio::buffer(record), kTuple);
    (void)n;
    co_return error;
  }

  asio::awaitable<void> close() override {
    websocket::stream_base::timeout limits{};
    // Beast applies handshake_timeout to the closing handshake as well, so the limit set for
    // opening is replaced here by the one for closing. A peer that does not answer then makes
    // async_close fail, and the socket is dropped.
    limits.handshake_timeout = limits_.close;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    auto [error] = co_await ws_.async_close(websocket::close_reason{}, kTuple);
    if (error) {
      drop();
    }
  }

  // The only reader of the socket. After the stream has gone it keeps reading (and discarding)
  // so that a closing handshake can still complete.
  asio::awaitable<void> read_all() override {
    beast::flat_buffer buffer;
    bool stream_gone = false;
    for (;;) {
      auto [error, n] = co_await ws_.async_read(buffer, kTuple);
      // A failed read becomes an item too, so the stream receives the records read before the
      // failure first and then the reason for the end.
      Received item =
          error ? Received(std::unexpect, means_gone(error) ? closed() : io_text(error.message()))
                : Received(std::in_place, static_cast<const std::uint8_t*>(buffer.cdata().data()),
                           static_cast<const std::uint8_t*>(buffer.cdata().data()) + n);
      // Beast appends each message to the buffer. Left uncleared, the next item, which takes n
      // bytes from the start, would hold old bytes instead of the new message.
      buffer.consume(buffer.size());
      const bool last = !item.has_value();
      if (!stream_gone) {
        // The send fails once RelayStream's destructor has closed the inbox. From then on items
        // are read and thrown away.
        auto sent = co_await inbox_.send(std::move(item));
        stream_gone = !sent.has_value();
      }
      if (last) {
        // Reached after any read error, including a normal close by the peer, so the socket does
        // not stay open after the reader has ended.
        drop();
        co_return;
      }
    }
  }

  void drop() override {
    boost::system::error_code ignored;
    // The lowest layer is the TCP stream with or without TLS, so one body serves both kinds.
    // Closing makes pending operations end with an error, and the ignored error code lets drop run
    // again on a socket that is already closed.
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  // This depends on the declaration order: members are destroyed in reverse, so tls_ has to stay
  // above ws_.
  std::shared_ptr<TlsConfig> tls_;  // outlives the TLS stream that uses its context
  const Limits limits_;
  websocket::stream<Socket> ws_;
};

// Held by both halves; the last one to go closes the socket, which ends the reader.
struct Owner {
  explicit Owner(std::shared_ptr<Connection> c) : connection(std::move(c)) {}
  ~Owner() {
    // The last half may be released on any thread, so the close is posted to the strand instead of
    // being done here. The lambda's own pointer keeps the connection alive until it has run.
    asio::post(connection->strand(), [c = connection] { c->drop(); });
  }
  std::shared_ptr<Connection> connection;
};

// A free function rather than a direct call to the member: its frame holds the shared_ptr by
// value, so the connection survives while the spawned write runs, even if the waiting caller is
// cancelled.
asio::awaitable<boost::system::error_code> write_on_strand(std::shared_ptr<Connection> connection,
                                                           support::Bytes record) {
  co_return co_await connection->write(std::move(record));
}

asio::awaitable<void> close_on_strand(std::shared_ptr<Connection> connection) {
  co_await connection->close();
}

// Runs `operation` on `strand` and waits for it; `failed` stands for an operation that ended by
// an exception. Cancelling the wait aborts the operation through its task. co_spawn's own
// forwarding of cancellation is not used: in this Asio version it can emit on a signal that an
// operation finishing at the same moment on the other strand has already freed.
template <typename T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> operation, T failed) {
  // The strand is passed by copy and the operation moved in, so the new task does not depend on
  // this coroutine's frame for either of them.
  auto task = support::spawn(strand, "relay operation", std::move(operation));
  std::optional<support::TaskResult<T>> result;
  try {
    result.emplace(co_await task.join());
  } catch (...) {
    task.abort();
    throw;
  }
  // An empty result means that the operation threw, and the caller gets `failed` in its place.
  // Below, the first star opens the optional and the second the task's result.
  if (!*result) {
    co_return failed;
  }
  co_return std::move(**result);
}

// Gives closing a value to return, since on_strand has a parameter of type T and T therefore
// cannot be void.
asio::awaitable<bool> close_done(std::shared_ptr<Connection> connection) {
  co_await close_on_strand(std::move(connection));
  co_return true;
}

// Holds the connection itself and not the Owner. A reader that held the Owner would keep it alive,
// so letting go of both halves would no longer close the socket.
asio::awaitable<void> read_on_strand(std::shared_ptr<Connection> connection) {
  co_await connection->read_all();
}

class RelaySink final : public transport::RecordSink {
 public:
  explicit RelaySink(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}

  asio::awaitable<std::expected<void, TransportError>> send(support::Bytes record) override {
    // Checked before anything is written, so an oversized record leaves the connection usable. A
    // record of exactly kMaxRecord bytes passes.
    if (record.size() > transport::kMaxRecord) {
      co_return std::unexpected(
          TransportError{TransportError::TooLarge{record.size(), transport::kMaxRecord}});
    }
    auto& connection = owner_->connection;
    boost::system::error_code error;
    if (connection->strand().running_in_this_thread()) {
      error = co_await connection->write(std::move(record));
    } else {
      // operation_aborted stands in for a write task that threw, so that case also reaches the
      // caller as Closed.
      error = co_await on_strand(connection->strand(),
                                 write_on_strand(connection, std::move(record)),
                                 boost::system::error_code(asio::error::operation_aborted));
    }
    // Whatever the write error was, the sink reports Closed; the detailed text of a failure comes
    // only through the stream.
    if (error) {
      co_return std::unexpected(closed());
    }
    co_return std::expected<void, TransportError>();
  }

  asio::awaitable<void> close() override {
    // The flag is set before the first suspension, so a second call returns at once, even while
    // the first is still waiting for the handshake.
    if (std::exchange(closed_, true)) {
      co_return;
    }
    auto& connection = owner_->connection;
    (void)co_await on_strand(connection->strand(), close_done(connection), false);
  }

 private:
  std::shared_ptr<Owner> owner_;
  bool closed_ = false;
};

class RelayStream final : public transport::RecordStream {
 public:
  explicit RelayStream(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  // Closing the inbox makes the reader's next send fail, which switches it to discarding. This
  // runs before owner_ is released, so the connection is still there.
  ~RelayStream() override { owner_->connection->inbox().close(); }

  // The first error is final: it is stored, and later calls return it again without touching the
  // inbox. An inbox that ends without an error item counts as Closed.
  asio::awaitable<std::expected<support::Bytes, TransportError>> recv() override {
    if (final_) {
      co_return std::unexpected(*final_);
    }
    auto item = co_await owner_->connection->inbox().receive();
    if (!item) {
      final_ = closed();
      co_return std::unexpected(*final_);
    }
    if (!item->has_value()) {
      // Copied here because the item itself is moved out to the caller just below.
      final_ = item->error();
    }
    co_return std::move(*item);
  }

 private:
  std::shared_ptr<Owner> owner_;
  std::optional<TransportError> final_;  // the reader has ended with this
};

// ---------------------------------------------------------------------------------------------
// Opening

template <typename Socket>
void configure(websocket::stream<Socket>& ws, const Limits& connection) {
  // Beast fails the read of a message above this size, and read_all then ends the connection.
  ws.read_message_max(kMaxMessage);
  ws.write_buffer_bytes(kSocketBufferSize);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = connection.open;
  // With no idle limit and no pings, a connection that carries nothing for a long time is not
  // closed from this side.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
}

// Resolves and connects the TCP stream underneath; the error text on failure.
asio::awaitable<std::optional<std::string>> connect_tcp(beast::tcp_stream& stream,
                                                        const Address& address) {
  tcp::resolver resolver(stream.get_executor());
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(address.host, address.port, kTuple);
  if (resolve_error) {
    co_return resolve_error.message();
  }
  // Given the whole list of endpoints, Beast tries them in turn until one accepts, so the error is
  // reported only when none did.
  auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, kTuple);
  (void)endpoint;
  if (connect_error) {
    co_return connect_error.message();
  }
  boost::system::error_code ignored;
  // Switches off Nagle's algorithm so that small records are not held back. A failure is ignored
  // because the connection still works without the option.
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::nullopt;
}

template <typename Socket>
asio::awaitable<std::expected<void, std::string>> upgrade(websocket::stream<Socket>& ws,
                                                          const Address& address,
                                                          const Limits& limits,
                                                          const support::SecretBytes& hello) {
  // The options have to be set before the handshake, whose time limit is among them.
  configure(ws, limits);
  auto [error] = co_await ws.async_handshake(address.host_header, address.target, kTuple);
  if (error) {
    co_return std::unexpected(error.message());
  }
  // The room goes out as a text message, and the switch to binary after it applies to the records
  // that follow. Moving either call would send a message with the wrong type.
  ws.text(true);
  auto [hello_error, n] = co_await ws.async_write(asio::buffer(hello.data(), hello.size()), kTuple);
  (void)n;
  if (hello_error) {
    co_return std::unexpected(hello_error.message());
  }
  ws.binary(true);
  co_return std::expected<void, std::string>();
}

using Opened = std::expected<std::shared_ptr<Connection>, std::string>;

asio::awaitable<Opened> open_plain(Strand strand, Address address, Limits limits,
                                   support::SecretBytes hello) {
  // The connection is created before anything is opened because it contains the stream. If a later
  // step fails, returning releases the only pointer to it, and the socket closes with it.
  auto connection =
      std::make_shared<ConnectionOf<beast::tcp_stream>>(strand, nullptr, limits, strand);
  auto& ws = connection->ws();
  if (auto error = co_await connect_tcp(beast::get_lowest_layer(ws), address)) {
    co_return std::unexpected(std::move(*error));
  }
  if (auto upgraded = co_await upgrade(ws, address, limits, hello); !upgraded) {
    co_return std::unexpected(std::move(upgraded.error()));
  }
  co_return connection;
}

asio::awaitable<Opened> open_tls(Strand strand, Address address, Limits limits,
                                 support::SecretBytes hello, std::shared_ptr<TlsConfig> tls) {
  // Fetched in a statement of its own because tls is moved from in the call below; reading it
  // among those arguments could find a null pointer.
  auto& context = tls->context();
  auto connection = std::make_shared<ConnectionOf<beast::ssl_stream<beast::tcp_stream>>>(
      strand, std::move(tls), limits, strand, context);
  auto& ws = connection->ws();
  if (auto error = co_await connect_tcp(beast::get_lowest_layer(ws), address)) {
    co_return std::unexpected(std::move(*error));
  }
  // Acts on the SSL handle that the handshake below uses, so it has to come before it. The host is
  // passed without IPv6 brackets.
  if (auto prepared = support::tls::prepare(ws.next_layer().native_handle(), address.host);
      !prepared) {
    co_return std::unexpected(std::move(prepared.error()));
  }
  // The TLS handshake needs the connected TCP stream, and the upgrade needs the finished TLS
  // layer, so these steps cannot change places.
  auto [tls_error] =
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tls_error) {
    co_return std::unexpected(tls_error.message());
  }
  if (auto upgraded = co_await upgrade(ws, address, limits, hello); !upgraded) {
    co_return std::unexpected(std::move(upgraded.error()));
  }
  co_return connection;
}

asio::awaitable<Opened> open(Strand strand, Address address, Limits limits,
                             support::SecretBytes hello, std::shared_ptr<TlsConfig> tls) {
  // A null configuration is what selects a plain connection; connect fills it in only for wss
  // addresses.
  if (tls) {
    co_return co_await open_tls(std::move(strand), std::move(address), limits, std::move(hello),
                                std::move(tls));
  }
  co_return co_await open_plain(std::move(strand), std::move(address), limits, std::move(hello));
}

// The room's name as the first message carries it, in memory that wipes itself.
support::SecretBytes hello_secret(support::ByteView room) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each byte becomes two lower-case digits, high half first, so 0xA7 is written as "a7" and an
  // empty room gives an empty message. The text must stay the same as that of hello_text.
  support::SecretBytes hello(room.size() * 2);
  for (std::size_t i = 0; i < room.size(); ++i) {
    hello.data()[2 * i] = static_cast<std::uint8_t>(kDigits[room[i] >> 4]);
    hello.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[room[i] & 0x0F]);
  }
  return hello;
}

// What trust_root_for_testing put in place of the shared configuration.
struct TestingOverride {
  // Guards config, which one thread may replace while another reads it in tls_config.
  std::mutex mutex;
  std::shared_ptr<TlsConfig> config;
};

TestingOverride& testing_override() {
  // Built on first use, which C++ makes safe against several threads arriving at once.
  static TestingOverride instance;
  return instance;
}

}  // namespace

std::string hello_text(support::ByteView room) {
  return support::hex_encode(room, support::HexCase::Lower);
}

std::expected<std::shared_ptr<TlsConfig>, std::string> tls_config() {
  {
    // The lock covers only the copy of the pointer and is released before the shared configuration
    // is asked for.
    TestingOverride& override = testing_override();
    std::lock_guard lock(override.mutex);
    if (override.config) {
      return override.config;
    }
  }
  return support::tls::client_config();
}

std::size_t builtin_root_count() {
  return support::tls::builtin_root_count();
}

std::expected<void, std::string> trust_root_for_testing(std::string_view pem) {
  // The certificate is parsed before the lock is taken, so bad PEM text returns an error and
  // leaves an earlier override in place. Connections already open keep the configuration they
  // hold; a new one applies to later tls_config calls.
  auto config = support::tls::client_config_trusting(pem);
  if (!config) {
    return std::unexpected(std::move(config.error()));
  }
  TestingOverride& override = testing_override();
  std::lock_guard lock(override.mutex);
  override.config = std::move(*config);
  return {};
}

// Failures while opening come back as Io with a text, whether they stem from the address, TLS, the
// network or the upgrade.
asio::awaitable<std::expected<transport::Halves, TransportError>> connect(std::string url,
                                                                          support::ByteView room,
                                                                          Limits limits) {
  support::process::ignore_broken_pipe();
  // The room is copied before the first suspension, so the caller's bytes must be valid when the
  // coroutine starts but not for the whole opening.
  support::SecretBytes hello = hello_secret(room);
  auto address = parse_address(url);
  if (!address) {
    co_return std::unexpected(io_text(std::move(address.error())));
  }
  std::shared_ptr<TlsConfig> tls;
  if (address->tls) {
    auto config = tls_config();
    if (!config) {
      co_return std::unexpected(io_text(std::move(config.error())));
    }
    tls = std::move(*config);
  }
  // One strand carries the opening, the reader, the writes and the close, and it runs on the
  // caller's executor.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  // Named rather than temporaries inside the co_await, which GCC 12 may destroy twice.
  Opened ended(std::unexpect, "the relay connection ended unexpectedly");
  auto opening = open(strand, std::move(*address), limits, std::move(hello), std::move(tls));
  auto opened = co_await on_strand(strand, std::move(opening), std::move(ended));
  if (!opened) {
    co_return std::unexpected(io_text(std::move(opened.error())));
  }
  std::shared_ptr<Connection> connection = std::move(*opened);
  // Started only after the hello is written, since the opening and the reader must not read the
  // socket together. Messages that arrive before the first recv wait in the inbox.
  support::spawn(strand, "relay reader", read_on_strand(connection));
  auto owner = std::make_shared<Owner>(connection);
  transport::Halves halves;
  halves.sink = std::make_unique<RelaySink>(owner);
  halves.stream = std::make_unique<RelayStream>(owner);
  halves.relayed = true;
  // A task that the caller runs on this executor is already on the strand, so its sends take the
  // direct path in RelaySink::send without spawning a task for each record.
  halves.executor = strand;
  co_return halves;
}

}  // namespace sarvin_wire::relay
