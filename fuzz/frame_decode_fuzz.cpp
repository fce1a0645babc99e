// Feeds arbitrary bytes to the frame decoder. Any frame it accepts must encode again and decode
// to the same value; the only excuse for not encoding is a payload that normalisation (optional
// groups written out in full) pushed over the cap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <variant>

#include "sarvin_wire/frame.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame_decode_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace frame = sarvin_wire::frame;
  auto decoded = frame::decode(support::ByteView(data, size));
  if (!decoded) {
    if (decoded.error().message().empty()) {
      fail("error without a text");
    }
    return 0;
  }

  auto wire = frame::encode(*decoded);
  if (!wire) {
    const auto* too_large =
        std::get_if<sarvin_wire::CodecError::PayloadTooLarge>(&wire.error().kind);
    // Optional groups add at most three bytes on re-encoding.
    if (too_large == nullptr || too_large->length > frame::kMaxPayload + 3) {
      fail(wire.error().message().c_str());
    }
    return 0;
  }

  auto again = frame::decode(*wire);
  if (!again) {
    fail(again.error().message().c_str());
  }
  if (!(*again == *decoded)) {
    fail("decode(encode(f)) differs from f");
  }
  auto wire_again = frame::encode(*again);
  if (!wire_again || *wire_again != *wire) {
    fail("encoding is not stable");
  }
  return 0;
}
