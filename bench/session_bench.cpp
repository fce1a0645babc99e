// Secure session speed over loopback TCP. Video chunks carried by a session (sealed, framed,
// opened, decoded) are set against two baselines measured in the same run, since absolute
// figures on a shared machine say little: a plain TCP socket moving the same bytes, and the
// serial bound of this design, where each record is sealed and then written (the time of
// sealing the batch plus the time of writing it). After the table, a control frame's delay
// behind a full video lane is measured in record times (the time one video record takes at the
// session's own throughput): at the writer, where at most the record already being written may
// go first, and at the peer, where the socket buffers add their share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sarvin_wire/channel.hpp"
#include "sarvin_wire/frame.hpp"
#include "sarvin_wire/lan.hpp"
#include "sarvin_wire/session.hpp"
#include "timing_reporter.hpp"

namespace {

namespace asio = boost::asio;
namespace session = sarvin_wire::session;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using sarvin_wire::VideoChunk;
using support::Bytes;

constexpr std::size_t kChunkBytes = 60000;
constexpr std::uint16_t kChunksPerFrame = 10;
constexpr std::uint32_t kFramesPerBatch = 40;
constexpr std::size_t kChunksPerBatch = std::size_t{kChunksPerFrame} * kFramesPerBatch;
constexpr std::size_t kHuge = std::size_t{1} << 40;

// One chunk of video data as the session sends it.
std::vector<VideoChunk> frame(std::uint32_t id, std::uint16_t chunks) {
  std::vector<VideoChunk> out;
  for (std::uint16_t i = 0; i < chunks; ++i) {
    out.push_back(VideoChunk{.frame_id = id,
                             .index = i,
                             .count = chunks,
                             .keyframe = id == 0 && i == 0,  // a key frame would replace the queue
                             .width = 1920,
                             .height = 1080,
                             .data = Bytes(kChunkBytes, static_cast<std::uint8_t>(id + i))});
  }
  return out;
}

// One chunk's frame as encoded, and what its record is on the wire: the LAN length prefix,
// then the record (counter, frame, tag).
const std::size_t kFrameBytes = [] {
  auto wire = sarvin_wire::frame::encode(frame(1, 1).front());
  if (!wire) {
    std::abort();
  }
  return wire->size();
}();
const std::size_t kRecordWireBytes =
    sarvin_wire::lan::kPrefixSize + sarvin_wire::channel::kRecordOverhead + kFrameBytes;

class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

std::pair<tcp::socket, tcp::socket> loopback_pair(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(executor);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  return {std::move(accepted), std::move(client)};
}

sarvin_wire::noise::Key key(std::uint8_t seed) {
  sarvin_wire::noise::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) {
    k.data()[i] = static_cast<std::uint8_t>(seed + i);
  }
  return k;
}

// Both ends of one session over loopback TCP.
struct Ends {
  std::optional<session::Session> host;
  std::optional<session::Session> phone;
};

Ends connect(Runtime& runtime, std::optional<int> socket_buffer,
             std::function<sarvin_wire::transport::Halves(sarvin_wire::transport::Halves)>
                 wrap_host = nullptr) {
  auto [host_socket, phone_socket] = loopback_pair(runtime.executor());
  if (socket_buffer) {
    host_socket.set_option(asio::socket_base::send_buffer_size(*socket_buffer));
    phone_socket.set_option(asio::socket_base::receive_buffer_size(*socket_buffer));
  }
  sarvin_wire::noise::SessionKeys host_keys{
      .send_key = key(1),
      .receive_key = key(101),
      .remote_static_hash = sarvin_wire::identity::PeerId::of(sarvin_wire::identity::PublicKey{}),
      .send_nonce_prefix = {1, 2, 3, 4},
      .receive_nonce_prefix = {5, 6, 7, 8}};
  sarvin_wire::noise::SessionKeys phone_keys{
      .send_key = key(101),
      .receive_key = key(1),
      .remote_static_hash = sarvin_wire::identity::PeerId::of(sarvin_wire::identity::PublicKey{}),
      .send_nonce_prefix = {5, 6, 7, 8},
      .receive_nonce_prefix = {1, 2, 3, 4}};
  auto host_halves = sarvin_wire::lan::from_tcp(std::move(host_socket));
  if (wrap_host) {
    host_halves = wrap_host(std::move(host_halves));
  }
  Ends ends;
  ends.host.emplace(session::start_with_limits(runtime.executor(), std::move(host_keys),
                                               std::move(host_halves), kHuge, kHuge));
  ends.phone.emplace(session::start_with_limits(runtime.executor(), std::move(phone_keys),
                                                sarvin_wire::lan::from_tcp(std::move(phone_socket)),
                                                kHuge, kHuge));
  return ends;
}

template <typename T>
T run(Runtime& runtime, asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(runtime.executor()), std::move(body), asio::use_future)
      .get();
}

// The baseline: the same bytes, in writes of one record's wire size, on a plain socket, written
// and read the way the LAN transport does it: a non-blocking socket, each write and read tried
// at once and left to the reactor only when the socket is not ready (and after 16 in a row), so
// that the two sides differ by the session's own work and nothing else.
constexpr unsigned kMaxImmediate = 16;

asio::awaitable<void> write_records(tcp::socket& socket, const Bytes& record, std::size_t count) {
  unsigned immediate = 0;
  for (std::size_t i = 0; i < count; ++i) {
    boost::system::error_code error;
    std::size_t written = 0;
    if (++immediate < kMaxImmediate) {
      written = socket.write_some(asio::buffer(record), error);
    }
    if (written < record.size()) {
      immediate = 0;
      co_await asio::async_write(socket,
                                 asio::buffer(record.data() + written, record.size() - written),
                                 asio::use_awaitable);
    }
  }
}

asio::awaitable<void> read_bytes(tcp::socket& socket, Bytes& buffer, std::size_t total) {
  unsigned immediate = 0;
  while (total > 0) {
    const auto space = asio::buffer(buffer.data(), std::min(buffer.size(), total));
    boost::system::error_code error = asio::error::would_block;
    std::size_t n = 0;
    if (++immediate < kMaxImmediate) {
      n = socket.read_some(space, error);
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
      immediate = 0;
      n = co_await socket.async_read_some(space, asio::use_awaitable);
    } else if (error) {
      throw boost::system::system_error(error);
    }
    total -= n;
  }
}

void BM_PlainTcp(benchmark::State& state) {
  Runtime runtime;
  auto [writer, reader] = loopback_pair(runtime.executor());
  writer.set_option(tcp::no_delay(true));
  writer.non_blocking(true);
  reader.non_blocking(true);
  const Bytes record(kRecordWireBytes, 0x5a);
  Bytes buffer(2 * kRecordWireBytes);
  for (auto _ : state) {
    auto sent = asio::co_spawn(asio::make_strand(runtime.executor()),
                               write_records(writer, record, kChunksPerBatch), asio::use_future);
    run(runtime, read_bytes(reader, buffer, kChunksPerBatch * kRecordWireBytes));
    sent.get();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kChunksPerBatch * kRecordWireBytes));
}
BENCHMARK(BM_PlainTcp)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Video through a secure session: queued frames, chunk by chunk, to the peer's receiver.
void BM_SessionVideo(benchmark::State& state) {
  Runtime runtime;
  Ends ends = connect(runtime, std::nullopt);
  std::uint32_t next_id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<VideoChunk>> frames;
    for (std::uint32_t f = 0; f < kFramesPerBatch; ++f) {
      frames.push_back(frame(next_id++, kChunksPerFrame));
    }
    state.ResumeTiming();
    for (auto& f : frames) {
      (void)ends.host->sender.push_video(std::move(f));
    }
    run(runtime, [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < kChunksPerBatch; ++i) {
        auto got = co_await ends.phone->receiver.recv();
        if (!got) {
          std::fprintf(stderr, "session_bench: %s\n", got.error().message().c_str());
          std::abort();
        }
      }
    }());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kChunksPerBatch * kRecordWireBytes));
}
BENCHMARK(BM_SessionVideo)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The other half of the serial bound: sealing the batch's records one after another, in place,
// on one thread.
void BM_SealRecords(benchmark::State& state) {
  sarvin_wire::channel::Sealer sealer(key(1), {1, 2, 3, 4});
  Bytes record(sarvin_wire::channel::kRecordOverhead + kFrameBytes, 0x5a);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kChunksPerBatch; ++i) {
      if (!sealer.seal_in_place(record)) {
        std::abort();
      }
    }
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kChunksPerBatch * kRecordWireBytes));
}
BENCHMARK(BM_SealRecords)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Throughput of `name` as a share of `baseline`'s (same bytes per iteration).
void print_throughput_ratio(const bench::TimingReporter& reporter, const std::string& name,
                            const std::string& baseline) {
  const auto a = reporter.time_of(name);
  const auto b = reporter.time_of(baseline);
  if (a && b && *a > 0) {
    std::printf("throughput %s / %s = %.2f\n", name.c_str(), baseline.c_str(), *b / *a);
  }
}

// Throughput of `name` as a share of the serial bound of sealing (`seal`) and then writing
// (`write`) the same bytes: 1 / (1/seal + 1/write) in throughput, seal + write in time.
void print_serial_bound(const bench::TimingReporter& reporter, const std::string& name,
                        const std::string& seal, const std::string& write) {
  const auto a = reporter.time_of(name);
  const auto s = reporter.time_of(seal);
  const auto w = reporter.time_of(write);
  if (a && s && w && *a > 0) {
    const double bound = *s + *w;
    std::printf("serial bound (seal, then write): %.2f ms per batch (%.2f + %.2f)\n", bound, *s,
                *w);
    std::printf("throughput %s / serial bound = %.2f (target 0.85: %s)\n", name.c_str(), bound / *a,
                bound / *a >= 0.85 ? "ok" : "UNDER");
  }
}

// ---------------------------------------------------------------------------------------------
// Control frame delay behind a full video lane

constexpr std::size_t kControlRecordMax = 1000;  // anything smaller than a video record

// Notes when each record starts out to the connection, by kind (told apart by size).
struct WriterLog {
  std::atomic<std::size_t> video_started{0};
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::size_t>> control_started;  // time, video before
};

class LoggingSink final : public sarvin_wire::transport::RecordSink {
 public:
  LoggingSink(std::unique_ptr<sarvin_wire::transport::RecordSink> inner,
              std::shared_ptr<WriterLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  asio::awaitable<std::expected<void, sarvin_wire::TransportError>> send(Bytes record) override {
    if (record.size() < kControlRecordMax) {
      std::lock_guard lock(log_->mutex);
      log_->control_started.emplace_back(Clock::now(), log_->video_started.load());
    } else {
      ++log_->video_started;
    }
    co_return co_await inner_->send(std::move(record));
  }
  asio::awaitable<void> close() override { co_await inner_->close(); }

 private:
  std::unique_ptr<sarvin_wire::transport::RecordSink> inner_;
  std::shared_ptr<WriterLog> log_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

void measure_control_delay(const char* label, std::optional<int> socket_buffer) {
  constexpr std::uint32_t kVideoRecords = 3000;
  constexpr std::uint32_t kPings = 200;
  Runtime runtime;
  auto log = std::make_shared<WriterLog>();
  Ends ends = connect(runtime, socket_buffer, [&](sarvin_wire::transport::Halves halves) {
    halves.sink = std::make_unique<LoggingSink>(std::move(halves.sink), log);
    return halves;
  });
  std::vector<std::vector<VideoChunk>> frames;
  for (std::uint32_t f = 0; f < kVideoRecords; ++f) {
    frames.push_back(frame(f, 1));
  }
  std::vector<Clock::time_point> queued(kPings);
  std::vector<std::size_t> video_at_queue(kPings);
  std::vector<Clock::time_point> arrived(kPings);
  Clock::time_point first_video;
  Clock::time_point last_video;
  std::atomic<std::size_t> video_received{0};

  auto reading = asio::co_spawn(
      asio::make_strand(runtime.executor()),
      [&]() -> asio::awaitable<void> {
        std::uint32_t pings = 0;
        while (video_received < kVideoRecords || pings < kPings) {
          auto got = co_await ends.phone->receiver.recv();
          if (!got) {
            std::fprintf(stderr, "session_bench: %s\n", got.error().message().c_str());
            std::abort();
          }
          const auto now = Clock::now();
          if (std::holds_alternative<VideoChunk>(*got)) {
            if (video_received++ == 0) {
              first_video = now;
            }
            last_video = now;
          } else {
            arrived[pings++] = now;
          }
        }
      },
      asio::use_future);

  for (auto& f : frames) {
    (void)ends.host->sender.push_video(std::move(f));
  }
  // Control frames at intervals while the lane is full.
  for (std::uint32_t i = 0; i < kPings; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    video_at_queue[i] = log->video_started.load();
    queued[i] = Clock::now();
    (void)ends.host->sender.send(sarvin_wire::ControlFrame{sarvin_wire::control::Ping{.value = i}});
  }
  reading.get();

  const double record_time =
      std::chrono::duration<double>(last_video - first_video).count() / (kVideoRecords - 1);
  std::vector<double> at_writer;
  std::vector<double> at_peer;
  std::size_t most_ahead = 0;
  std::size_t under_full_lane = 0;
  std::lock_guard lock(log->mutex);
  for (std::uint32_t i = 0; i < kPings && i < log->control_started.size(); ++i) {
    const auto& [started, video_before] = log->control_started[i];
    // Only frames queued while video was still waiting count.
    if (video_before >= kVideoRecords) {
      continue;
    }
    ++under_full_lane;
    most_ahead = std::max(most_ahead, video_before - video_at_queue[i]);
    at_writer.push_back(std::chrono::duration<double>(started - queued[i]).count() / record_time);
    at_peer.push_back(std::chrono::duration<double>(arrived[i] - queued[i]).count() / record_time);
  }
  std::printf(
      "control delay (%s): record time %.1f us; %zu control frames under a full lane; video "
      "records started after a control frame was queued and before it: at most %zu\n"
      "  to the writer's send: p50 %.2f, p99 %.2f record times\n"
      "  to the peer:          p50 %.2f, p99 %.2f record times\n",
      label, record_time * 1e6, under_full_lane, most_ahead, percentile(at_writer, 0.5),
      percentile(at_writer, 0.99), percentile(at_peer, 0.5), percentile(at_peer, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string session = "BM_SessionVideo/min_time:2.000/real_time";
  const std::string tcp = "BM_PlainTcp/min_time:2.000/real_time";
  print_throughput_ratio(reporter, session, tcp);
  print_serial_bound(reporter, session, "BM_SealRecords/min_time:2.000/real_time", tcp);
  measure_control_delay("default socket buffers", std::nullopt);
  measure_control_delay("64 KiB socket buffers", 64 * 1024);
  benchmark::Shutdown();
  return 0;
}
