// The error value of the frame codec: what went wrong while reading or writing a frame, with
// the numbers a log needs. Plain copyable values; `message()` gives the fixed display text that
// users and logs see verbatim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace sarvin_wire {

struct CodecError {
  // Fewer bytes remained than the next field needs.
  struct Truncated {
    std::size_t needed;
    std::size_t available;
    bool operator==(const Truncated&) const = default;
  };
  struct UnsupportedVersion {
    std::uint8_t version;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct UnsupportedFrame {
    std::uint8_t domain;
    std::uint8_t opcode;
    bool operator==(const UnsupportedFrame&) const = default;
  };
  struct PayloadTooLarge {
    std::size_t length;
    std::size_t cap;
    bool operator==(const PayloadTooLarge&) const = default;
  };
  struct InvalidUtf8 {
    bool operator==(const InvalidUtf8&) const = default;
  };
  // A strict enumeration received a value it has no case for. `name` is always a static text.
  struct NoCase {
    std::string_view name;
    std::size_t value;
    bool operator==(const NoCase&) const = default;
  };
  // A text or byte string too long for its u16 length prefix.
  struct FieldTooLong {
    std::size_t length;
    bool operator==(const FieldTooLong&) const = default;
  };

  using Kind = std::variant<Truncated, UnsupportedVersion, UnsupportedFrame, PayloadTooLarge,
                            InvalidUtf8, NoCase, FieldTooLong>;
  Kind kind;

  [[nodiscard]] std::string message() const;

  bool operator==(const CodecError&) const = default;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

}  // namespace sarvin_wire
