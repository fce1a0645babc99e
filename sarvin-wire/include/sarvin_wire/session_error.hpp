// The error value of a secure session and of the responder handshake: a codec, transport or
// crypto failure carried unchanged, or the session's writer having ended. Plain copyable value.
#pragma once

#include <string>
#include <variant>

#include "sarvin_wire/error.hpp"
#include "sarvin_wire/noise.hpp"
#include "sarvin_wire/transport.hpp"

namespace sarvin_wire {

struct SessionError {
  // The session's writer has ended, so nothing more can be queued.
  struct Closed {
    bool operator==(const Closed&) const = default;
  };

  using Kind = std::variant<CodecError, TransportError, CryptoError, Closed>;
  Kind kind;

  // The inner error's text; "session closed" for Closed.
  [[nodiscard]] std::string message() const;

  bool operator==(const SessionError&) const = default;
};

}  // namespace sarvin_wire
