/*
 * Reads and writes the payloads of input events and tile actions, which share one mechanism. Each
 * kind lists its required fields once in tie(), and the generic reader and writer walk that list
 * in either direction; buttons and scrolls have their own overloads because they may carry one
 * more byte. The opcode is the index of the kind in its variant: decoding steps through the
 * indices to find it, while encoding visits the variant and leaves the opcode to the frame header.
 */
#include "sarvin_wire/input.hpp"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fields.hpp"

namespace sarvin_wire {
namespace {

using fields::Of;

// Scroll phases run from 0 to 6; anything higher reads as 0.
constexpr std::uint8_t kMaxScrollPhase = 6;

// Each kind's required fields in wire order.
auto tie(Of<input::PointerDelta> auto& f) {
  // The parameter binds to const and mutable objects alike, so one list serves as the source of a
  // write and the target of a read.
  return std::tie(f.dx, f.dy);
}
auto tie(Of<input::ButtonDown> auto& f) {
  // aux is left out because it is optional; the button overloads of read_kind() and write_kind()
  // handle it.
  return std::tie(f.button);
}
auto tie(Of<input::ButtonUp> auto& f) {
  return std::tie(f.button);
}
auto tie(Of<input::Click> auto& f) {
  return std::tie(f.button, f.count);
}
auto tie(Of<input::Scroll> auto& f) {
  // phase is left out for the same reason as aux and is handled by the Scroll overloads.
  return std::tie(f.dx, f.dy);
}
auto tie(Of<input::KeyDown> auto& f) {
  return std::tie(f.key, f.modifiers);
}
auto tie(Of<input::KeyUp> auto& f) {
  return std::tie(f.key, f.modifiers);
}
auto tie(Of<input::Text> auto& f) {
  return std::tie(f.text);
}
auto tie(Of<input::Modifiers> auto& f) {
  return std::tie(f.modifiers);
}
auto tie(Of<input::PointerAt> auto& f) {
  return std::tie(f.x, f.y);
}
auto tie(Of<input::HidKeyDown> auto& f) {
  return std::tie(f.usage, f.modifiers);
}
auto tie(Of<input::HidKeyUp> auto& f) {
  return std::tie(f.usage, f.modifiers);
}

auto tie(Of<action::Launch> auto& f) {
  return std::tie(f.target);
}
auto tie(Of<action::RunShortcut> auto& f) {
  return std::tie(f.name);
}
auto tie(Of<action::MediaKey> auto& f) {
  return std::tie(f.key);
}
auto tie(Of<action::SystemControl> auto& f) {
  return std::tie(f.control);
}
auto tie(Of<action::FocusWindow> auto& f) {
  return std::tie(f.app_id, f.window);
}
auto tie(Of<action::HideApp> auto& f) {
  return std::tie(f.app_id);
}
auto tie(Of<action::QuitApp> auto& f) {
  return std::tie(f.app_id);
}
auto tie(Of<action::CloseWindow> auto& f) {
  return std::tie(f.window);
}

// A trailing byte that may be absent: read when one remains, else 0.
CodecResult<void> read_trailing(binary::Reader& r, std::uint8_t& v) {
  v = 0;
  if (r.remaining() == 0) {
    return {};
  }
  return fields::read(r, v);
}

template <class K>
CodecResult<void> read_kind(binary::Reader& r, K& k) {
  return fields::read_all(r, tie(k));
}

// More constrained than the template above, so overload resolution prefers it for the two button
// kinds. A payload that ends after the button gives aux 0.
template <class K>
requires std::same_as<K, input::ButtonDown> || std::same_as<K, input::ButtonUp> CodecResult<void>
read_kind(binary::Reader& r, K& k) {
  if (auto ok = fields::read_all(r, tie(k)); !ok) {
    return ok;
  }
  return read_trailing(r, k.aux);
}

CodecResult<void> read_kind(binary::Reader& r, input::Scroll& k) {
  if (auto ok = fields::read_all(r, tie(k)); !ok) {
    return ok;
  }
  if (auto ok = read_trailing(r, k.phase); !ok) {
    return ok;
  }
  // Not an error: a phase of 7 keeps dx and dy and loses only the phase.
  if (k.phase > kMaxScrollPhase) {
    k.phase = 0;
  }
  return {};
}

template <class K>
CodecResult<void> write_kind(binary::Writer& w, const K& k) {
  return fields::write_all(w, tie(k));
}

// Optional trailing bytes go on the wire only when they say something.
template <class K>
requires std::same_as<K, input::ButtonDown> || std::same_as<K, input::ButtonUp> CodecResult<void>
write_kind(binary::Writer& w, const K& k) {
  w.u8(static_cast<std::uint8_t>(k.button));
  // Leaving out a zero loses nothing, since read_trailing() supplies 0 for a missing byte.
  if (k.aux != 0) {
    w.u8(k.aux);
  }
  return {};
}

CodecResult<void> write_kind(binary::Writer& w, const input::Scroll& k) {
  // Must keep the order of the Scroll tie(), which the reader uses. The payload is 4 bytes without
  // a phase and 5 with one.
  w.i16(k.dx);
  w.i16(k.dy);
  if (k.phase != 0) {
    w.u8(k.phase);
  }
  return {};
}

// Decodes the variant alternative whose index is `opcode`; `domain` names the frame domain in
// the error for an opcode past the last alternative.
template <class Variant, std::size_t I = 0>
CodecResult<Variant> decode_alternative(std::uint8_t domain, std::uint8_t opcode,
                                        binary::Reader& r) {
  if constexpr (I == std::variant_size_v<Variant>) {
    return std::unexpected(CodecError{CodecError::UnsupportedFrame{domain, opcode}});
  } else {
    // Each instantiation tests one index: opcode 2 is passed on by I = 0 and I = 1 and decoded by
    // I = 2.
    if (opcode != I) {
      return decode_alternative<Variant, I + 1>(domain, opcode, r);
    }
    std::variant_alternative_t<I, Variant> kind;
    if (auto ok = read_kind(r, kind); !ok) {
      return std::unexpected(std::move(ok).error());
    }
    // Built by index, so index() of the result equals the opcode just read and encoding writes the
    // same one back.
    return Variant(std::in_place_index<I>, std::move(kind));
  }
}

}  // namespace

namespace frame {

CodecResult<InputFrame> decode_input(std::uint8_t opcode, binary::Reader& reader) {
  return decode_alternative<InputFrame>(1, opcode, reader);
}

CodecResult<void> write_input(const InputFrame& frame, binary::Writer& writer) {
  return std::visit([&writer](const auto& kind) { return write_kind(writer, kind); }, frame);
}

CodecResult<TileAction> decode_action(std::uint8_t opcode, binary::Reader& reader) {
  // decode_payload() has already taken the action id off the reader, so reading starts at the
  // action's own fields.
  return decode_alternative<TileAction>(2, opcode, reader);
}

CodecResult<void> write_action(const TileAction& action, binary::Writer& writer) {
  return std::visit([&writer](const auto& kind) { return write_kind(writer, kind); }, action);
}

}  // namespace frame
}  // namespace sarvin_wire
