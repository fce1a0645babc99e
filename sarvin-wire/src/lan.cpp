#include "sarvin_wire/lan.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "support/child_process.hpp"

namespace sarvin_wire::lan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using transport::kMaxRecord;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Room for one whole record with its prefix and as much again to read ahead into.
constexpr std::size_t kReadBufferSize = 2 * (kPrefixSize + kMaxRecord);
// Where the buffer starts: enough for the small records of an idle or input-only session.
constexpr std::size_t kInitialReadBufferSize = 4096;
constexpr std::string_view kWriteZero = "write accepted no bytes";
// Parts a record may come in and still leave in one gathered write.
constexpr std::size_t kMaxParts = 4;
// Operations that complete at once never give the thread back to the executor. After this many
// in a row, one goes through the reactor anyway, so a long burst of records cannot keep other
// work on the same executor waiting.
constexpr unsigned kMaxImmediate = 16;

std::array<std::uint8_t, kPrefixSize> prefix_of(std::size_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::size_t read_prefix(const std::uint8_t* p) {
  return (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) |
         std::size_t{p[3]};
}

TransportError too_large(std::size_t len) {
  return TransportError{TransportError::TooLarge{len, kMaxRecord}};
}

// A cancelled operation is the caller's cancellation, not a transport failure: it leaves the
// way every other awaited operation does.
void rethrow_cancellation(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) {
    throw boost::system::system_error(error);
  }
}

class LanSink final : public transport::RecordSink {
 public:
  explicit LanSink(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}
  ~LanSink() override { shut_down(); }

  asio::awaitable<std::expected<void, TransportError>> send(support::Bytes record) override {
    const support::ByteView part(record);
    co_return co_await send_parts(std::span(&part, 1));
  }

  asio::awaitable<std::expected<void, TransportError>> send_parts(
      std::span<const support::ByteView> parts) override {
    if (parts.size() > kMaxParts) {
      co_return co_await RecordSink::send_parts(parts);
    }
    std::size_t size = 0;
    for (const auto part : parts) {
      size += part.size();
    }
    if (size > kMaxRecord) {
      co_return std::unexpected(too_large(size));
    }
    if (broken_) {
      co_return std::unexpected(TransportError{TransportError::Closed{}});
    }
    // Prefix and parts leave in one gathered write: no copy of the record, one system call.
    const auto prefix = prefix_of(size);
    std::array<asio::const_buffer, kMaxParts + 1> buffers;
    buffers[0] = asio::buffer(prefix);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      buffers[i + 1] = asio::buffer(parts[i]);
    }
    const std::span<asio::const_buffer> all(buffers.data(), parts.size() + 1);
    const std::size_t total = prefix.size() + size;
    // The socket is non-blocking: a record that fits in the send buffer goes now, without a
    // round through the reactor and the scheduler (a wake-up and a thread hop per record);
    // only what does not fit waits for the socket to become writable.
    boost::system::error_code error;
    std::size_t written = 0;
    if (++immediate_ < kMaxImmediate) {
      written = socket_->write_some(all, error);
      if (error == asio::error::would_block || error == asio::error::try_again) {
        error.clear();
        written = 0;
      }
    }
    if (written < total) {
      immediate_ = 0;
    }
    if (!error && written < total) {
      // What is left: the buffers from the first not written in full, that one cut.
      std::size_t first = 0;
      std::size_t skip = written;
      while (skip >= all[first].size()) {
        skip -= all[first].size();
        ++first;
      }
      all[first] += skip;
      auto [rest_error, rest_written] =
          co_await asio::async_write(*socket_, all.subspan(first), kTuple);
      error = rest_error;
      written += rest_written;
    }
    if (error || written != total) {
      // Part of a record may be on the wire: nothing sent after it could be framed correctly.
      broken_ = true;
      shut_down();
      rethrow_cancellation(error);
      if (!error) {
        co_return std::unexpected(TransportError{TransportError::Io{std::string(kWriteZero)}});
      }
      co_return std::unexpected(io(error));
    }
    co_return std::expected<void, TransportError>();
  }

  asio::awaitable<void> close() override {
    shut_down();
    co_return;
  }

 private:
  void shut_down() {
    if (shut_down_) {
      return;
    }
    shut_down_ = true;
    boost::system::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::shared_ptr<tcp::socket> socket_;
  bool shut_down_ = false;
  bool broken_ = false;
  unsigned immediate_ = 0;  // records written at once since the last wait in the reactor
};

class LanStream final : public transport::RecordStream {
 public:
  explicit LanStream(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}

  // Everything read so far lives in the object, not in the coroutine: a receive cancelled while
  // it waits leaves the bytes of a partly read record here for the next one.
  asio::awaitable<std::expected<support::Bytes, TransportError>> recv() override {
    for (;;) {
      std::array<asio::mutable_buffer, 2> space;
      if (!record_.empty()) {
        if (filled_ == record_.size()) {
          filled_ = 0;
          co_return std::exchange(record_, support::Bytes());
        }
        // The rest of a large record goes straight into its own buffer; only a little more is
        // read ahead behind it, enough for the next prefix or a few small records.
        if (buffer_.size() < kInitialReadBufferSize) {
          grow(kInitialReadBufferSize);
        }
        space = {asio::buffer(record_.data() + filled_, record_.size() - filled_),
                 asio::buffer(buffer_.data() + end_,
                              std::min(buffer_.size() - end_, kInitialReadBufferSize))};
      } else {
        std::size_t need = kPrefixSize;
        const std::size_t held = end_ - begin_;
        if (held >= kPrefixSize) {
          const std::size_t length = read_prefix(buffer_.data() + begin_);
          if (length > kMaxRecord) {
            co_return std::unexpected(too_large(length));
          }
          need = kPrefixSize + length;
          const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_ + kPrefixSize);
          if (held >= need) {
            // A buffer handed back is kept only from one large record to the next: a session
            // that has gone back to small records does not hold one.
            spare_ = support::Bytes();
            support::Bytes record(first, first + static_cast<std::ptrdiff_t>(length));
            begin_ += need;
            if (begin_ == end_) {
              begin_ = end_ = 0;
            }
            co_return record;
          }
          if (length > kInitialReadBufferSize) {
            // A record larger than the read-ahead (a video chunk) is not read into the buffer
            // and copied out of it: what has arrived moves to the record's own buffer, and the
            // rest is read there. A buffer handed back after the last one is used again: only
            // the bytes it lacks are cleared, none when it is as long.
            record_ = std::exchange(spare_, support::Bytes());
            record_.resize(length);
            filled_ = held - kPrefixSize;
            std::copy(first, first + static_cast<std::ptrdiff_t>(filled_), record_.begin());
            begin_ = end_ = 0;
            continue;
          }
        }
        if (buffer_.size() - begin_ < need && begin_ != 0) {
          std::memmove(buffer_.data(), buffer_.data() + begin_, held);
          begin_ = 0;
          end_ = held;
        }
        // The buffer grows only when a record needs it: an idle session that only ever sees
        // small records keeps a small one.
        if (buffer_.size() < need || buffer_.size() == end_) {
          grow(need);
        }
        space = {asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                 asio::mutable_buffer()};
      }
      // Bytes already waiting are taken now (the socket is non-blocking); only an empty socket
      // costs a round through the reactor and the scheduler.
      boost::system::error_code error = asio::error::would_block;
      std::size_t n = 0;
      const bool tried = ++immediate_ < kMaxImmediate;
      if (tried) {
        n = socket_->read_some(space, error);
      }
      if (error == asio::error::would_block || error == asio::error::try_again) {
        immediate_ = 0;
        if (tried && record_.empty() && begin_ == end_) {
          // Nothing is held and the socket is empty: an idle session waits without a buffer
          // (most sessions are idle most of the time), and takes one again when bytes arrive.
          buffer_ = support::Bytes();
          begin_ = end_ = 0;
          auto [waited] = co_await socket_->async_wait(tcp::socket::wait_read, kTuple);
          if (waited) {
            rethrow_cancellation(waited);
            co_return std::unexpected(io(waited));
          }
          continue;
        }
        std::tie(error, n) = co_await socket_->async_read_some(space, kTuple);
      }
      const std::size_t to_record = std::min(n, space[0].size());
      if (!record_.empty()) {
        filled_ += to_record;
        end_ += n - to_record;
      } else {
        end_ += n;
      }
      if (error) {
        rethrow_cancellation(error);
        co_return std::unexpected(io(error));
      }
    }
  }

  void recycle(support::Bytes record) override {
    if (record.capacity() > kInitialReadBufferSize) {
      spare_ = std::move(record);
    }
  }

 private:
  void grow(std::size_t need) {
    std::size_t size = std::max<std::size_t>(buffer_.size() * 2, kInitialReadBufferSize);
    while (size < need) {
      size *= 2;
    }
    size = std::min(size, kReadBufferSize);
    if (size > buffer_.size()) {
      buffer_.resize(size);
    }
  }

  std::shared_ptr<tcp::socket> socket_;
  support::Bytes buffer_;
  std::size_t begin_ = 0;   // first unconsumed byte
  std::size_t end_ = 0;     // one past the last byte read
  support::Bytes record_;   // a large record being read into its own buffer, when not empty
  std::size_t filled_ = 0;  // how much of `record_` has arrived
  support::Bytes spare_;    // a large record's buffer handed back, for the next one
  unsigned immediate_ = 0;  // reads done at once since the last wait in the reactor
};

}  // namespace

std::expected<support::Bytes, TransportError> frame_record(support::ByteView record) {
  if (record.size() > kMaxRecord) {
    return std::unexpected(too_large(record.size()));
  }
  const auto prefix = prefix_of(record.size());
  support::Bytes framed;
  framed.reserve(prefix.size() + record.size());
  framed.insert(framed.end(), prefix.begin(), prefix.end());
  framed.insert(framed.end(), record.begin(), record.end());
  return framed;
}

transport::Halves from_tcp(tcp::socket socket) {
  support::process::ignore_broken_pipe();
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Non-blocking from the start: no operation has to change the socket's mode flags on the
  // fly, and the fast paths of both halves try the socket before waiting in the reactor.
  socket.non_blocking(true, ignored);
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  transport::Halves halves;
  halves.executor = asio::make_strand(shared->get_executor());
  halves.sink = std::make_unique<LanSink>(shared);
  halves.stream = std::make_unique<LanStream>(shared);
  halves.relayed = false;
  return halves;
}

TransportError io(const boost::system::error_code& error) {
  if (error == asio::error::connection_reset || error == asio::error::connection_aborted ||
      error == asio::error::broken_pipe || error == asio::error::eof) {
    return TransportError{TransportError::Closed{}};
  }
  return TransportError{TransportError::Io{error.message()}};
}

}  // namespace sarvin_wire::lan
