// Pairing windows: a short period in which the host offers a pairing payload (link and
// six-digit code) and admits exactly one new device whose handshake proves it knows the code
// and token. Copies of a window share one open flag, so whoever holds a copy (the closing
// timer, the relay responder, an authorizer) sees it close without being told. The wrong-code
// counter closes the window at the third mismatch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sarvin_wire/identity.hpp"
#include "sarvin_wire/pairing.hpp"
#include "support/named_lock.hpp"

namespace keltopc_host_core::pairing {

inline constexpr std::chrono::seconds kLifetime{120};
inline constexpr std::uint32_t kWrongCodeLimit = 3;

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

class Window {
 public:
  [[nodiscard]] const sarvin_wire::pairing::PairingPayload& payload() const { return *payload_; }
  [[nodiscard]] Instant opened() const { return opened_; }

  // True for exactly one caller: the one that cleared the open flag. Does not look at the age.
  [[nodiscard]] bool admit() const;
  // Open flag set and less than the lifetime since opening (a clock reading before the opening
  // counts as no time passed).
  [[nodiscard]] bool is_open() const;
  // Whether the open flag is still set, whatever the age.
  [[nodiscard]] bool flag_set() const;
  // Clears the open flag.
  void clear() const;
  // Whole seconds of the lifetime left, never below 0.
  [[nodiscard]] std::uint64_t seconds_left() const;
  // Whether `other` is a copy of this window.
  [[nodiscard]] bool same_as(const Window& other) const { return open_ == other.open_; }

 private:
  friend class Pairing;
  Window(std::shared_ptr<const sarvin_wire::pairing::PairingPayload> payload, Instant opened,
         std::chrono::steady_clock::duration lifetime, Clock clock);

  std::shared_ptr<const sarvin_wire::pairing::PairingPayload> payload_;
  Instant opened_;
  std::chrono::steady_clock::duration lifetime_;
  Clock clock_;
  std::shared_ptr<std::atomic<bool>> open_;
};

// The host's pairing state: at most one window, and the wrong-code counter. Every operation
// holds the lock "pairing" only for its own few steps.
class Pairing {
 public:
  explicit Pairing(
      std::chrono::steady_clock::duration lifetime = kLifetime,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Opens a new window with a fresh token and code, closing any earlier one, and resets the
  // wrong-code counter.
  [[nodiscard]] Window open(const sarvin_wire::identity::PublicKey& host_public_key,
                            std::string host_name);
  // True when a window (open, used or expired) was stored and is now removed.
  bool close();
  // As close(), but only when the stored window is `window` (or a copy of it): whoever acts
  // for one window never closes a newer one.
  bool close(const Window& window);
  // A copy of the window while it is open; a stored window that is no longer open is removed
  // (an expired one keeps its flag set, for its closing timer to see).
  [[nodiscard]] std::optional<Window> current();
  // Counts one wrong code against the open window; true when it was the one that closed it. A
  // stored window that is no longer open is removed and nothing is counted.
  [[nodiscard]] bool record_mismatch();

 private:
  struct State {
    std::optional<Window> window;
    std::uint32_t wrong_codes = 0;
  };

  std::chrono::steady_clock::duration lifetime_;
  Clock clock_;
  support::NamedMutex<State> state_{"pairing"};
};

}  // namespace keltopc_host_core::pairing
