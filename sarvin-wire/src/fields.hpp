// Payload fields by C++ type, shared by the domain codecs: each field type has exactly one
// wire form, so a kind's layout is the ordered list of its members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "sarvin_wire/binary.hpp"
#include "sarvin_wire/control.hpp"
#include "sarvin_wire/error.hpp"
#include "sarvin_wire/input.hpp"
#include "sarvin_wire/video.hpp"
#include "support/bytes.hpp"

namespace sarvin_wire::fields {

// Enumerations that refuse a byte they have no case for; the name is the one errors carry.
template <class E>
struct Strict;
template <>
struct Strict<MouseButton> {
  static constexpr std::string_view kName = "MouseButton";
  static constexpr std::uint8_t kCases = 3;
};
template <>
struct Strict<MediaKey> {
  static constexpr std::string_view kName = "MediaKey";
  static constexpr std::uint8_t kCases = 8;
};
template <>
struct Strict<SystemControl> {
  static constexpr std::string_view kName = "SystemControl";
  static constexpr std::uint8_t kCases = 5;
};
template <>
struct Strict<ThumbnailKind> {
  static constexpr std::string_view kName = "ThumbnailKind";
  static constexpr std::uint8_t kCases = 2;
};
template <>
struct Strict<ClipboardKind> {
  static constexpr std::string_view kName = "ClipboardKind";
  static constexpr std::uint8_t kCases = 1;
};

template <class E>
concept StrictEnum = requires {
  Strict<E>::kName;
};

// A view of `T` or `const T`, so one `tie` serves decoding and encoding.
template <class Self, class T>
concept Of = std::same_as<std::remove_const_t<Self>, T>;

template <class T>
CodecResult<void> store(CodecResult<T>&& read, T& out) {
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  out = std::move(*read);
  return {};
}

inline CodecResult<void> read(binary::Reader& r, std::uint8_t& v) {
  return store(r.u8(), v);
}
inline CodecResult<void> read(binary::Reader& r, std::int16_t& v) {
  return store(r.i16(), v);
}
inline CodecResult<void> read(binary::Reader& r, std::uint16_t& v) {
  return store(r.u16(), v);
}
inline CodecResult<void> read(binary::Reader& r, std::uint32_t& v) {
  return store(r.u32(), v);
}
inline CodecResult<void> read(binary::Reader& r, std::string& v) {
  return store(r.string(), v);  // path-check: the reader's own text
}
inline CodecResult<void> read(binary::Reader& r, support::Bytes& v) {
  return store(r.bytes(), v);
}
inline CodecResult<void> read(binary::Reader& r, StreamParams& v) {
  return store(video::read_stream_params(r), v);
}
// Flags are true for any non-zero byte.
inline CodecResult<void> read(binary::Reader& r, bool& v) {
  auto byte = r.u8();
  if (!byte) {
    return std::unexpected(byte.error());
  }
  v = *byte != 0;
  return {};
}
template <StrictEnum E>
CodecResult<void> read(binary::Reader& r, E& v) {
  auto byte = r.u8();
  if (!byte) {
    return std::unexpected(byte.error());
  }
  if (*byte >= Strict<E>::kCases) {
    return std::unexpected(CodecError{CodecError::NoCase{Strict<E>::kName, *byte}});
  }
  v = static_cast<E>(*byte);
  return {};
}

inline CodecResult<void> write(binary::Writer& w, std::uint8_t v) {
  w.u8(v);
  return {};
}
inline CodecResult<void> write(binary::Writer& w, std::int16_t v) {
  w.i16(v);
  return {};
}
inline CodecResult<void> write(binary::Writer& w, std::uint16_t v) {
  w.u16(v);
  return {};
}
inline CodecResult<void> write(binary::Writer& w, std::uint32_t v) {
  w.u32(v);
  return {};
}
inline CodecResult<void> write(binary::Writer& w, bool v) {
  w.u8(v ? 1 : 0);
  return {};
}
inline CodecResult<void> write(binary::Writer& w, const std::string& v) {
  return w.string(v);
}
inline CodecResult<void> write(binary::Writer& w, const support::Bytes& v) {
  return w.bytes(v);
}
inline CodecResult<void> write(binary::Writer& w, const StreamParams& v) {
  video::write_stream_params(v, w);
  return {};
}
template <StrictEnum E>
CodecResult<void> write(binary::Writer& w, E v) {
  w.u8(static_cast<std::uint8_t>(v));
  return {};
}

// Reads the fields in order and stops at the first failure.
template <class... T>
CodecResult<void> read_all(binary::Reader& r, std::tuple<T&...> fields) {
  return std::apply(
      [&r](auto&... f) {
        CodecResult<void> ok;
        (void)((ok = read(r, f)) && ...);
        return ok;
      },
      fields);
}

template <class... T>
CodecResult<void> write_all(binary::Writer& w, std::tuple<T&...> fields) {
  return std::apply(
      [&w](const auto&... f) {
        CodecResult<void> ok;
        (void)((ok = write(w, f)) && ...);
        return ok;
      },
      fields);
}

}  // namespace sarvin_wire::fields
