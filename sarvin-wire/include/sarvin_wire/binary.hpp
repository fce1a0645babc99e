// Big-endian primitives that every frame payload is built from. `Writer` appends to a buffer it
// owns; `Reader` is a cursor over bytes it does not own and never reads past their end: every
// length is checked against what remains before anything is read or allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sarvin_wire/error.hpp"
#include "support/bytes.hpp"
#include "support/uuid.hpp"

namespace sarvin_wire {

namespace binary {

// The longest text or byte string a u16 length prefix can announce.
inline constexpr std::size_t kMaxField = 0xFFFF;

class Writer {
 public:
  Writer() = default;
  // Starts empty with room for `capacity` bytes, so a payload of known size grows once.
  explicit Writer(std::size_t capacity) { buf_.reserve(capacity); }

  void u8(std::uint8_t v) { buf_.push_back(v); }
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void uuid(const support::Uuid& id) { raw(id.bytes); }
  void raw(support::ByteView bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // Length-prefixed; a field of kMaxField + 1 bytes or more fails and appends nothing.
  [[nodiscard]] CodecResult<void> bytes(support::ByteView b);
  [[nodiscard]] CodecResult<void> string(std::string_view s);

  [[nodiscard]] std::size_t size() const { return buf_.size(); }
  // Moves the finished buffer out; the writer is left empty.
  [[nodiscard]] support::Bytes take() { return std::move(buf_); }

 private:
  support::Bytes buf_;
};

class Reader {
 public:
  explicit Reader(support::ByteView data) : data_(data) {}

  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }

  // A failed read leaves the position where it was, except `string`, which consumes the bytes
  // of a text that turns out not to be UTF-8.
  [[nodiscard]] CodecResult<std::uint8_t> u8();
  [[nodiscard]] CodecResult<std::int16_t> i16();
  [[nodiscard]] CodecResult<std::uint16_t> u16();
  [[nodiscard]] CodecResult<std::uint32_t> u32();
  [[nodiscard]] CodecResult<support::Uuid> uuid();
  // Views into the data, valid as long as the data is.
  [[nodiscard]] CodecResult<support::ByteView> raw(std::size_t n);
  [[nodiscard]] support::ByteView rest();
  // Owned copies of a length-prefixed field.
  [[nodiscard]] CodecResult<support::Bytes> bytes();
  [[nodiscard]] CodecResult<std::string> string();

 private:
  [[nodiscard]] CodecResult<support::ByteView> prefixed();

  support::ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace binary
}  // namespace sarvin_wire
