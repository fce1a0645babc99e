// Helpers shared by the handshake, record and responder tests: readable failure output, keys
// from hexadecimal text, and error builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "sarvin_wire/noise.hpp"
#include "sarvin_wire/session_error.hpp"
#include "support/bytes.hpp"
#include "support/encoding.hpp"

namespace sarvin_wire {

inline void PrintTo(const CryptoError& error, std::ostream* os) {
  *os << error.message();
}
inline void PrintTo(const SessionError& error, std::ostream* os) {
  *os << error.message();
}
inline void PrintTo(const TransportError& error, std::ostream* os) {
  *os << error.message();
}

namespace secure_testing {

inline support::Bytes unhex(std::string_view text) {
  auto bytes = support::hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? std::move(*bytes) : support::Bytes{};
}

inline noise::Key key_from_hex(std::string_view text) {
  auto key = noise::Key::from(unhex(text));
  EXPECT_TRUE(key.has_value()) << text;
  return key ? std::move(*key) : noise::Key{};
}

// A key whose bytes are `seed`, `seed + 1`, ... (distinct, easy to tell apart).
inline noise::Key counting_key(std::uint8_t seed) {
  noise::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    key.data()[i] = static_cast<std::uint8_t>(seed + i);
  }
  return key;
}

inline CryptoError handshake_failure(std::string text) {
  return CryptoError{CryptoError::Handshake{std::move(text)}};
}
inline const CryptoError kAuthenticationFailed{CryptoError::AuthenticationFailed{}};

}  // namespace secure_testing
}  // namespace sarvin_wire
