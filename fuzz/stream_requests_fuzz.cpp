// Feeds arbitrary request sequences to the stream settings: every request gives a frame rate of
// 1 to 60, an interval of 1000 / rate ms, a bit rate that never wraps, and a picture size that
// is even and inside the limit for any display size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "keltopc_host/logic/stream.hpp"
#include "keltopc_host/logic/video.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "stream_requests_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keltopc_host::logic;
  constexpr std::size_t kRecord = 4 + 4 + 2 + 2 + 1 + 4 + 4;
  for (std::size_t at = 0; at + kRecord <= size; at += kRecord) {
    keltopc_host_core::platform::StreamRequest request;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const std::uint8_t* p = data + at;
    std::memcpy(&request.display, p, 4);
    std::memcpy(&request.bitrate, p + 4, 4);
    std::memcpy(&request.max_width, p + 8, 2);
    std::memcpy(&request.max_height, p + 10, 2);
    request.fps = p[12];
    std::memcpy(&width, p + 13, 4);
    std::memcpy(&height, p + 17, 4);

    const auto settings = stream::settings_of(request);
    if (settings.fps < 1 || settings.fps > 60) {
      fail("frame rate outside 1-60");
    }
    if (settings.interval.count() != 1000 / settings.fps) {
      fail("interval is not 1000 / rate");
    }
    if (request.bitrate != 0 &&
        settings.bitrate != std::min<std::uint64_t>(std::uint64_t{request.bitrate} * 1000, UINT32_MAX)) {
      fail("bit rate wrapped");
    }
    const auto picture = video::fit_size(width, height, settings.limit);
    if (width == 0 || height == 0) {
      if (picture.width != 0 || picture.height != 0) {
        fail("empty source gave a picture");
      }
      continue;
    }
    if (picture.width % 2 != 0 || picture.height % 2 != 0 || picture.width < 2 ||
        picture.height < 2) {
      fail("odd or empty picture side");
    }
    if (std::max(width, height) > settings.limit &&
        std::max(picture.width, picture.height) > std::max<std::uint32_t>(settings.limit, 2)) {
      fail("picture beyond the limit");
    }
  }
  return 0;
}
