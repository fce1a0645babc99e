// The frame: a five-byte header (version, domain, opcode, u16 payload length) and a payload of
// at most 65507 bytes in one of four domains. `encode` and `decode` turn a `Frame` into bytes
// and back; decoding checks every length against the bytes present, returns the first failure
// as a value and copies only texts and byte strings out of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include "sarvin_wire/control.hpp"
#include "sarvin_wire/error.hpp"
#include "sarvin_wire/input.hpp"
#include "sarvin_wire/video.hpp"
#include "support/bytes.hpp"

namespace sarvin_wire {

// The alternative's index is the frame's domain byte.
using Frame = std::variant<ControlFrame, InputFrame, ActionFrame, VideoChunk>;

enum class Domain : std::uint8_t { Control = 0, Input = 1, Action = 2, Video = 3 };

namespace frame {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kMaxPayload = 65507;

// The whole frame, header included, or the first failure; nothing partial.
[[nodiscard]] CodecResult<support::Bytes> encode(const Frame& frame);
// Reads one frame from the start of `bytes`; bytes after its payload are ignored.
[[nodiscard]] CodecResult<Frame> decode(support::ByteView bytes);

}  // namespace frame
}  // namespace sarvin_wire
