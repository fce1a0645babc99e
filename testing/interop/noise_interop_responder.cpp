// The host's responder on one loopback TCP connection, for an independent Noise implementation
// to drive (noise_interop.py). Records travel with the LAN framing: a 4-byte big-endian length,
// then the record. After an admitted handshake it opens one record from the peer and answers
// with one record of its own ("echo:" and the plaintext), then hangs up.
//
//   noise_interop_responder IDENTITY_HEX [--paired PUBLIC_KEY_HEX] [--pairing SAS TOKEN_HEX]
//
// Prints "port N" once listening, then "admitted candidate=I peer=HEX" or "refused TEXT", and
// "opened HEX" for the record it opened.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sarvin_wire/channel.hpp"
#include "sarvin_wire/identity.hpp"
#include "sarvin_wire/pairing.hpp"
#include "sarvin_wire/respond.hpp"
#include "support/encoding.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using sarvin_wire::TransportError;
using sarvin_wire::transport::kMaxRecord;

// as_tuple returns the error code as the first part of the result instead of throwing, so each
// socket failure below is an ordinary value to test.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Four codes that mean the connection is gone become Closed; the rest keep their text as Io. A
// stream that ends partway through a prefix or a record counts as Closed too, since async_read
// gives eof for it.
TransportError io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::connection_aborted || ec == asio::error::broken_pipe) {
    return TransportError{TransportError::Closed{}};
  }
  return TransportError{TransportError::Io{ec.message()}};
}

// Keeps only a reference, so the socket must outlive the sink; serve() declares the socket first
// in the same coroutine.
class TcpSink final : public sarvin_wire::transport::RecordSink {
 public:
  explicit TcpSink(tcp::socket& socket) : socket_(socket) {}

  asio::awaitable<std::expected<void, TransportError>> send(support::Bytes record) override {
    // Refused before a byte is written, so the peer's view of the framing stays intact.
    if (record.size() > kMaxRecord) {
      co_return std::unexpected(
          TransportError{TransportError::TooLarge{record.size(), kMaxRecord}});
    }
    // Prefix and record share one buffer, so a single write sends both. It lives in the
    // coroutine's frame until that write has ended.
    support::Bytes framed(4 + record.size());
    for (int i = 0; i < 4; ++i) {
      // Highest byte first: a record of 300 bytes gets the prefix 0, 0, 1, 44.
      framed[i] = static_cast<std::uint8_t>(record.size() >> (8 * (3 - i)));
    }
    std::copy(record.begin(), record.end(), framed.begin() + 4);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(framed), kTuple);
    if (ec) {
      co_return std::unexpected(io_error(ec));
    }
    co_return std::expected<void, TransportError>{};
  }

  asio::awaitable<void> close() override {
    boost::system::error_code ignored;
    // Ends only the sending direction: the peer still reads what was sent, then sees the end of
    // the stream. An error is ignored because the peer may have hung up already.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }

 private:
  tcp::socket& socket_;
};

class TcpStream final : public sarvin_wire::transport::RecordStream {
 public:
  explicit TcpStream(tcp::socket& socket) : socket_(socket) {}

  asio::awaitable<std::expected<support::Bytes, TransportError>> recv() override {
    std::uint8_t prefix[4];
    // Completes only when all four bytes are in or the read fails, so a prefix split across TCP
    // segments needs no handling here.
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(prefix), kTuple);
    if (ec) {
      co_return std::unexpected(io_error(ec));
    }
    std::size_t length = 0;
    for (const std::uint8_t b : prefix) {
      // The reverse of send(): 0, 0, 1, 44 gives 1, then 1 x 256 + 44 = 300.
      length = (length << 8) | b;
    }
    // Must come before the buffer is made: four bytes can announce almost 4 GiB, which would
    // otherwise be allocated on the peer's word.
    if (length > kMaxRecord) {
      co_return std::unexpected(TransportError{TransportError::TooLarge{length, kMaxRecord}});
    }
    support::Bytes record(length);
    auto [ec2, m] = co_await asio::async_read(socket_, asio::buffer(record), kTuple);
    if (ec2) {
      co_return std::unexpected(io_error(ec2));
    }
    co_return record;
  }

 private:
  tcp::socket& socket_;
};

// The flush matters when stdout is a pipe and so fully buffered: a driver waiting for the port
// line would otherwise get nothing while this program waits for a connection.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// parse() returns this only with `identity` set, so serve() dereferences it unchecked. `token` has
// meaning only beside `sas`.
struct Options {
  std::optional<sarvin_wire::identity::Identity> identity;
  std::optional<sarvin_wire::identity::PublicKey> paired;
  std::optional<std::string> sas;
  support::Bytes token;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  if (argc < 2) {
    return std::nullopt;
  }
  const auto secret = support::hex_decode(argv[1]);
  // The assignment inside the condition stores the identity and tests it at once; bytes that
  // from_bytes turns down end in the usage text.
  if (!secret || !(options.identity = sarvin_wire::identity::Identity::from_bytes(*secret))) {
    return std::nullopt;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option without its value fails the count test here and falls to the last branch, which
    // rejects the whole command line.
    if (arg == "--paired" && i + 1 < argc) {
      const auto key = support::hex_decode(argv[++i]);
      // The copy below takes its length from the input, so the size has to match the key's before
      // it runs.
      if (!key || key->size() != 32) {
        return std::nullopt;
      }
      options.paired.emplace();
      std::copy(key->begin(), key->end(), options.paired->begin());
    } else if (arg == "--pairing" && i + 2 < argc) {
      options.sas = argv[++i];
      const auto token = support::hex_decode(argv[++i]);
      if (!token) {
        return std::nullopt;
      }
      options.token = *token;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Both references point to locals of main(), which stay alive until io.run() has returned.
asio::awaitable<void> serve(tcp::acceptor& acceptor, const Options& options) {
  using sarvin_wire::respond::Candidate;
  auto [ec, socket] = co_await acceptor.async_accept(kTuple);
  if (ec) {
    say("accept failed: " + ec.message());
    co_return;
  }
  TcpSink sink(socket);
  TcpStream stream(socket);

  std::vector<Candidate> candidates;
  const std::optional<sarvin_wire::identity::PublicKey> paired = options.paired;
  // Added even without --paired, when its check turns every key down, so the pairing candidate is
  // second in the list whatever the options.
  candidates.emplace_back(support::SecretBytes(), [paired](const auto&, const auto& key) {
    return paired && *paired == key;
  });
  if (options.sas) {
    const auto payload = sarvin_wire::pairing::PairingPayload::create(
        options.identity->public_key(), "interop", support::SecretBytes(options.token),
        *options.sas);
    // The check accepts any key, so this candidate is told apart by its prologue, which comes from
    // the payload built above.
    candidates.emplace_back(payload.pairing_prologue(),
                            [](const auto&, const auto&) { return true; });
  }

  auto incoming =
      co_await sarvin_wire::respond::respond(sink, stream, *options.identity, candidates);
  if (!incoming) {
    say("refused " + incoming.error().message());
    co_await sink.close();
    co_return;
  }
  say("admitted candidate=" + std::to_string(incoming->candidate) +
      " peer=" + incoming->keys.remote_static_hash.to_hex());

  // Each direction has its own key and nonce prefix: the opener takes the receiving pair, the
  // sealer the sending pair.
  sarvin_wire::channel::Opener opener(incoming->keys.receive_key,
                                      incoming->keys.receive_nonce_prefix);
  sarvin_wire::channel::Sealer sealer(incoming->keys.send_key, incoming->keys.send_nonce_prefix);
  auto record = co_await stream.recv();
  if (!record) {
    say("recv failed: " + record.error().message());
    co_return;
  }
  auto opened = opener.open(*record);
  if (!opened) {
    say("open failed: " + opened.error().message());
    co_return;
  }
  say("opened " + support::hex_encode(*opened));
  support::Bytes reply = {'e', 'c', 'h', 'o', ':'};
  reply.insert(reply.end(), opened->begin(), opened->end());
  auto sealed = sealer.seal(reply);
  if (!sealed) {
    say("seal failed: " + sealed.error().message());
    co_return;
  }
  auto sent = co_await sink.send(std::move(*sealed));
  if (!sent) {
    say("send failed: " + sent.error().message());
  }
  co_await sink.close();
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s IDENTITY_HEX [--paired PUBLIC_KEY_HEX] [--pairing SAS TOKEN_HEX]\n",
                 argv[0]);
    return 2;
  }
  asio::io_context io;
  // Port 0 lets the system pick a free one. The constructor already listens, so a peer that
  // connects as soon as the port is printed waits in the queue until serve() accepts it.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  say("port " + std::to_string(acceptor.local_endpoint().port()));
  // Only queues the coroutine; it runs inside io.run(), which returns once serve() has ended and
  // no work is left.
  auto done = asio::co_spawn(io, serve(acceptor, *options), asio::use_future);
  io.run();
  // Rethrows an exception that escaped serve(). A refused handshake or a failed record is no
  // exception: it shows in the printed lines, and the exit status is still 0.
  done.get();
  return 0;
}
