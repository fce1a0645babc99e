// One connection's record transport, LAN or relay, seen through two small interfaces: a sink
// that sends whole records and a stream that receives them, with record boundaries kept. The
// two halves may be used by two tasks at once; each half by one task at a time. A connection
// names its strand: tasks that drive the halves there never touch it from two threads at once.
// A pending recv may hold part of a record: it is awaited to completion, never abandoned.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "support/bytes.hpp"

namespace sarvin_wire {

struct TransportError {
  // The connection has ended: end of stream (also mid-record), reset, abort, broken pipe.
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  // A record above the limit was to be sent or was announced by the peer.
  struct TooLarge {
    std::size_t len;
    std::size_t max;
    bool operator==(const TooLarge&) const = default;
  };
  // Any other failure, with the underlying error's display text.
  struct Io {
    std::string text;
    bool operator==(const Io&) const = default;
  };

  using Kind = std::variant<Closed, TooLarge, Io>;
  Kind kind;

  [[nodiscard]] std::string message() const;

  bool operator==(const TransportError&) const = default;
};

namespace transport {

// The longest record either transport sends (and the LAN transport accepts).
inline constexpr std::size_t kMaxRecord = 65536;

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Completes once the whole record has been handed to the connection.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, TransportError>> send(
      support::Bytes record) = 0;
  // Sends one record made of `parts` joined in order, for a record whose pieces lie in
  // buffers of their own: a transport that can write them as they lie needs no buffer for the
  // whole. The parts must stay as they are until completion. By default they are joined and
  // handed to send().
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, TransportError>> send_parts(
      std::span<const support::ByteView> parts);
  // Ends the sending direction; failures are ignored.
  virtual boost::asio::awaitable<void> close() = 0;
};

class RecordStream {
 public:
  virtual ~RecordStream() = default;
  // The next whole record.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<support::Bytes, TransportError>>
  recv() = 0;
  // Hands back a record from recv() that the caller is done with, so that the stream may read
  // a later record into its buffer instead of allocating and clearing a new one. Its contents
  // are overwritten, never read. By default it is let go of.
  virtual void recycle(support::Bytes record) { (void)record; }
};

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

struct Halves {
  std::unique_ptr<RecordSink> sink;
  std::unique_ptr<RecordStream> stream;
  // The connection's strand: the session runs its writer and its reader here, so the
  // connection is driven from one thread at a time and a send needs no hop. Empty for a
  // transport that does not care (one in memory): the session then makes a strand of its own.
  std::optional<Strand> executor;
  // False for a LAN connection, true for a relay connection.
  bool relayed = false;
};

}  // namespace transport
}  // namespace sarvin_wire
