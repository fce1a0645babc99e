// Helpers shared by the codec tests: readable failure output and frame builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>

#include "sarvin_wire/error.hpp"
#include "sarvin_wire/frame.hpp"
#include "support/bytes.hpp"

namespace sarvin_wire {

inline void PrintTo(const CodecError& error, std::ostream* os) {
  *os << error.message();
}

namespace testing_codec {

inline support::Bytes bytes(std::initializer_list<int> values) {
  support::Bytes out;
  for (int v : values) {
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

inline support::Bytes concat(support::Bytes a, const support::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A whole frame around `payload`, its length taken from the payload.
inline support::Bytes framed(int domain, int opcode, const support::Bytes& payload) {
  support::Bytes out = bytes({1, domain, opcode, static_cast<int>(payload.size() >> 8),
                              static_cast<int>(payload.size() & 0xFF)});
  return concat(std::move(out), payload);
}

// A u16-prefixed text as it appears on the wire.
inline support::Bytes text(const std::string& s) {
  support::Bytes out = bytes({static_cast<int>(s.size() >> 8), static_cast<int>(s.size() & 0xFF)});
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

template <class... T>
support::Bytes join(const T&... parts) {
  support::Bytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

inline CodecError truncated(std::size_t needed, std::size_t available) {
  return CodecError{CodecError::Truncated{needed, available}};
}
inline CodecError no_case(std::string_view name, std::size_t value) {
  return CodecError{CodecError::NoCase{name, value}};
}
inline CodecError unsupported(int domain, int opcode) {
  return CodecError{CodecError::UnsupportedFrame{static_cast<std::uint8_t>(domain),
                                                 static_cast<std::uint8_t>(opcode)}};
}

// Decodes a frame that must decode, failing the test with the error text otherwise.
inline Frame must_decode(const support::Bytes& wire) {
  auto frame = frame::decode(wire);
  EXPECT_TRUE(frame.has_value()) << frame.error().message();
  return frame ? std::move(*frame) : Frame{};
}

inline support::Bytes must_encode(const Frame& frame) {
  auto wire = frame::encode(frame);
  EXPECT_TRUE(wire.has_value()) << wire.error().message();
  return wire ? std::move(*wire) : support::Bytes{};
}

}  // namespace testing_codec
}  // namespace sarvin_wire
