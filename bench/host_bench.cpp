// The host core under load on loopback, two figures from one run. First, admitted connections
// per second: paired phones connect over TCP, finish the handshake, show they hold the keys with
// a Ping the host answers, and leave. Two baselines are measured in the same run, between the
// connection rounds: the same number of handshakes done in memory (both sides' cryptography, no
// transport, no host) on as many threads as the host and the phones use together, and bare
// loopback TCP connections (connect, one round trip, close) between runtimes of the same sizes;
// a connection costs at least both, so the rate is set against 1 / (1/handshakes + 1/TCP).
// Second, the heap held per idle session at 1, 100 and 1,000 sessions, counted per side: every
// allocation carries a tag naming the thread pool that made it (host, phones), so the host's
// share is read apart from the phones' although both live in this process.
#include <malloc.h>
#include <openssl/crypto.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keltopc_host_core/identity.hpp"
#include "keltopc_host_core/peers.hpp"
#include "sarvin_wire/control.hpp"
#include "sarvin_wire/lan.hpp"
#include "sarvin_wire/noise.hpp"
#include "support/task.hpp"
#include "testing/host_harness.hpp"
#include "testing/host_probe.hpp"
#include "testing/phone.hpp"

// --- Allocation accounting ---------------------------------------------------------------------
//
// Every block, from operator new and from OpenSSL, gets a 16-byte header holding its requested
// size and the tag of the thread that made it; a free subtracts from the tag in the header,
// whichever thread frees it. Counters are per thread (summed on reading), so the accounting adds
// no shared cache line to the hot path.

namespace alloc {

enum Tag : std::uint32_t { kHost = 0, kPhone = 1, kMain = 2, kTags = 3 };

// Counting is switched on for the memory figure only: the connection figure measures the host,
// not this bookkeeping. A block made while it was off says so in its header and is not
// subtracted when freed.
std::atomic<bool> counting{false};
constexpr std::uint64_t kUncounted = std::uint64_t{1} << 55;
constexpr std::uint64_t kSizeMask = kUncounted - 1;

// Threads nobody tagged are the host's: its runtime, its timers, its blocking pool.
thread_local std::uint32_t tag = kHost;
thread_local int slot = -1;

struct alignas(64) Slot {
  std::array<std::atomic<std::int64_t>, kTags> bytes{};
  std::array<std::atomic<std::int64_t>, kTags> blocks{};
  std::atomic<std::int64_t> header_bytes{0};
};
constexpr int kSlots = 1024;
Slot slots[kSlots];
std::atomic<int> next_slot{0};

struct Header {
  void* raw;
  std::uint64_t size_and_tag;  // tag in the top byte, then the uncounted bit
};
static_assert(sizeof(Header) == 16);

Slot& own_slot() {
  if (slot < 0) {
    slot = std::min(next_slot.fetch_add(1, std::memory_order_relaxed), kSlots - 1);
  }
  return slots[slot];
}

// Only the owning thread writes a slot (but the last, shared by any threads beyond the rest),
// so plain loads and stores would do; atomics keep the reader's view well defined.
void add(std::atomic<std::int64_t>& counter, std::int64_t delta) {
  if (slot == kSlots - 1) {
    counter.fetch_add(delta, std::memory_order_relaxed);
  } else {
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
}

void count(std::uint32_t t, std::int64_t size, std::int64_t overhead, int sign) {
  Slot& s = own_slot();
  add(s.bytes[t], sign * size);
  add(s.blocks[t], sign);
  add(s.header_bytes, sign * overhead);
}

void* allocate(std::size_t size, std::size_t align) {
  const std::size_t lead = std::max<std::size_t>(align, sizeof(Header));
  void* raw = align <= alignof(std::max_align_t) ? std::malloc(size + lead)
                                                 : std::aligned_alloc(align, size + lead);
  if (raw == nullptr) {
    return nullptr;
  }
  auto* user = static_cast<char*>(raw) + lead;
  auto* header = reinterpret_cast<Header*>(user) - 1;
  header->raw = raw;
  if (counting.load(std::memory_order_relaxed)) {
    header->size_and_tag = (std::uint64_t{tag} << 56) | size;
    count(tag, static_cast<std::int64_t>(size), static_cast<std::int64_t>(lead), 1);
  } else {
    header->size_and_tag = kUncounted | size;
  }
  return user;
}

std::size_t size_of(void* user) {
  return (reinterpret_cast<Header*>(user) - 1)->size_and_tag & kSizeMask;
}

void release(void* user) {
  if (user == nullptr) {
    return;
  }
  auto* header = reinterpret_cast<Header*>(user) - 1;
  void* raw = header->raw;
  if ((header->size_and_tag & kUncounted) == 0) {
    const auto t = static_cast<std::uint32_t>(header->size_and_tag >> 56);
    const auto size = static_cast<std::int64_t>(size_of(user));
    count(t, size, static_cast<char*>(user) - static_cast<char*>(raw), -1);
  }
  std::free(raw);
}

struct Totals {
  std::array<std::int64_t, kTags> bytes{};
  std::array<std::int64_t, kTags> blocks{};
  std::int64_t header_bytes = 0;
  std::int64_t heap = 0;  // mallinfo2: everything malloc hands out, headers included
};

Totals read() {
  Totals totals;
  const int used = std::min(next_slot.load(), kSlots);
  for (int i = 0; i < used; ++i) {
    for (std::size_t t = 0; t < kTags; ++t) {
      totals.bytes[t] += slots[i].bytes[t].load(std::memory_order_relaxed);
      totals.blocks[t] += slots[i].blocks[t].load(std::memory_order_relaxed);
    }
    totals.header_bytes += slots[i].header_bytes.load(std::memory_order_relaxed);
  }
  totals.heap = static_cast<std::int64_t>(mallinfo2().uordblks);
  return totals;
}

void* openssl_malloc(std::size_t size, const char*, int) {
  return allocate(size, 16);
}
void* openssl_realloc(void* old, std::size_t size, const char*, int) {
  if (old == nullptr) {
    return allocate(size, 16);
  }
  if (size == 0) {
    release(old);
    return nullptr;
  }
  void* fresh = allocate(size, 16);
  if (fresh != nullptr) {
    std::memcpy(fresh, old, std::min(size, size_of(old)));
    release(old);
  }
  return fresh;
}
void openssl_free(void* p, const char*, int) {
  release(p);
}

}  // namespace alloc

void* operator new(std::size_t size) {
  if (void* p = alloc::allocate(size, 16)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = alloc::allocate(size, static_cast<std::size_t>(align))) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return alloc::allocate(size, 16);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return alloc::allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return operator new(size, align);
}
void operator delete(void* p) noexcept {
  alloc::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  alloc::release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  alloc::release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  alloc::release(p);
}
void operator delete[](void* p) noexcept {
  alloc::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  alloc::release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  alloc::release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  alloc::release(p);
}

namespace {

namespace asio = boost::asio;
namespace control = sarvin_wire::control;
using Clock = std::chrono::steady_clock;
using keltopc_host_core::host::Host;
using sarvin_wire::ControlFrame;
using testing::PhoneKeys;
using testing::PhoneSession;

// The tray's side as a real one keeps it: the latest state only. The fakes keep every state
// and every call for tests to read back, which at 1,000 sessions would outweigh the sessions.
class LatestStateUi final : public keltopc_host_core::platform::HostUi {
 public:
  void pairing_changed(std::optional<keltopc_host_core::platform::PairingView>) override {}
  void notify(std::string, std::string) override {}
  void state_changed(keltopc_host_core::platform::HostState state) override {
    std::lock_guard guard(mutex_);
    latest_ = std::move(state);
  }

 private:
  std::mutex mutex_;
  keltopc_host_core::platform::HostState latest_;
};

class AwakeFlag final : public keltopc_host_core::platform::PowerAssertion {
 public:
  void set(std::optional<std::string_view> reason) override { awake_ = reason.has_value(); }

 private:
  std::atomic<bool> awake_{false};
};

// The phones' own runtime, so that their work (and their allocations) stays off the host's
// threads.
class PhoneRuntime {
 public:
  explicit PhoneRuntime(int threads) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        alloc::tag = alloc::kPhone;
        io_.run();
      });
    }
  }
  ~PhoneRuntime() {
    work_.reset();
    for (auto& t : threads_) {
      t.join();
    }
  }
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> body) {
    return asio::co_spawn(asio::make_strand(io_), std::move(body), asio::use_future);
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
  std::size_t done = 0;
  std::size_t failed = 0;
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, the whole process
  [[nodiscard]] double per_second() const {
    return wall > 0 ? static_cast<double>(done) / wall : 0;
  }
  [[nodiscard]] double cpu_each_us() const {
    return done > 0 ? cpu * 1e6 / static_cast<double>(done) : 0;
  }
};

std::size_t host_sessions(Host& host) {
  return testing::HostProbe(host).session_count();
}

bool wait_for_sessions(Host& host, std::size_t count, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (host_sessions(host) != count) {
    if (Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The most heap an idle session may hold on the host's side.
constexpr std::size_t kIdleSessionHeapTarget = 16 * 1024;

struct Target {
  std::uint16_t port;
  sarvin_wire::identity::PublicKey host_public;
};

// One connector: takes the next phone, connects, pings, checks the pong and leaves.
asio::awaitable<std::size_t> ping_and_leave(std::atomic<std::size_t>& next,
                                            const std::vector<PhoneKeys>& phones, std::size_t count,
                                            const Target& target) {
  std::size_t failed = 0;
  for (;;) {
    const std::size_t i = next.fetch_add(1);
    if (i >= count) {
      co_return failed;
    }
    auto session = co_await PhoneSession::connect(target.port, phones[i], target.host_public);
    if (!session) {
      ++failed;
      continue;
    }
    ControlFrame ping(control::Ping{static_cast<std::uint32_t>(i)});
    auto reply = co_await session->ask(std::move(ping));
    const auto* pong = reply ? std::get_if<control::Pong>(&*reply) : nullptr;
    if (pong == nullptr || pong->value != static_cast<std::uint32_t>(i)) {
      ++failed;
    }
    session->close();
  }
}

// One connector of the memory figure: connects, greets and keeps the session.
asio::awaitable<std::size_t> connect_and_stay(std::atomic<std::size_t>& next, std::size_t end,
                                              const std::vector<PhoneKeys>& phones,
                                              const Target& target, std::mutex& lock,
                                              std::vector<PhoneSession>& held) {
  std::size_t failed = 0;
  for (;;) {
    const std::size_t i = next.fetch_add(1);
    if (i >= end) {
      co_return failed;
    }
    auto session = co_await PhoneSession::connect(target.port, phones[i], target.host_public);
    if (!session) {
      ++failed;
      continue;
    }
    auto hello = co_await session->greet("Phone " + std::to_string(i));
    if (!hello) {
      ++failed;
      continue;
    }
    std::lock_guard guard(lock);
    held.push_back(std::move(*session));
  }
}

// `connectors` phones at a time until `count` have pinged and left, and until the host has let
// go of every session (the end of a session is part of what a connection costs).
Timing connection_round(Host& host, PhoneRuntime& runtime, const std::vector<PhoneKeys>& phones,
                        std::size_t count, int connectors, const Target& target) {
  std::atomic<std::size_t> next{0};
  std::vector<std::future<std::size_t>> futures;
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  for (int c = 0; c < connectors; ++c) {
    futures.push_back(runtime.spawn(ping_and_leave(next, phones, count, target)));
  }
  Timing timing;
  for (auto& f : futures) {
    timing.failed += f.get();
  }
  if (!wait_for_sessions(host, 0, std::chrono::seconds(30))) {
    std::fprintf(stderr, "sessions still open after the round\n");
  }
  timing.wall = std::chrono::duration<double>(Clock::now() - start).count();
  timing.cpu = cpu_seconds() - cpu_start;
  timing.done = count - timing.failed;
  return timing;
}

// Both sides of `count` handshakes in memory on `threads` threads: the phone's message 1, the
// host's reading, authorisation lookup and answer, both key splits.
Timing handshake_baseline(const sarvin_wire::identity::Identity& host_identity,
                          const std::vector<PhoneKeys>& phones, std::size_t count, int threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) {
        return;
      }
      const PhoneKeys& phone = phones[i % phones.size()];
      auto initiator =
          testing::PhoneHandshake::create(phone.identity.secret(), host_identity.public_key(), {});
      auto responder = sarvin_wire::noise::HandshakeIk::responder(host_identity, {});
      bool ok = false;
      if (auto message1 = initiator.write_message1({})) {
        auto payload = responder.read_message1(*message1);
        auto peer = responder.remote_peer_id();
        auto message2 = responder.write_message2({});
        auto host_keys = responder.session_keys();
        if (payload && peer && message2 && host_keys) {
          auto answer = initiator.read_message2(*message2);
          auto phone_keys = initiator.session_keys();
          ok = answer && phone_keys &&
               std::ranges::equal(host_keys->send_key.span(), phone_keys->receive_key.span());
        }
      }
      if (!ok) {
        failed.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> pool;
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back(work);
  }
  for (auto& t : pool) {
    t.join();
  }
  Timing timing;
  timing.wall = std::chrono::duration<double>(Clock::now() - start).count();
  timing.cpu = cpu_seconds() - cpu_start;
  timing.failed = failed.load();
  timing.done = count - timing.failed;
  return timing;
}

// The transport baseline: a server with as many threads as the host's runtime, answering each
// connection's one message with an echo and closing when the client does.
class EchoServer {
 public:
  explicit EchoServer(int threads)
      : work_(asio::make_work_guard(io_)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~EchoServer() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code error;
      asio::ip::tcp::socket socket = co_await acceptor_.async_accept(
          asio::make_strand(io_), asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) {
        co_return;
      }
      if (!error) {
        auto executor = socket.get_executor();
        asio::co_spawn(executor, echo(std::move(socket)), asio::detached);
      }
    }
  }

  static asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
    std::array<std::uint8_t, 256> buffer{};
    boost::system::error_code error;
    for (;;) {
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        co_return;
      }
      co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        co_return;
      }
    }
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// One connector of the transport baseline: connect, send a message the size of a Ping record,
// read its echo, close.
asio::awaitable<std::size_t> bare_connect(std::atomic<std::size_t>& next, std::size_t count,
                                          std::uint16_t port) {
  std::size_t failed = 0;
  auto executor = co_await asio::this_coro::executor;
  std::array<std::uint8_t, 40> message{};
  std::array<std::uint8_t, 40> echo{};
  while (next.fetch_add(1) < count) {
    boost::system::error_code error;
    asio::ip::tcp::socket socket(executor);
    co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
      socket.set_option(asio::ip::tcp::no_delay(true), error);
      co_await asio::async_write(socket, asio::buffer(message),
                                 asio::redirect_error(asio::use_awaitable, error));
    }
    if (!error) {
      co_await asio::async_read(socket, asio::buffer(echo),
                                asio::redirect_error(asio::use_awaitable, error));
    }
    if (error) {
      ++failed;
    }
    socket.close(error);
  }
  co_return failed;
}

Timing bare_tcp_round(PhoneRuntime& runtime, std::size_t count, int connectors,
                      std::uint16_t port) {
  std::atomic<std::size_t> next{0};
  std::vector<std::future<std::size_t>> futures;
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  for (int c = 0; c < connectors; ++c) {
    futures.push_back(runtime.spawn(bare_connect(next, count, port)));
  }
  Timing timing;
  for (auto& f : futures) {
    timing.failed += f.get();
  }
  timing.wall = std::chrono::duration<double>(Clock::now() - start).count();
  timing.cpu = cpu_seconds() - cpu_start;
  timing.done = count - timing.failed;
  return timing;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Options {
  std::size_t phones = 500;
  std::size_t held = 1000;
  int connectors = 32;
  int phone_threads = 4;
  int rounds = 5;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::optional<long> {
      const std::string prefix = std::string("--") + name + "=";
      if (arg.rfind(prefix, 0) == 0) {
        return std::strtol(arg.c_str() + prefix.size(), nullptr, 10);
      }
      return std::nullopt;
    };
    if (auto v = value("phones")) {
      options.phones = static_cast<std::size_t>(*v);
    } else if (auto v = value("held")) {
      options.held = static_cast<std::size_t>(*v);
    } else if (auto v = value("connectors")) {
      options.connectors = static_cast<int>(*v);
    } else if (auto v = value("phone-threads")) {
      options.phone_threads = static_cast<int>(*v);
    } else if (auto v = value("rounds")) {
      options.rounds = static_cast<int>(*v);
    } else {
      std::fprintf(stderr,
                   "usage: host_bench [--phones=N] [--held=N] [--connectors=N] "
                   "[--phone-threads=N] [--rounds=N]\n");
      std::exit(2);
    }
  }
  return options;
}

void raise_file_limit(std::size_t sockets) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = static_cast<rlim_t>(sockets) + 256;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < wanted) {
    std::fprintf(stderr, "open-file limit %lu is below the %lu this run needs\n",
                 static_cast<unsigned long>(limit.rlim_cur), static_cast<unsigned long>(wanted));
  }
}

// Pairs `count` phones into the store before the host starts, each with the name and system it
// will greet with, so that greeting writes nothing.
std::vector<PhoneKeys> pair_phones(testing::HostFixture& fixture, std::size_t count) {
  std::filesystem::create_directories(fixture.config.data_dir);
  auto store = keltopc_host_core::peers::PeerStore::load(
      fixture.config.data_dir / keltopc_host_core::peers::kFileName, *fixture.fake.secrets);
  if (!store) {
    std::fprintf(stderr, "peer store: %s\n", store.error().text().c_str());
    std::exit(1);
  }
  std::vector<PhoneKeys> phones;
  phones.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    PhoneKeys phone = PhoneKeys::generate();
    auto added = store->add_paired(phone.id, phone.identity.public_key(), {}, std::nullopt,
                                   *fixture.fake.secrets);
    auto named = store->update_from_hello(phone.id, "Phone " + std::to_string(i), "iOS",
                                          *fixture.fake.secrets);
    if (!added || !named) {
      std::fprintf(stderr, "pairing phone %zu failed\n", i);
      std::exit(1);
    }
    phones.push_back(std::move(phone));
  }
  return phones;
}

// Connects phones [from, to) and greets each; they stay.
void hold(Host& host, PhoneRuntime& runtime, const std::vector<PhoneKeys>& phones, std::size_t from,
          std::size_t to, int connectors, const Target& target, std::mutex& lock,
          std::vector<PhoneSession>& held) {
  std::atomic<std::size_t> next{from};
  std::vector<std::future<std::size_t>> futures;
  for (int c = 0; c < connectors; ++c) {
    futures.push_back(runtime.spawn(connect_and_stay(next, to, phones, target, lock, held)));
  }
  std::size_t failed = 0;
  for (auto& f : futures) {
    failed += f.get();
  }
  if (failed > 0 || !wait_for_sessions(host, to, std::chrono::seconds(30))) {
    std::fprintf(stderr, "%zu phones failed to connect; host holds %zu sessions\n", failed,
                 host_sessions(host));
  }
}

void memory_figure(Host& host, PhoneRuntime& runtime, const std::vector<PhoneKeys>& phones,
                   const Options& options, const Target& target) {
  std::mutex lock;
  std::vector<PhoneSession> held;
  held.reserve(options.held);

  // A first connection makes the lazily built parts (thread caches, the reactors' descriptor
  // pools, the blocking pool) before the zero point is taken.
  alloc::counting = true;
  hold(host, runtime, phones, 0, 2, 2, target, lock, held);
  for (auto& s : held) {
    s.close();
  }
  held.clear();
  wait_for_sessions(host, 0, std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const alloc::Totals zero = alloc::read();

  std::printf(
      "\nidle sessions: heap held per session (bytes requested; idle limit 10 min; target for "
      "the host: at most %zu)\n",
      kIdleSessionHeapTarget);
  std::printf("%9s %12s %12s %12s %14s\n", "sessions", "host", "phone", "both", "malloc heap");
  std::size_t connected = 0;
  for (const std::size_t level : {std::size_t{1}, std::size_t{100}, options.held}) {
    if (level > phones.size() || level <= connected) {
      continue;
    }
    hold(host, runtime, phones, connected, level, options.connectors, target, lock, held);
    connected = level;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const alloc::Totals now = alloc::read();
    const auto n = static_cast<double>(level);
    const double host_each =
        static_cast<double>(now.bytes[alloc::kHost] - zero.bytes[alloc::kHost]) / n;
    const double phone_each =
        static_cast<double>(now.bytes[alloc::kPhone] - zero.bytes[alloc::kPhone]) / n;
    // The heap growth without this bench's own headers: what malloc holds for both sides,
    // rounding and chunk headers included.
    const double heap_each =
        static_cast<double>((now.heap - zero.heap) - (now.header_bytes - zero.header_bytes)) / n;
    std::printf("%9zu %12.0f %12.0f %12.0f %14.0f\n", level, host_each, phone_each,
                host_each + phone_each, heap_each);
    std::printf("%9s %12.1f %12.1f %12s %14s   (blocks per session)\n", "",
                static_cast<double>(now.blocks[alloc::kHost] - zero.blocks[alloc::kHost]) / n,
                static_cast<double>(now.blocks[alloc::kPhone] - zero.blocks[alloc::kPhone]) / n, "",
                "");
  }
  alloc::counting = false;
  for (auto& s : held) {
    s.close();
  }
  held.clear();
  if (!wait_for_sessions(host, 0, std::chrono::seconds(60))) {
    std::fprintf(stderr, "held sessions did not end\n");
  }
}

void connection_figure(Host& host, const sarvin_wire::identity::Identity& identity,
                       PhoneRuntime& runtime, const std::vector<PhoneKeys>& phones,
                       const Options& options, const Target& target, int host_threads) {
  const std::size_t count = std::min(options.phones, phones.size());
  const int baseline_threads = host_threads + options.phone_threads;
  std::printf(
      "connections: %zu paired phones per round, %d connectors at a time; host runtime %d "
      "threads, phone runtime %d threads; baseline on %d threads; %u hardware threads\n",
      count, options.connectors, host_threads, options.phone_threads, baseline_threads,
      std::thread::hardware_concurrency());
  EchoServer echo_server(host_threads);

  std::printf("%6s %14s %14s %10s %8s %8s %8s %10s %10s\n", "round", "connections/s",
              "handshakes/s", "bare TCP/s", "bound/s", "ratio", "/hs", "cpu us/con", "cpu us/hs");
  std::vector<double> rates;
  std::vector<double> baselines;
  std::vector<double> bares;
  std::vector<double> bounds;
  std::vector<double> ratios;
  std::vector<double> handshake_ratios;
  std::vector<double> cpu_ratios;
  // Alternated, so that the neighbours' load falls on all three alike.
  for (int round = 1; round <= options.rounds; ++round) {
    const Timing base = handshake_baseline(identity, phones, count, baseline_threads);
    const Timing conn = connection_round(host, runtime, phones, count, options.connectors, target);
    const Timing bare = bare_tcp_round(runtime, count, options.connectors, echo_server.port());
    if (conn.failed > 0 || base.failed > 0 || bare.failed > 0) {
      std::fprintf(stderr,
                   "round %d: %zu connections, %zu handshakes and %zu bare connections failed\n",
                   round, conn.failed, base.failed, bare.failed);
    }
    const double bound = 1 / (1 / base.per_second() + 1 / bare.per_second());
    const double ratio = conn.per_second() / bound;
    const double handshake_ratio = conn.per_second() / base.per_second();
    const double cpu_ratio = base.cpu_each_us() / conn.cpu_each_us();
    std::printf("%6d %14.0f %14.0f %10.0f %8.0f %8.3f %8.3f %10.1f %10.1f\n", round,
                conn.per_second(), base.per_second(), bare.per_second(), bound, ratio,
                handshake_ratio, conn.cpu_each_us(), base.cpu_each_us());
    rates.push_back(conn.per_second());
    baselines.push_back(base.per_second());
    bares.push_back(bare.per_second());
    bounds.push_back(bound);
    ratios.push_back(ratio);
    handshake_ratios.push_back(handshake_ratio);
    cpu_ratios.push_back(cpu_ratio);
  }
  const double ratio = median(ratios);
  std::printf(
      "median: %.0f connections/s against the bound of %.0f handshakes/s and %.0f bare TCP "
      "connections/s, %.0f/s: ratio %.3f (target 0.70: %s)\n",
      median(rates), median(baselines), median(bares), median(bounds), ratio,
      ratio >= 0.70 ? "ok" : "UNDER");
  std::printf("median against the handshakes alone: ratio %.3f\n", median(handshake_ratios));
  std::printf("median cpu: handshake cost / connection cost = %.3f\n", median(cpu_ratios));
}

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything, so that its blocks carry tags too.
  if (CRYPTO_set_mem_functions(alloc::openssl_malloc, alloc::openssl_realloc,
                               alloc::openssl_free) == 0) {
    std::fprintf(stderr, "OpenSSL's allocations are not counted\n");
  }
  alloc::tag = alloc::kMain;
  const Options options = parse(argc, argv);
  raise_file_limit(2 * std::max(options.held, options.phones));

  constexpr int kHostThreads = 4;  // the fixture's runtime
  testing::HostFixture fixture([](keltopc_host_core::config::HostConfig& config) {
    config.handshake_burst = 1e12;
    config.handshake_refill_per_second = 1e12;
    config.idle_timeout = std::chrono::minutes(10);
    config.handshake_timeout = std::chrono::seconds(30);
  });
  const std::vector<PhoneKeys> phones =
      pair_phones(fixture, std::max(options.phones, options.held));
  auto platform = fixture.fake.bundle();
  platform.ui = std::make_shared<LatestStateUi>();
  platform.power = std::make_shared<AwakeFlag>();
  auto started = fixture.run(Host::start(fixture.runtime.executor(), fixture.config, platform));
  if (!started) {
    std::fprintf(stderr, "host did not start: %s\n", started.error().text().c_str());
    return 1;
  }
  std::optional<Host> host(std::move(*started));
  const Target target{host->state().lan_port.value_or(0), testing::HostProbe(*host).public_key()};
  {
    PhoneRuntime runtime(options.phone_threads);
    // Memory first, while the reactors' descriptor pools hold no more than one session needs.
    if (options.held > 0) {
      memory_figure(*host, runtime, phones, options, target);
    }
    if (options.phones > 0) {
      // The host's own identity, as it loaded it from the secret store, for the handshakes
      // measured without the host around them.
      auto identity = keltopc_host_core::identity::load_or_create(*platform.secrets);
      if (!identity) {
        std::fprintf(stderr, "no host identity: %s\n", identity.error().text().c_str());
        return 1;
      }
      connection_figure(*host, *identity, runtime, phones, options, target, kHostThreads);
    }
  }
  fixture.run(host->shutdown());
  std::weak_ptr<keltopc_host_core::host::Inner> inner = host->inner();
  host.reset();
  testing::HostFixture::eventually([&] { return inner.expired(); }, std::chrono::seconds(10));
  return 0;
}
