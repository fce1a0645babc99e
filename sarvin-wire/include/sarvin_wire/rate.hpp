// A token bucket for admission limits (incoming handshakes, injected pointer input). Time
// comes from an injectable monotonic clock, so the bucket is exact under test. No lock of its
// own: the owner serialises calls.
#pragma once

#include <chrono>
#include <functional>

namespace sarvin_wire::rate {

class RateLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = std::function<Instant()>;

  // A full bucket of `capacity` tokens, refilled at `refill_per_second`, with its last
  // refill at the clock's current instant.
  RateLimiter(
      double capacity, double refill_per_second,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // One token now.
  [[nodiscard]] bool allow();
  // `cost` tokens at instant `at`: refills for the time since the last call (none when `at`
  // is earlier), then takes the tokens if the bucket holds that many.
  [[nodiscard]] bool allow_at(double cost, Instant at);

 private:
  double capacity_;
  double refill_;
  double tokens_;
  Instant last_;
  Clock clock_;
};

}  // namespace sarvin_wire::rate
