#include "keltopc_host_core/pairing.hpp"

#include <utility>

namespace keltopc_host_core::pairing {

namespace {

// Time since `opened`; a reading before the opening counts as none.
std::chrono::steady_clock::duration age(Instant opened, Instant now) {
  return now > opened ? now - opened : std::chrono::steady_clock::duration::zero();
}

}  // namespace

Window::Window(std::shared_ptr<const sarvin_wire::pairing::PairingPayload> payload, Instant opened,
               std::chrono::steady_clock::duration lifetime, Clock clock)
    : payload_(std::move(payload)),
      opened_(opened),
      lifetime_(lifetime),
      clock_(std::move(clock)),
      open_(std::make_shared<std::atomic<bool>>(true)) {}

bool Window::admit() const {
  bool expected = true;
  return open_->compare_exchange_strong(expected, false, std::memory_order_acq_rel);
}

bool Window::is_open() const {
  return flag_set() && age(opened_, clock_()) < lifetime_;
}

bool Window::flag_set() const {
  return open_->load(std::memory_order_acquire);
}

void Window::clear() const {
  open_->store(false, std::memory_order_release);
}

std::uint64_t Window::seconds_left() const {
  const auto passed = age(opened_, clock_());
  if (passed >= lifetime_) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(lifetime_ - passed).count());
}

Pairing::Pairing(std::chrono::steady_clock::duration lifetime, Clock clock)
    : lifetime_(lifetime), clock_(std::move(clock)) {}

Window Pairing::open(const sarvin_wire::identity::PublicKey& host_public_key,
                     std::string host_name) {
  // Drawing the secrets may block on the system's random source: done before the lock.
  auto payload = std::make_shared<const sarvin_wire::pairing::PairingPayload>(
      sarvin_wire::pairing::PairingPayload::create(host_public_key, std::move(host_name),
                                                   sarvin_wire::pairing::make_rendezvous_token(),
                                                   sarvin_wire::pairing::make_sas()));
  Window window(std::move(payload), clock_(), lifetime_, clock_);
  auto state = state_.lock();
  if (state->window) {
    // Its code and token must stop working now, not when its timer wakes.
    state->window->clear();
  }
  state->window = window;
  state->wrong_codes = 0;
  return window;
}

bool Pairing::close() {
  auto state = state_.lock();
  if (!state->window) {
    return false;
  }
  state->window->clear();
  state->window.reset();
  return true;
}

bool Pairing::close(const Window& window) {
  auto state = state_.lock();
  if (!state->window || !state->window->same_as(window)) {
    return false;
  }
  state->window->clear();
  state->window.reset();
  return true;
}

std::optional<Window> Pairing::current() {
  auto state = state_.lock();
  if (!state->window) {
    return std::nullopt;
  }
  if (state->window->is_open()) {
    return state->window;
  }
  // The flag of an expired window stays set: it tells the closing timer that nobody else has
  // closed the window and told the user.
  state->window.reset();
  return std::nullopt;
}

bool Pairing::record_mismatch() {
  auto state = state_.lock();
  if (!state->window) {
    return false;
  }
  // A window that was used up or has expired is closed already: a late wrong code must not be
  // reported as closing it.
  if (!state->window->is_open()) {
    state->window.reset();
    return false;
  }
  state->wrong_codes += 1;
  if (state->wrong_codes < kWrongCodeLimit) {
    return false;
  }
  state->window->clear();
  state->window.reset();
  return true;
}

}  // namespace keltopc_host_core::pairing
