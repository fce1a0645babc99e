/*
 * Encodes and decodes wire fields in big-endian order, with a 16-bit length before each
 * variable-length field. The writer's methods build on raw(), and the reader's multi-byte methods
 * check what remains before they move the position, so a truncated read leaves it where it was.
 * Views from raw(), rest() and prefixed() point into the reader's input, whereas bytes() and
 * string() return copies.
 */
#include "sarvin_wire/binary.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace sarvin_wire::binary {
namespace {

std::unexpected<CodecError> truncated(std::size_t needed, std::size_t available) {
  return std::unexpected(CodecError{CodecError::Truncated{needed, available}});
}

CodecResult<void> check_field(std::size_t length) {
  if (length > kMaxField) {
    return std::unexpected(CodecError{CodecError::FieldTooLong{length}});
  }
  return {};
}

}  // namespace

void Writer::u16(std::uint16_t v) {
  const std::uint8_t b[] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  raw(b);
}

void Writer::u32(std::uint32_t v) {
  const std::uint8_t b[] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  raw(b);
}

CodecResult<void> Writer::bytes(support::ByteView b) {
  // The check must precede the cast: 65537 cut to 16 bits would announce a length of 1. On failure
  // nothing has been written.
  if (auto ok = check_field(b.size()); !ok) {
    return ok;
  }
  u16(static_cast<std::uint16_t>(b.size()));
  raw(b);
  return {};
}

CodecResult<void> Writer::string(std::string_view s) {
  return bytes(support::as_bytes(s));
}

CodecResult<std::uint8_t> Reader::u8() {
  if (remaining() < 1) {
    return truncated(1, remaining());
  }
  return data_[pos_++];
}

CodecResult<std::int16_t> Reader::i16() {
  auto v = u16();
  if (!v) {
    return std::unexpected(v.error());
  }
  // Reinterprets the same 16 bits as two's complement, so FF FE reads as -2.
  return static_cast<std::int16_t>(*v);
}

CodecResult<std::uint16_t> Reader::u16() {
  if (remaining() < 2) {
    return truncated(2, remaining());
  }
  const auto v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

CodecResult<std::uint32_t> Reader::u32() {
  if (remaining() < 4) {
    return truncated(4, remaining());
  }
  // Each byte is widened to unsigned before its shift; promoted to int, 0x80 shifted by 24 would
  // reach the sign bit.
  const std::uint32_t v = (std::uint32_t{data_[pos_]} << 24) |
                          (std::uint32_t{data_[pos_ + 1]} << 16) |
                          (std::uint32_t{data_[pos_ + 2]} << 8) | std::uint32_t{data_[pos_ + 3]};
  pos_ += 4;
  return v;
}

CodecResult<support::Uuid> Reader::uuid() {
  support::Uuid id;
  auto bytes = raw(id.bytes.size());
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

CodecResult<support::ByteView> Reader::raw(std::size_t n) {
  // Comparing `n` with what remains, rather than adding it to the position, cannot overflow for a
  // huge `n`.
  if (remaining() < n) {
    return truncated(n, remaining());
  }
  auto view = data_.subspan(pos_, n);
  pos_ += n;
  return view;
}

support::ByteView Reader::rest() {
  auto view = data_.subspan(pos_);
  pos_ = data_.size();
  return view;
}

CodecResult<support::ByteView> Reader::prefixed() {
  const std::size_t start = pos_;
  auto length = u16();
  if (!length) {
    return std::unexpected(length.error());
  }
  auto body = raw(*length);
  if (!body) {
    // The length was already consumed, so step back over it: a prefix of 5 with 3 bytes left fails
    // as a whole and the position is again before the prefix.
    pos_ = start;
  }
  return body;
}

CodecResult<support::Bytes> Reader::bytes() {
  auto body = prefixed();
  if (!body) {
    return std::unexpected(body.error());
  }
  return support::Bytes(body->begin(), body->end());
}

CodecResult<std::string> Reader::string() {
  auto body = prefixed();
  if (!body) {
    return std::unexpected(body.error());
  }
  const std::string_view text = support::as_text(*body);
  // Invalid text fails after the field was consumed, so the position is then behind it, unlike
  // after a truncated field.
  if (!support::utf8::is_valid(text)) {
    return std::unexpected(CodecError{CodecError::InvalidUtf8{}});
  }
  return std::string(text);
}

}  // namespace sarvin_wire::binary
