// Pointer input through a real session: a phone on loopback TCP sends pointer events to a host
// on the fake platform whose input sink stamps each injection. Reported next to the session's
// own ping round trip, measured in the same run:
//   - throughput with the pacing lifted (a bucket no phone can empty), which must stay far above
//     the 600 events per second the gate admits at once;
//   - the delay from send to injection of events that went straight through;
//   - with the normal pacing and a phone sending faster than it admits, how long a merged run
//     waits from its first event to its injection (a refilled token may release it early), and
//     how far past its 20 ms hold-back it goes out.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "keltopc_host_core/host.hpp"
#include "keltopc_host_core/input_gate.hpp"
#include "testing/host_harness.hpp"
#include "testing/host_probe.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace input = sarvin_wire::input;

// Each event is a PointerAt whose coordinates carry its sequence number, so that a merged run
// still names its last member.
sarvin_wire::Frame event_of(std::uint32_t seq) {
  return sarvin_wire::Frame(sarvin_wire::InputFrame(input::PointerAt{
      static_cast<std::uint16_t>(seq & 0xFFFF), static_cast<std::uint16_t>(seq >> 16)}));
}

class StampingSink final : public keltopc_host_core::platform::InputSink {
 public:
  struct Injection {
    std::uint32_t seq;
    Clock::time_point at;
  };

  void inject(std::uint64_t, const sarvin_wire::InputFrame& event,
              const keltopc_host_core::platform::DisplayGeom&) override {
    const auto at = Clock::now();
    if (const auto* p = std::get_if<input::PointerAt>(&event)) {
      std::lock_guard lock(mutex_);
      injected_.push_back({std::uint32_t{p->x} | (std::uint32_t{p->y} << 16), at});
    }
  }
  void release_all(std::uint64_t) override {}

  std::vector<Injection> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(injected_, {});
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return injected_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Injection> injected_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Rig {
  explicit Rig(double burst, double refill)
      : fixture([&](keltopc_host_core::config::HostConfig& config) {
          config.input_burst = burst;
          config.input_refill_per_second = refill;
          config.idle_timeout = std::chrono::seconds(60);
        }),
        keys(fixture.pair_phone()) {
    auto bundle = fixture.fake.bundle();
    bundle.input = sink;
    auto started = fixture.run(
        keltopc_host_core::host::Host::start(fixture.runtime.executor(), fixture.config, bundle));
    if (!started) {
      std::fprintf(stderr, "host did not start: %s\n", started.error().text().c_str());
      std::exit(1);
    }
    host.emplace(std::move(*started));
    const auto port = host->state().lan_port.value_or(0);
    auto session = fixture.run(
        testing::PhoneSession::connect(port, keys, testing::HostProbe(*host).public_key()));
    if (!session) {
      std::fprintf(stderr, "phone could not connect\n");
      std::exit(1);
    }
    phone.emplace(std::move(*session));
    (void)fixture.run(phone->greet("Bench"));
  }

  ~Rig() {
    phone->close();
    fixture.run(host->shutdown());
    std::weak_ptr<keltopc_host_core::host::Inner> inner = host->inner();
    host.reset();
    testing::HostFixture::eventually([&] { return inner.expired(); }, std::chrono::seconds(10));
  }

  // Median ping round trip over the session, the baseline of the figures.
  double ping_ms(int rounds) {
    std::vector<double> trips;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      (void)fixture.run(phone->ask(
          sarvin_wire::ControlFrame(sarvin_wire::control::Ping{static_cast<std::uint32_t>(i)})));
      trips.push_back(ms(Clock::now() - start));
    }
    return percentile(trips, 0.5);
  }

  std::shared_ptr<StampingSink> sink = std::make_shared<StampingSink>();
  testing::HostFixture fixture;
  testing::PhoneKeys keys;
  std::optional<keltopc_host_core::host::Host> host;
  std::optional<testing::PhoneSession> phone;
};

void lifted(std::uint32_t events) {
  Rig rig(1e12, 1e12);
  const double ping = rig.ping_ms(200);
  std::vector<Clock::time_point> sent(events);
  const auto start = Clock::now();
  for (std::uint32_t seq = 0; seq < events; ++seq) {
    sent[seq] = Clock::now();
    rig.phone->send(event_of(seq));
  }
  testing::HostFixture::eventually([&] { return rig.sink->count() >= events; },
                                   std::chrono::seconds(120));
  const auto injected = rig.sink->take();
  const double seconds = std::chrono::duration<double>(injected.back().at - start).count();
  std::vector<double> delays;
  for (const auto& i : injected) {
    delays.push_back(ms(i.at - sent[i.seq]));
  }
  std::printf(
      "pacing lifted: %u events, %zu injected in %.3f s = %.0f events/s (%.1fx the 600/s "
      "admission)\n",
      events, injected.size(), seconds, static_cast<double>(injected.size()) / seconds,
      static_cast<double>(injected.size()) / seconds / 600.0);
  std::printf(
      "  send to injection: p50 %.3f ms, p99 %.3f ms (burst queued at once; ping round "
      "trip p50 %.3f ms)\n",
      percentile(delays, 0.5), percentile(delays, 0.99), ping);
}

void paced(std::uint32_t rate, std::chrono::seconds length) {
  Rig rig(keltopc_host_core::session::kInputBurst,
          keltopc_host_core::session::kInputRefillPerSecond);
  const double ping = rig.ping_ms(200);
  const auto events = static_cast<std::uint32_t>(rate * length.count());
  std::vector<Clock::time_point> sent(events);
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / rate);
  const auto start = Clock::now();
  for (std::uint32_t seq = 0; seq < events; ++seq) {
    std::this_thread::sleep_until(start + interval * seq);
    sent[seq] = Clock::now();
    rig.phone->send(event_of(seq));
  }
  // The last run is injected at its due time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto injected = rig.sink->take();

  std::vector<double> straight;
  std::vector<double> held;      // first event of a merged run to the run's injection
  std::vector<double> past_due;  // how much later than its due time a run went out
  std::int64_t previous = -1;
  const double hold_back = ms(keltopc_host_core::session::kInputHoldBack);
  for (const auto& i : injected) {
    const auto first = static_cast<std::uint32_t>(previous + 1);
    if (first == i.seq) {
      straight.push_back(ms(i.at - sent[i.seq]));
    } else {
      const double waited = ms(i.at - sent[first]);
      held.push_back(waited);
      past_due.push_back(std::max(0.0, waited - hold_back));
    }
    previous = i.seq;
  }
  std::printf(
      "normal pacing, phone at %u events/s for %lld s: %u sent, %zu injected "
      "(%zu straight, %zu merged runs)\n",
      rate, static_cast<long long>(length.count()), events, injected.size(), straight.size(),
      held.size());
  std::printf("  straight through, send to injection: p50 %.3f ms, p99 %.3f ms\n",
              percentile(straight, 0.5), percentile(straight, 0.99));
  std::printf("  merged runs, first send to injection: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              percentile(held, 0.5), percentile(held, 0.99), percentile(held, 1.0));
  std::printf(
      "  beyond the 20 ms hold-back: p50 %.3f ms, p99 %.3f ms, max %.3f ms "
      "(ping round trip p50 %.3f ms)\n",
      percentile(past_due, 0.5), percentile(past_due, 0.99), percentile(past_due, 1.0), ping);
}

}  // namespace

int main() {
  lifted(60000);
  paced(3000, std::chrono::seconds(3));
  return 0;
}
