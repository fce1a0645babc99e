// Feeds arbitrary byte streams to the NAL splitter and the encoder front's parameter-set
// folding, in pieces as an encoder would hand them over. Every unit lies inside the input and
// between start codes; a completed key frame is the input with at most the two cached sets in
// front, and is marked a key frame exactly when it holds an IDR slice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <span>

#include "keltopc_host/logic/encode.hpp"
#include "keltopc_host/logic/video.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "nal_fuzz: %s\n", what);
  __builtin_trap();
}

bool has_idr(support::ByteView data) {
  for (const auto unit : keltopc_host::logic::video::split_nals(data)) {
    if (!unit.empty() && keltopc_host::logic::video::nal_type(unit) == 5) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keltopc_host::logic;
  const support::ByteView input(data, size);
  std::size_t covered = 0;
  for (const auto unit : video::split_nals(input)) {
    if (unit.data() < input.data() || unit.data() + unit.size() > input.data() + input.size() ||
        static_cast<std::size_t>(unit.data() - input.data()) < covered + 3) {
      fail("unit outside the input or overlapping");
    }
    covered = static_cast<std::size_t>(unit.data() - input.data()) + unit.size();
  }

  // The first byte chooses where the stream is cut into pieces.
  encode::ParameterSets sets;
  const std::size_t step = size == 0 ? 1 : 1 + data[0] % 64;
  for (std::size_t at = 0; at < size; at += step) {
    const auto piece = input.subspan(at, std::min(step, size - at));
    const support::Bytes bytes(piece.begin(), piece.end());
    const auto out = sets.complete(bytes);
    if (out.keyframe != has_idr(out.data)) {
      fail("key-frame flag disagrees with the content");
    }
    if (out.data.size() < bytes.size() ||
        !std::equal(bytes.begin(), bytes.end(), out.data.end() - static_cast<std::ptrdiff_t>(bytes.size()))) {
      fail("completion changed the unit's own bytes");
    }
  }
  return 0;
}
