/*
 * Turns a typed frame into bytes and back. Encoding takes the domain byte from the variant index
 * and the opcode from the frame held inside, writes both ahead of the payload in one buffer, and
 * patches in the length once the payload is complete. Decoding checks the header field by field,
 * cuts out exactly the announced payload and hands it to the decoder of its domain. Payload
 * layouts belong to the control, input, action and video codecs; only the action id is handled
 * here directly.
 */
#include "sarvin_wire/frame.hpp"

#include <type_traits>
#include <utility>

#include "sarvin_wire/binary.hpp"

namespace sarvin_wire::frame {
namespace {

// encode() writes frame.index() as the domain byte and decode_payload() casts that byte back to
// Domain, so the variant's order must match the enum's values. Reordering one without the other
// stops the build here instead of silently changing the wire format.
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Domain::Control), Frame>,
                   ControlFrame>);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Domain::Input), Frame>,
                   InputFrame>);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Domain::Action), Frame>,
                   ActionFrame>);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Domain::Video), Frame>,
                   VideoChunk>);

// Action opcodes are variant indices, so five alternatives would give a highest opcode of 4.
constexpr std::uint8_t kMaxActionOpcode = std::variant_size_v<TileAction> - 1;
// Room for the header and a typical control or input payload, so small frames grow at most
// once; video frames reserve their exact size.
constexpr std::size_t kSmallFrameCapacity = 128;

template <class T>
std::unexpected<CodecError> fail(T kind) {
  return std::unexpected(CodecError{std::move(kind)});
}

struct Header {
  std::uint8_t opcode;
  // Bytes to reserve for the whole frame, header included; a starting size, not a limit.
  std::size_t capacity;
};

Header header_of(const Frame& frame) {
  // There is no generic overload, so a new Frame alternative does not compile until its opcode is
  // chosen.
  struct Visitor {
    Header operator()(const ControlFrame& f) const {
      return {static_cast<std::uint8_t>(f.opcode()), kSmallFrameCapacity};
    }
    Header operator()(const InputFrame& f) const {
      return {static_cast<std::uint8_t>(f.index()), kSmallFrameCapacity};
    }
    Header operator()(const ActionFrame& f) const {
      return {static_cast<std::uint8_t>(f.action.index()), kSmallFrameCapacity};
    }
    Header operator()(const VideoChunk& f) const {
      return {0, kHeaderSize + video::kChunkHeaderSize + f.data.size()};
    }
  };
  return std::visit(Visitor{}, frame);
}

CodecResult<void> write_payload(const Frame& frame, binary::Writer& w) {
  struct Visitor {
    binary::Writer& w;
    CodecResult<void> operator()(const ControlFrame& f) const { return write_control(f, w); }
    CodecResult<void> operator()(const InputFrame& f) const { return write_input(f, w); }
    CodecResult<void> operator()(const ActionFrame& f) const {
      w.uuid(f.id);
      return write_action(f.action, w);
    }
    CodecResult<void> operator()(const VideoChunk& f) const {
      // Reports no error of its own; an oversized chunk is caught by the length check in encode().
      video::write_chunk(f, w);
      return {};
    }
  };
  return std::visit(Visitor{w}, frame);
}

CodecResult<Frame> decode_payload(std::uint8_t domain, std::uint8_t opcode, binary::Reader& r) {
  switch (static_cast<Domain>(domain)) {
    case Domain::Control: {
      auto f = decode_control(opcode, r);
      if (!f) {
        return std::unexpected(std::move(f).error());
      }
      return Frame(std::in_place_type<ControlFrame>, std::move(*f));
    }
    case Domain::Input: {
      auto f = decode_input(opcode, r);
      if (!f) {
        return std::unexpected(std::move(f).error());
      }
      return Frame(std::in_place_type<InputFrame>, std::move(*f));
    }
    case Domain::Action: {
      // Checked before the id is read, so an unknown action is reported as such even when the
      // payload is too short for an id.
      if (opcode > kMaxActionOpcode) {
        return fail(CodecError::UnsupportedFrame{domain, opcode});
      }
      auto id = r.uuid();
      if (!id) {
        return std::unexpected(id.error());
      }
      auto action = decode_action(opcode, r);
      if (!action) {
        return std::unexpected(std::move(action).error());
      }
      return Frame(std::in_place_type<ActionFrame>, ActionFrame{*id, std::move(*action)});
    }
    case Domain::Video: {
      auto chunk = video::read_chunk(r);
      if (!chunk) {
        return std::unexpected(std::move(chunk).error());
      }
      return Frame(std::in_place_type<VideoChunk>, std::move(*chunk));
    }
  }
  return fail(CodecError::UnsupportedFrame{domain, opcode});
}

}  // namespace

CodecResult<support::Bytes> encode(const Frame& frame) {
  const Header header = header_of(frame);
  // The header goes into the payload's own buffer with a placeholder length, so the payload is
  // written once and never copied.
  binary::Writer w(header.capacity);
  w.u8(kVersion);
  w.u8(static_cast<std::uint8_t>(frame.index()));
  w.u8(header.opcode);
  w.u16(0);
  if (auto ok = write_payload(frame, w); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  support::Bytes out = w.take();
  const std::size_t length = out.size() - kHeaderSize;
  if (length > kMaxPayload) {
    return fail(CodecError::PayloadTooLarge{length, kMaxPayload});
  }
  // The length goes high byte first into offsets 3 and 4, behind version, domain and opcode: a
  // payload of 300 bytes gives 0x01, 0x2C.
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
  return out;
}

CodecResult<Frame> decode(support::ByteView bytes) {
  binary::Reader r(bytes);
  auto version = r.u8();
  if (!version) {
    return std::unexpected(version.error());
  }
  // Comes before the other fields are read, so the layout of another version is never interpreted.
  if (*version != kVersion) {
    return fail(CodecError::UnsupportedVersion{*version});
  }
  auto domain = r.u8();
  if (!domain) {
    return std::unexpected(domain.error());
  }
  auto opcode = r.u8();
  if (!opcode) {
    return std::unexpected(opcode.error());
  }
  auto length = r.u16();
  if (!length) {
    return std::unexpected(length.error());
  }
  // Checked before the bytes that follow, so an oversized announcement is reported as such
  // however much of it arrived.
  if (*length > kMaxPayload) {
    return fail(CodecError::PayloadTooLarge{*length, kMaxPayload});
  }
  auto payload = r.raw(*length);
  if (!payload) {
    return std::unexpected(payload.error());
  }
  // Comes after the payload is cut out, so a cut-off frame of an unknown domain reports the
  // reader's error, not the domain.
  if (*domain > static_cast<std::uint8_t>(Domain::Video)) {
    return fail(CodecError::UnsupportedFrame{*domain, *opcode});
  }
  // A separate reader confines the domain's decoder to the announced bytes. Optional trailing
  // fields depend on this, because they are detected by whether any bytes remain.
  binary::Reader payload_reader(*payload);
  return decode_payload(*domain, *opcode, payload_reader);
}

}  // namespace sarvin_wire::frame
