/*
 * Paces pointer and scroll input with a rate limiter, merging what has to wait into a single held
 * event. `push` takes the events in order, `poll` releases the held one once the time given by
 * `deadline` has come, and `flush` releases it at once. An event that is not paced first sends the
 * held one out, so the order is kept.
 */
#include "keltopc_host_core/input_gate.hpp"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace keltopc_host_core::session {

namespace {

namespace input = sarvin_wire::input;

std::optional<std::int16_t> checked_sum(std::int16_t a, std::int16_t b) {
  const int sum = int{a} + int{b};
  // 30000 + 10000 is 40000, above the limit of 32767, so there is no sum and the caller keeps the
  // two events apart.
  if (sum < std::numeric_limits<std::int16_t>::min() ||
      sum > std::numeric_limits<std::int16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int16_t>(sum);
}

}  // namespace

bool is_paced(const sarvin_wire::InputFrame& event) {
  if (std::holds_alternative<input::PointerDelta>(event) ||
      std::holds_alternative<input::PointerAt>(event)) {
    return true;
  }
  if (const auto* scroll = std::get_if<input::Scroll>(&event)) {
    // The other phases begin or end a gesture, which must reach the desktop as sent.
    return scroll->phase == 0 || scroll->phase == 2 || scroll->phase == 4;
  }
  return false;
}

std::optional<sarvin_wire::InputFrame> combine(const sarvin_wire::InputFrame& held,
                                               const sarvin_wire::InputFrame& next) {
  if (held.index() != next.index()) {
    return std::nullopt;
  }
  // The later position replaces the earlier one, while deltas add up: (3, 4) and (2, -1) become
  // (5, 3).
  if (std::holds_alternative<input::PointerAt>(next)) {
    return next;
  }
  if (const auto* a = std::get_if<input::PointerDelta>(&held)) {
    const auto& b = std::get<input::PointerDelta>(next);
    const auto dx = checked_sum(a->dx, b.dx);
    const auto dy = checked_sum(a->dy, b.dy);
    if (!dx || !dy) {
      return std::nullopt;
    }
    return input::PointerDelta{*dx, *dy};
  }
  if (const auto* a = std::get_if<input::Scroll>(&held)) {
    const auto& b = std::get<input::Scroll>(next);
    if (a->phase != b.phase) {
      return std::nullopt;
    }
    const auto dx = checked_sum(a->dx, b.dx);
    const auto dy = checked_sum(a->dy, b.dy);
    if (!dx || !dy) {
      return std::nullopt;
    }
    return input::Scroll{*dx, *dy, a->phase};
  }
  return std::nullopt;
}

InputGate::InputGate(double burst, double refill_per_second, Instant now)
    : limiter_(burst, refill_per_second, [now] { return now; }) {}

bool InputGate::take_token(Instant now) {
  return limiter_.allow_at(1.0, now);
}

bool InputGate::held_due(Instant now) const {
  return held_ && now >= held_->since + kInputHoldBack;
}

void InputGate::release(const Inject& inject, Instant now) {
  if (!held_) {
    return;
  }
  Held held = std::move(*held_);
  held_.reset();
  // A released event spends a token when there is one, but goes out either way.
  (void)take_token(now);
  inject(held.event);
}

void InputGate::push(const sarvin_wire::InputFrame& event, Instant now, const Inject& inject) {
  // An overdue event goes out before any merging, so a steady stream cannot hold it back without
  // end.
  if (held_due(now)) {
    release(inject, now);
  }
  if (!is_paced(event)) {
    release(inject, now);
    inject(event);
    return;
  }
  if (held_) {
    Held held = std::move(*held_);
    held_.reset();
    if (auto combined = combine(held.event, event)) {
      if (take_token(now)) {
        inject(*combined);
      } else {
        // A run of merged events is due after the first of them was held, not the last.
        held_.emplace(Held{std::move(*combined), held.since});
      }
      return;
    }
    (void)take_token(now);
    // The two cannot merge, so the held event goes first, with or without a token; the new one
    // then needs a token of its own.
    inject(held.event);
  }
  // Nothing is held at this point, so storing the event here cannot overwrite an earlier one.
  if (take_token(now)) {
    inject(event);
  } else {
    held_.emplace(Held{event, now});
  }
}

void InputGate::poll(Instant now, const Inject& inject) {
  if (held_due(now)) {
    release(inject, now);
  }
}

void InputGate::flush(Instant now, const Inject& inject) {
  release(inject, now);
}

std::optional<InputGate::Instant> InputGate::deadline() const {
  if (!held_) {
    return std::nullopt;
  }
  return held_->since + kInputHoldBack;
}

}  // namespace keltopc_host_core::session
