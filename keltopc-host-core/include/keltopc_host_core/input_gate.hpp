// Paces a session's pointer input: a token bucket lets pointer events through at once while it
// has tokens, and an event that finds it empty is held for at most 20 ms, merging with the
// pointer events that follow it. Every other event passes straight through after the held one,
// so the device's input reaches the desktop in the order sent; a held event is never dropped.
// Not synchronised: the session keeps it under its "input gate" lock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "sarvin_wire/input.hpp"
#include "sarvin_wire/rate.hpp"

namespace keltopc_host_core::session {

inline constexpr double kInputBurst = 600.0;
inline constexpr double kInputRefillPerSecond = 600.0;
inline constexpr std::chrono::milliseconds kInputHoldBack{20};

// Whether the gate paces `event` (pointer moves, and scrolls in phase 0, 2 or 4) rather than
// passing it straight through.
[[nodiscard]] bool is_paced(const sarvin_wire::InputFrame& event);

// The one event that stands for `held` followed by `next`, when they combine: absolute
// positions replace each other, deltas and same-phase scrolls add up while the sums fit in
// 16 bits.
[[nodiscard]] std::optional<sarvin_wire::InputFrame> combine(const sarvin_wire::InputFrame& held,
                                                             const sarvin_wire::InputFrame& next);

class InputGate {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Inject = std::function<void(const sarvin_wire::InputFrame&)>;

  // A full bucket whose refill clock starts at `now`.
  explicit InputGate(double burst = kInputBurst, double refill_per_second = kInputRefillPerSecond,
                     Instant now = std::chrono::steady_clock::now());

  // Offers one input event.
  void push(const sarvin_wire::InputFrame& event, Instant now, const Inject& inject);
  // Injects the held event if it is due.
  void poll(Instant now, const Inject& inject);
  // Injects the held event, due or not.
  void flush(Instant now, const Inject& inject);
  // When the held event is due; none when nothing is held.
  [[nodiscard]] std::optional<Instant> deadline() const;

 private:
  struct Held {
    sarvin_wire::InputFrame event;
    Instant since;
  };

  [[nodiscard]] bool take_token(Instant now);
  [[nodiscard]] bool held_due(Instant now) const;
  // Takes the held event out and injects it, spending a token when one is there.
  void release(const Inject& inject, Instant now);

  std::optional<Held> held_;
  sarvin_wire::rate::RateLimiter limiter_;
};

}  // namespace keltopc_host_core::session
