// The host core's error value: one of four kinds with a message that is the whole display text,
// and the code byte an error frame carries for each kind. Kept apart from the platform
// interfaces so that modules which only report errors need not pull in the asynchronous
// runtime. A plain copyable value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace keltopc_host_core::platform {

// Codes of the error control frame that a session sends for a failed or refused request.
inline constexpr std::uint8_t kErrorCodeFailed = 6;
inline constexpr std::uint8_t kErrorCodeReserved = 7;
inline constexpr std::uint8_t kErrorCodeRefused = 9;

struct HostError {
  // Declared inside the struct, unscoped, so that the kinds read `HostError::NotFound`.
  enum Kind : std::uint8_t {
    Reserved = 0,     // has a code of its own; nothing in this host produces it
    Unsupported = 1,  // the host cannot or will not do this here
    NotFound = 2,     // the named target does not exist
    Failed = 3,       // a system, file or secret-store operation failed
  };

  Kind kind = Failed;
  std::string message;

  [[nodiscard]] static HostError unsupported(std::string message) {
    return {Unsupported, std::move(message)};
  }
  [[nodiscard]] static HostError not_found(std::string message) {
    return {NotFound, std::move(message)};
  }
  [[nodiscard]] static HostError failed(std::string message) {
    return {Failed, std::move(message)};
  }

  // The display text: the message alone, whatever the kind.
  [[nodiscard]] const std::string& text() const { return message; }

  // The error frame code for this kind: 7 Reserved, 9 Unsupported, 6 NotFound and Failed.
  [[nodiscard]] std::uint8_t error_code() const {
    switch (kind) {
      case Reserved:
        return kErrorCodeReserved;
      case Unsupported:
        return kErrorCodeRefused;
      case NotFound:
      case Failed:
        break;
    }
    return kErrorCodeFailed;
  }

  bool operator==(const HostError&) const = default;
};

}  // namespace keltopc_host_core::platform

namespace keltopc_host_core {
using platform::HostError;
}  // namespace keltopc_host_core
