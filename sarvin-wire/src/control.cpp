/*
 * Converts control messages to bytes and back, driven by the opcode that each kind carries as a
 * constant. Decoding checks the opcode byte, picks a function from a 256-entry table and lets that
 * kind's reader fill its fields; encoding visits the variant and writes the fields. Kinds with
 * optional trailing groups or lenient values have reader overloads of their own. The tables are
 * built at compile time from the variant's list of kinds, and static assertions tie that list to
 * the opcode ranges.
 */
#include "sarvin_wire/control.hpp"

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fields.hpp"

namespace sarvin_wire {
namespace {

// The ranges leave gaps at 50 and at 54 to 64, so 49 and 51 pass while 50 does not. A new opcode
// needs a change here and in the list of kinds, or the first static assertion below fails.
constexpr bool is_known_opcode(std::uint8_t byte) {
  return byte <= 49 || (byte >= 51 && byte <= 53) || (byte >= 65 && byte <= 70);
}

// The highest value of each lenient field; anything above it reads as the fallback.
constexpr std::uint8_t kMaxOs = 7;
constexpr std::uint8_t kMaxErrorCode = 9;
constexpr std::uint8_t kMaxTaskEventKind = 5;
// Task events fall back to 1 rather than 0, so kind 5 is kept and kind 6 reads as 1.
constexpr std::uint8_t kTaskEventFallback = 1;
constexpr std::uint8_t kMaxRunTaskLevel = 2;

template <class T, template <ControlOpcode> class Tmpl>
inline constexpr bool kInstanceOf = false;
template <ControlOpcode Op, template <ControlOpcode> class Tmpl>
inline constexpr bool kInstanceOf<Tmpl<Op>, Tmpl> = true;
// Encoding hands tie() a const kind, so Self is deduced as a const type; with the const left on,
// the specialisation above would not match it.
template <class Self, template <ControlOpcode> class Tmpl>
concept InstanceOf = kInstanceOf<std::remove_const_t<Self>, Tmpl>;

using fields::Of;

// Each kind's fields in wire order. Optional groups are listed too: encoding always writes
// them, and the readers below decide whether they are present.
template <InstanceOf<control::NoFields> K>
auto tie(K&) {
  return std::tuple<>();
}
template <InstanceOf<control::JsonText> K>
auto tie(K& f) {
  return std::tie(f.json);
}
template <InstanceOf<control::OneText> K>
auto tie(K& f) {
  return std::tie(f.text);
}
template <InstanceOf<control::OneValue> K>
auto tie(K& f) {
  return std::tie(f.value);
}
// The reader for this kind names the same fields in two groups, so a change of order here has to
// be made there too.
auto tie(Of<control::Hello> auto& f) {
  return std::tie(f.name, f.app_version, f.caps, f.byte_a, f.byte_b, f.os);
}
auto tie(Of<control::ActionResult> auto& f) {
  return std::tie(f.status);
}
auto tie(Of<control::Error> auto& f) {
  return std::tie(f.code, f.message);
}
auto tie(Of<control::RunTask> auto& f) {
  return std::tie(f.prompt, f.flag, f.workspace, f.level);
}
auto tie(Of<control::TaskEvent> auto& f) {
  return std::tie(f.kind, f.text);
}
auto tie(Of<control::AnswerTask> auto& f) {
  return std::tie(f.answer, f.card_id, f.remember);
}
auto tie(Of<control::SetProvider> auto& f) {
  return std::tie(f.provider, f.model);
}
auto tie(Of<control::Providers> auto& f) {
  return std::tie(f.active, f.json);
}
auto tie(Of<control::Remember> auto& f) {
  return std::tie(f.key, f.value);
}
auto tie(Of<control::UpsertFollowup> auto& f) {
  return std::tie(f.id, f.text, f.done);
}
auto tie(Of<control::UpdateStream> auto& f) {
  return std::tie(f.params, f.rate);
}
auto tie(Of<control::GetWindows> auto& f) {
  return std::tie(f.app_id);
}
auto tie(Of<control::GetThumbnail> auto& f) {
  return std::tie(f.kind, f.id);
}
auto tie(Of<control::Thumbnail> auto& f) {
  return std::tie(f.kind, f.id, f.image);
}
auto tie(Of<control::ClipboardData> auto& f) {
  return std::tie(f.kind, f.sequence, f.data);
}
auto tie(Of<control::RemovePeer> auto& f) {
  return std::tie(f.peer_id);
}
auto tie(Of<control::AgentValueText68> auto& f) {
  return std::tie(f.value, f.text);
}
auto tie(Of<control::AgentPair69> auto& f) {
  return std::tie(f.first, f.second);
}

// Kinds with neither optional fields nor lenient values read every field in order.
template <class K>
CodecResult<void> read_kind(binary::Reader& r, K& k) {
  return fields::read_all(r, tie(k));
}

// The last three fields form one group: if any byte follows caps, all three are read. The reader
// must end where the message ends, since remaining() is what tells the short form from the long
// one.
CodecResult<void> read_kind(binary::Reader& r, control::Hello& k) {
  if (auto ok = fields::read_all(r, std::tie(k.name, k.app_version, k.caps)); !ok) {
    return ok;
  }
  if (r.remaining() > 0) {
    if (auto ok = fields::read_all(r, std::tie(k.byte_a, k.byte_b, k.os)); !ok) {
      return ok;
    }
  } else {
    k.byte_a = 1;
    k.byte_b = 1;
    k.os = 0;
  }
  if (k.os > kMaxOs) {
    k.os = 0;
  }
  return {};
}

CodecResult<void> read_kind(binary::Reader& r, control::Error& k) {
  if (auto ok = fields::read_all(r, tie(k)); !ok) {
    return ok;
  }
  if (k.code > kMaxErrorCode) {
    k.code = 0;
  }
  return {};
}

// This kind has no tie(), so the field order lives here and in its write_kind() overload, and the
// two must agree.
CodecResult<void> read_kind(binary::Reader& r, control::StartVideo& k) {
  if (auto ok = fields::read_all(r, std::tie(k.rate)); !ok) {
    return ok;
  }
  // Drops whatever k held before, and the local below is copied in only after a full read, so a
  // failed read leaves params empty.
  k.params.reset();
  if (r.remaining() > 0) {
    StreamParams params;
    if (auto ok = fields::read_all(r, std::tie(params)); !ok) {
      return ok;
    }
    k.params = params;
  }
  return {};
}

CodecResult<void> read_kind(binary::Reader& r, control::RunTask& k) {
  if (auto ok = fields::read_all(r, std::tie(k.prompt, k.flag)); !ok) {
    return ok;
  }
  // Set before looking for more bytes, so a short message gives an empty workspace and level 0
  // whatever k held.
  k.workspace.clear();
  k.level = 0;
  if (r.remaining() > 0) {
    if (auto ok = fields::read_all(r, std::tie(k.workspace, k.level)); !ok) {
      return ok;
    }
  }
  if (k.level > kMaxRunTaskLevel) {
    k.level = 0;
  }
  return {};
}

CodecResult<void> read_kind(binary::Reader& r, control::TaskEvent& k) {
  if (auto ok = fields::read_all(r, tie(k)); !ok) {
    return ok;
  }
  if (k.kind > kMaxTaskEventKind) {
    k.kind = kTaskEventFallback;
  }
  return {};
}

CodecResult<void> read_kind(binary::Reader& r, control::AnswerTask& k) {
  if (auto ok = fields::read_all(r, std::tie(k.answer)); !ok) {
    return ok;
  }
  k.card_id.clear();
  k.remember = false;
  if (r.remaining() > 0) {
    return fields::read_all(r, std::tie(k.card_id, k.remember));
  }
  return {};
}

// Writes every tied field, so a Hello or RunTask that was read from the short form goes out in the
// long one.
template <class K>
CodecResult<void> write_kind(binary::Writer& w, const K& k) {
  return fields::write_all(w, tie(k));
}

// The one field an encoder leaves out: parameters a start request does not carry.
CodecResult<void> write_kind(binary::Writer& w, const control::StartVideo& k) {
  w.u8(k.rate);
  if (k.params) {
    video::write_stream_params(*k.params, w);
  }
  return {};
}

template <std::size_t I>
using KindAt = std::variant_alternative_t<I, control::Kinds>;
constexpr std::size_t kKindCount = std::variant_size_v<control::Kinds>;

template <std::size_t I>
CodecResult<ControlFrame> decode_kind(binary::Reader& r) {
  KindAt<I> kind;
  if (auto ok = read_kind(r, kind); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  return ControlFrame(std::in_place_index<I>, std::move(kind));
}

using Decoder = CodecResult<ControlFrame> (*)(binary::Reader&);

// Opcode byte to the decoder of its kind; empty for bytes that name no kind.
constexpr auto kDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
  // Entries start null and stay null for bytes without a kind, so the opcode must be tested before
  // calling through the table.
  std::array<Decoder, 256> table{};
  ((table[static_cast<std::size_t>(KindAt<I>::kOpcode)] = &decode_kind<I>), ...);
  return table;
}
(std::make_index_sequence<kKindCount>{});

// Which kind each opcode byte names, -1 for none; checked against the opcode list below.
constexpr auto kKindOf = []<std::size_t... I>(std::index_sequence<I...>) {
  std::array<int, 256> table{};
  table.fill(-1);
  ((table[static_cast<std::size_t>(KindAt<I>::kOpcode)] = static_cast<int>(I)), ...);
  return table;
}
(std::make_index_sequence<kKindCount>{});

// Both tables are filled from the same list, so a byte that passes here also has a non-null entry
// in kDecoders.
static_assert(
    [] {
      for (std::size_t b = 0; b < kKindOf.size(); ++b) {
        if (is_known_opcode(static_cast<std::uint8_t>(b)) != (kKindOf[b] >= 0)) {
          return false;
        }
      }
      return true;
    }(),
    "every known opcode has exactly one kind");

// Strictly rising opcodes also rule out two kinds with the same byte, where the later one would
// silently replace the earlier in both tables.
static_assert(
    []<std::size_t... I>(std::index_sequence<I...>) {
      const std::array<std::size_t, kKindCount> opcodes{
          static_cast<std::size_t>(KindAt<I>::kOpcode)...};
      for (std::size_t i = 1; i < opcodes.size(); ++i) {
        if (opcodes[i - 1] >= opcodes[i]) {
          return false;
        }
      }
      return true;
    }(std::make_index_sequence<kKindCount>{}),
    "kinds are declared in opcode order");

}  // namespace

namespace control_opcode {
std::optional<ControlOpcode> from_u8(std::uint8_t byte) {
  if (!is_known_opcode(byte)) {
    return std::nullopt;
  }
  return static_cast<ControlOpcode>(byte);
}
}  // namespace control_opcode

ControlOpcode ControlFrame::opcode() const {
  return std::visit([](const auto& kind) { return std::remove_cvref_t<decltype(kind)>::kOpcode; },
                    static_cast<const control::Kinds&>(*this));
}

namespace frame {

// The check has to come before the lookup: opcode 50, for instance, has a null table entry and
// ends here as UnsupportedFrame.
CodecResult<ControlFrame> decode_control(std::uint8_t opcode, binary::Reader& reader) {
  if (!control_opcode::from_u8(opcode)) {
    return std::unexpected(CodecError{CodecError::UnsupportedFrame{0, opcode}});
  }
  return kDecoders[opcode](reader);
}

// Writes the fields alone; the opcode is not among them and comes from ControlFrame::opcode().
CodecResult<void> write_control(const ControlFrame& frame, binary::Writer& writer) {
  return std::visit([&writer](const auto& kind) { return write_kind(writer, kind); },
                    static_cast<const control::Kinds&>(frame));
}

}  // namespace frame
}  // namespace sarvin_wire
