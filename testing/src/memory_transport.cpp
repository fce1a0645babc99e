/*
 * Joins two ends of a record transport inside one process. Two lanes of the given capacity carry
 * records, one towards the phone and one towards the host, and each is shared by the sink of one
 * end and the stream of the other. Closing or destroying a sink, or destroying a stream, closes
 * its lane, which the opposite end sees as a Closed error.
 */
#include "testing/memory_transport.hpp"

#include <memory>
#include <utility>

#include "support/channel.hpp"

namespace testing {
namespace {

using sarvin_wire::TransportError;
using sarvin_wire::transport::kMaxRecord;
using Lane = support::Channel<support::Bytes>;

class MemorySink final : public sarvin_wire::transport::RecordSink {
 public:
  explicit MemorySink(std::shared_ptr<Lane> lane) : lane_(std::move(lane)) {}
  ~MemorySink() override { lane_->close(); }

  boost::asio::awaitable<std::expected<void, TransportError>> send(support::Bytes record) override {
    // The size is checked before the lane is touched, so an oversized record fails alone and
    // leaves the lane open; a record of exactly kMaxRecord bytes passes.
    if (record.size() > kMaxRecord) {
      co_return std::unexpected(
          TransportError{TransportError::TooLarge{record.size(), kMaxRecord}});
    }
    const auto sent = co_await lane_->send(std::move(record));
    if (!sent) {
      co_return std::unexpected(TransportError{TransportError::Closed{}});
    }
    co_return std::expected<void, TransportError>{};
  }

  boost::asio::awaitable<void> close() override {
    lane_->close();
    co_return;
  }

 private:
  std::shared_ptr<Lane> lane_;
};

class MemoryStream final : public sarvin_wire::transport::RecordStream {
 public:
  explicit MemoryStream(std::shared_ptr<Lane> lane) : lane_(std::move(lane)) {}
  // Closing from the reading end makes the peer's later sends fail instead of filling a lane
  // nobody drains.
  ~MemoryStream() override { lane_->close(); }

  boost::asio::awaitable<std::expected<support::Bytes, TransportError>> recv() override {
    auto record = co_await lane_->receive();
    if (!record) {
      co_return std::unexpected(TransportError{TransportError::Closed{}});
    }
    co_return std::move(*record);
  }

 private:
  std::shared_ptr<Lane> lane_;
};

}  // namespace

MemoryConnection memory_connection(std::size_t capacity) {
  auto to_phone = std::make_shared<Lane>(capacity);
  auto to_host = std::make_shared<Lane>(capacity);
  MemoryConnection connection;
  connection.host.sink = std::make_unique<MemorySink>(to_phone);
  connection.host.stream = std::make_unique<MemoryStream>(to_host);
  connection.phone.sink = std::make_unique<MemorySink>(to_host);
  connection.phone.stream = std::make_unique<MemoryStream>(to_phone);
  return connection;
}

}  // namespace testing
