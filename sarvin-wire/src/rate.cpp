#include "sarvin_wire/rate.hpp"

#include <cmath>
#include <utility>

namespace sarvin_wire::rate {

RateLimiter::RateLimiter(double capacity, double refill_per_second, Clock clock)
    : capacity_(capacity),
      refill_(refill_per_second),
      tokens_(capacity),
      last_(clock()),
      clock_(std::move(clock)) {}

bool RateLimiter::allow() {
  return allow_at(1.0, clock_());
}

bool RateLimiter::allow_at(double cost, Instant at) {
  double elapsed = 0.0;
  if (at > last_) {
    const auto gap = at - last_;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(gap);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(gap - whole);
    elapsed = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  }
  // No time, no refill: an infinite rate times zero would otherwise give NaN and jam the
  // bucket shut for good.
  const double refilled = elapsed > 0.0 ? tokens_ + elapsed * refill_ : tokens_;
  // Capped at capacity, except that a capacity that is not a number caps nothing. A refilled
  // value that is not a number stays so (and refuses), rather than being quietly replaced by
  // a full bucket, as std::min or std::fmin would do depending on argument order.
  if (std::isnan(capacity_) || std::isnan(refilled)) {
    tokens_ = refilled;
  } else {
    tokens_ = refilled < capacity_ ? refilled : capacity_;
  }
  last_ = at;
  if (tokens_ >= cost) {
    tokens_ -= cost;
    return true;
  }
  return false;
}

}  // namespace sarvin_wire::rate
