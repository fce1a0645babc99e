#include "sarvin_wire/lan.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "secure_testing.hpp"
#include "support/timeout.hpp"
#include "transport_testing.hpp"

namespace sarvin_wire {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using support::Bytes;
using transport_testing::loopback_pair;
using transport_testing::Pool;

const TransportError kClosed{TransportError::Closed{}};

TransportError too_large(std::size_t len) {
  return TransportError{TransportError::TooLarge{len, 65536}};
}

Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

TEST(FrameRecord, PrefixIsTheBigEndianLength) {
  auto framed = lan::frame_record(pattern(65536));
  ASSERT_TRUE(framed.has_value());
  ASSERT_EQ(framed->size(), 65540u);
  EXPECT_EQ(Bytes(framed->begin(), framed->begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(Bytes(framed->begin() + 4, framed->end()), pattern(65536));

  EXPECT_EQ(lan::frame_record({}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(lan::frame_record(pattern(65537)), std::unexpected(too_large(65537)));
}

TEST(LanIo, GoneConnectionsAreClosedAndTheRestCarryTheirText) {
  for (auto error : {boost::system::error_code(asio::error::connection_reset),
                     boost::system::error_code(asio::error::connection_aborted),
                     boost::system::error_code(asio::error::broken_pipe),
                     boost::system::error_code(asio::error::eof)}) {
    EXPECT_EQ(lan::io(error), kClosed) << error.message();
  }
  const boost::system::error_code timed_out(asio::error::timed_out);
  EXPECT_EQ(lan::io(timed_out), (TransportError{TransportError::Io{timed_out.message()}}));
}

// What a raw peer writes, and the records (or the final error) the LAN stream reads from it.
struct ReceiveCase {
  std::string name;
  Bytes wire;
  std::vector<Bytes> records;
  TransportError end;
};

class LanReceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(LanReceive, ReadsRecordsWithTheirBoundaries) {
  const ReceiveCase& c = GetParam();
  Pool pool;
  auto [host, peer] = loopback_pair(pool.executor());
  asio::write(peer, asio::buffer(c.wire));
  peer.shutdown(tcp::socket::shutdown_send);
  auto halves = lan::from_tcp(std::move(host));
  EXPECT_FALSE(halves.relayed);
  pool.run([&]() -> asio::awaitable<void> {
    for (const Bytes& want : c.records) {
      auto got = co_await halves.stream->recv();
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(co_await halves.stream->recv(), std::unexpected(c.end));
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Wire, LanReceive,
    ::testing::Values(
        ReceiveCase{"EmptyRecord", {0, 0, 0, 0}, {Bytes{}}, kClosed},
        ReceiveCase{"BackToBack",
                    concat({{0, 0, 0, 3},
                            pattern(3),
                            {0, 0, 0, 0},
                            {0, 1, 0, 0},
                            pattern(65536, 9),
                            {0, 0, 0, 1},
                            {0x42}}),
                    {pattern(3), Bytes{}, pattern(65536, 9), Bytes{0x42}},
                    kClosed},
        // Records larger than the read-ahead are read into buffers of their own, each prefix
        // arriving with the tail of the record before it.
        ReceiveCase{"LargeRecordsBackToBack",
                    concat({{0, 0, 0x13, 0x88},
                            pattern(5000, 1),
                            {0, 0, 0xea, 0x60},
                            pattern(60000, 2),
                            {0, 0, 0, 2},
                            {5, 6},
                            {0, 0, 0x10, 0x01},
                            pattern(4097, 3)}),
                    {pattern(5000, 1), pattern(60000, 2), Bytes{5, 6}, pattern(4097, 3)},
                    kClosed},
        ReceiveCase{"OversizePrefix", concat({{0, 1, 0, 1}, pattern(100)}), {}, too_large(65537)},
        ReceiveCase{"LargestPrefix", {0xff, 0xff, 0xff, 0xff}, {}, too_large(0xffffffff)},
        ReceiveCase{"EndInsidePrefix", {0, 0}, {}, kClosed},
        ReceiveCase{"EndInsideRecord", concat({{0, 0, 0, 10}, pattern(4)}), {}, kClosed},
        ReceiveCase{
            "EndAfterWholeRecord", concat({{0, 0, 0, 2}, {7, 8}, {0}}), {Bytes{7, 8}}, kClosed}),
    [](const auto& info) { return info.param.name; });

TEST(LanReceive, ResetConnectionIsClosed) {
  Pool pool;
  auto [host, peer] = loopback_pair(pool.executor());
  const Bytes partial{0, 0, 0, 9, 1, 2};
  asio::write(peer, asio::buffer(partial));
  // Zero linger turns the close into a reset.
  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();
  auto halves = lan::from_tcp(std::move(host));
  EXPECT_EQ(pool.run(halves.stream->recv()), std::unexpected(kClosed));
}

// A receive given up on while a record is half read must not lose those bytes: the record
// arrives in pieces, and every receive but the last is cut off before its record is whole.
TEST(LanReceive, CancelledReceiveKeepsThePartlyReadRecord) {
  Pool pool;
  auto sockets = loopback_pair(pool.executor());
  tcp::socket& peer = sockets.second;
  auto halves = lan::from_tcp(std::move(sockets.first));
  const Bytes record = pattern(5000, 3);
  const Bytes wire = concat({{0, 0, 0x13, 0x88}, record, {0, 0, 0, 1}, {0x99}});
  pool.run([&]() -> asio::awaitable<void> {
    std::size_t cut = 0;
    for (std::size_t offset = 0; offset < 4 + record.size(); offset += 700) {
      const std::size_t n = std::min<std::size_t>(700, 4 + record.size() - offset);
      asio::write(peer, asio::buffer(wire.data() + offset, n));
      auto attempt =
          co_await support::with_timeout(std::chrono::milliseconds(20), halves.stream->recv());
      if (!attempt) {
        ++cut;
        continue;
      }
      EXPECT_EQ(offset + n, 4 + record.size()) << "a record came back before it was whole";
      EXPECT_EQ(*attempt, record);
    }
    EXPECT_GT(cut, 0u);
    asio::write(peer, asio::buffer(wire.data() + 4 + record.size(), 5));
    const Bytes last{0x99};
    EXPECT_EQ(co_await halves.stream->recv(), last);
  }());
}

// A receive on an empty socket waits for bytes before it takes a buffer: giving up on that
// wait, bytes trickling in after it (a prefix cut in two, a record after a pause) and the peer
// closing while it waits all come out as they would from a receive that had one.
TEST(LanReceive, WaitsOnAnEmptySocketAndReadsWhatArrivesAfter) {
  Pool pool;
  auto sockets = loopback_pair(pool.executor());
  tcp::socket& peer = sockets.second;
  auto halves = lan::from_tcp(std::move(sockets.first));
  const Bytes small = pattern(40, 7);
  const Bytes large = pattern(6000, 8);
  pool.run([&]() -> asio::awaitable<void> {
    using std::chrono::milliseconds;
    auto gave_up = co_await support::with_timeout(milliseconds(20), halves.stream->recv());
    EXPECT_FALSE(gave_up.has_value());
    for (const Bytes& record : {small, large, small}) {
      const Bytes wire = lan::frame_record(record).value();
      const std::array<std::size_t, 3> cuts{1, 4, wire.size()};  // inside the prefix, after it
      std::size_t at = 0;
      for (const std::size_t cut : cuts) {
        asio::write(peer, asio::buffer(wire.data() + at, cut - at));
        at = cut;
        if (at < wire.size()) {
          auto early = co_await support::with_timeout(milliseconds(10), halves.stream->recv());
          EXPECT_FALSE(early.has_value()) << "a record came back before it was whole";
        }
      }
      EXPECT_EQ(co_await halves.stream->recv(), record);
    }
    auto closing = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(milliseconds(20));
      peer.shutdown(tcp::socket::shutdown_send);
    });
    EXPECT_EQ(co_await halves.stream->recv(), std::unexpected(kClosed));
    closing.get();
  }());
}

// A buffer handed back is read into again; what it held before never shows, whether the next
// record is shorter or longer than the one it held, and small records between change nothing.
TEST(LanReceive, RecycledBuffersCarryOnlyTheNextRecord) {
  Pool pool;
  auto [host, peer] = loopback_pair(pool.executor());
  const std::vector<Bytes> records{pattern(60000, 1), pattern(5000, 2), pattern(65536, 3),
                                   pattern(3, 4),     pattern(60000, 5), pattern(4097, 6)};
  Bytes wire;
  for (const Bytes& r : records) {
    wire = concat({wire, lan::frame_record(r).value()});
  }
  asio::write(peer, asio::buffer(wire));
  peer.shutdown(tcp::socket::shutdown_send);
  auto halves = lan::from_tcp(std::move(host));
  pool.run([&]() -> asio::awaitable<void> {
    for (const Bytes& want : records) {
      auto got = co_await halves.stream->recv();
      EXPECT_EQ(got, want);
      if (got) {
        std::fill(got->begin(), got->end(), 0xee);  // what the reader left in it
        halves.stream->recycle(std::move(*got));
      }
    }
    EXPECT_EQ(co_await halves.stream->recv(), std::unexpected(kClosed));
  }());
}

// A record in parts leaves as the one record they make joined, also when the socket takes it
// a little at a time; beyond the parts one gathered write takes, it is joined first.
TEST(LanSend, SendsPartsAsOneRecord) {
  Pool pool;
  auto [host, peer] = loopback_pair(pool.executor());
  host.set_option(asio::socket_base::send_buffer_size(16 * 1024));
  peer.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  auto halves = lan::from_tcp(std::move(host));
  const std::vector<std::vector<Bytes>> records{
      {pattern(26, 1), pattern(60000, 2), pattern(16, 3)},
      {Bytes{}, pattern(1, 4), Bytes{}, pattern(9000, 5)},
      {},
      {pattern(10, 6), pattern(20, 7), pattern(30, 8), pattern(40, 9), pattern(50, 10)},
      {pattern(65000, 11), pattern(536, 12)}};
  Bytes want;
  for (const auto& parts : records) {
    Bytes joined;
    for (const Bytes& part : parts) {
      joined = concat({joined, part});
    }
    want = concat({want, lan::frame_record(joined).value()});
  }
  Bytes got;
  std::thread reader([&] {
    boost::system::error_code error;
    asio::read(peer, asio::dynamic_buffer(got), error);
    EXPECT_EQ(error, asio::error::eof);
  });
  pool.run([&]() -> asio::awaitable<void> {
    for (const auto& parts : records) {
      std::vector<support::ByteView> views(parts.begin(), parts.end());
      EXPECT_TRUE((co_await halves.sink->send_parts(views)).has_value());
    }
    const Bytes big = pattern(65536);
    const Bytes one = pattern(1);
    const std::array<support::ByteView, 2> oversize{support::ByteView(big), support::ByteView(one)};
    EXPECT_EQ(co_await halves.sink->send_parts(oversize), std::unexpected(too_large(65537)));
    co_await halves.sink->close();
  }());
  reader.join();
  EXPECT_EQ(got, want);
}

TEST(LanSend, WritesPrefixAndRecordAndRefusesOversizeRecords) {
  Pool pool;
  auto [host, peer] = loopback_pair(pool.executor());
  auto halves = lan::from_tcp(std::move(host));
  pool.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await halves.sink->send(pattern(65536, 1))).has_value());
    EXPECT_EQ(co_await halves.sink->send(pattern(65537)), std::unexpected(too_large(65537)));
    EXPECT_TRUE((co_await halves.sink->send({})).has_value());
    co_await halves.sink->close();
  }());
  Bytes got;
  boost::system::error_code error;
  asio::read(peer, asio::dynamic_buffer(got), error);
  EXPECT_EQ(error, asio::error::eof);
  // Nothing of the refused record reached the wire.
  EXPECT_EQ(got, concat({{0, 1, 0, 0}, pattern(65536, 1), {0, 0, 0, 0}}));
}

TEST(LanSend, DroppingTheSinkEndsTheSendingDirectionOnly) {
  Pool pool;
  auto [host, peer] = loopback_pair(pool.executor());
  auto halves = lan::from_tcp(std::move(host));
  halves.sink.reset();
  Bytes got;
  boost::system::error_code error;
  asio::read(peer, asio::dynamic_buffer(got), error);
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_TRUE(got.empty());
  // The read half still works.
  const Bytes wire{0, 0, 0, 2, 5, 6};
  asio::write(peer, asio::buffer(wire));
  EXPECT_EQ(pool.run(halves.stream->recv()), (Bytes{5, 6}));
}

TEST(LanSend, SendingToAGoneConnectionIsClosed) {
  Pool pool;
  auto [host, peer] = loopback_pair(pool.executor());
  auto halves = lan::from_tcp(std::move(host));
  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();
  pool.run([&]() -> asio::awaitable<void> {
    // The first sends may still land in the socket buffer; the reset shows up soon after.
    std::expected<void, TransportError> sent;
    for (int i = 0; i < 1000 && sent; ++i) {
      sent = co_await halves.sink->send(pattern(1000));
    }
    EXPECT_EQ(sent, std::unexpected(kClosed));
  }());
}

// Both halves at once from different threads, as the session's writer and reader use them.
TEST(LanHalves, CarryRecordsBothWaysAtOnce) {
  Pool pool(4);
  auto [a_socket, b_socket] = loopback_pair(pool.executor());
  auto a = lan::from_tcp(std::move(a_socket));
  auto b = lan::from_tcp(std::move(b_socket));
  constexpr int kRecords = 300;
  auto pump = [](transport::RecordSink& sink, std::uint8_t seed) -> asio::awaitable<void> {
    for (int i = 0; i < kRecords; ++i) {
      auto sent = co_await sink.send(pattern(static_cast<std::size_t>(i * 97 % 4000), seed + i));
      EXPECT_TRUE(sent.has_value());
    }
    co_await sink.close();
  };
  auto drain = [](transport::RecordStream& stream, std::uint8_t seed) -> asio::awaitable<void> {
    for (int i = 0; i < kRecords; ++i) {
      EXPECT_EQ(co_await stream.recv(), pattern(static_cast<std::size_t>(i * 97 % 4000), seed + i));
    }
    EXPECT_EQ(co_await stream.recv(), std::unexpected(kClosed));
  };
  auto f1 = asio::co_spawn(asio::make_strand(pool.executor()), pump(*a.sink, 1), asio::use_future);
  auto f2 = asio::co_spawn(asio::make_strand(pool.executor()), pump(*b.sink, 2), asio::use_future);
  auto f3 =
      asio::co_spawn(asio::make_strand(pool.executor()), drain(*b.stream, 1), asio::use_future);
  auto f4 =
      asio::co_spawn(asio::make_strand(pool.executor()), drain(*a.stream, 2), asio::use_future);
  f1.get();
  f2.get();
  f3.get();
  f4.get();
}

}  // namespace
}  // namespace sarvin_wire
