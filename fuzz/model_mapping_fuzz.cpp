// Feeds arbitrary sizes, points and floating-point values (infinities and NaN included) to the
// desktop backend's model-size and coordinate arithmetic. The model size always fits 1024 x 768
// and is at least 1 x 1; a model point inside the picture maps inside the screen and back onto
// itself; rounding never leaves the signed 32-bit range, whatever the value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "agent_backend_desktop/backend.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "model_mapping_fuzz: %s\n", what);
  __builtin_trap();
}

template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  const std::size_t n = size < sizeof(T) ? size : sizeof(T);
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace adb = agent_backend_desktop;
  const auto width = take<std::uint32_t>(data, size);
  const auto height = take<std::uint32_t>(data, size);
  const auto x = take<std::int32_t>(data, size);
  const auto value = take<double>(data, size);
  const auto to = take<double>(data, size);
  const auto from = take<double>(data, size);

  const auto [mw, mh] = adb::model_size_for(width, height);
  if (mw < 1 || mh < 1 || mw > adb::kModelWidth || mh > adb::kModelHeight ||
      (width >= 1 && mw > width) || (height >= 1 && mh > height)) {
    fail("model size out of its bounds");
  }

  // A point of the model's picture lands on the screen and comes back to itself, for every
  // screen size the system can report (a signed 32-bit number).
  if (width >= 1 && width <= std::uint32_t{std::numeric_limits<std::int32_t>::max()}) {
    const std::int64_t px = x < 0 ? -std::int64_t{x} % mw : std::int64_t{x} % mw;
    const std::int32_t screen = adb::map_axis(px, width, mw);
    if (screen < 0 || static_cast<std::int64_t>(screen) > std::int64_t{width}) {
      fail("a model point mapped off the screen");
    }
    if (adb::map_axis(screen, mw, width) != px) {
      fail("a model point did not map back onto itself");
    }
  }

  // Any value, any sizes: a result in range, 0 for NaN, and no undefined conversions.
  const std::int32_t rounded = adb::round_saturated(value);
  if (std::isnan(value) && rounded != 0) {
    fail("NaN did not round to 0");
  }
  if (std::isfinite(value) && std::fabs(value) < 2e9 && rounded != std::lround(value)) {
    fail("rounding differs from lround");
  }
  (void)adb::map_axis(x, to, from);
  (void)adb::map_axis(std::numeric_limits<std::int64_t>::min(), to, from);
  return 0;
}
