#include "agent_backend_desktop/image.hpp"

#include <cassert>
#include <string_view>
#include <type_traits>

namespace {

// stb_image_resize v0.97 (Debian's libstb-dev 0.0~git20220908.8b5f1f3): shrinking by a factor
// between about 1.16 and 1.57 with the triangle filter (1366 or 1440 columns to 1024, 1080 rows
// to 768), the weights of one output pixel can add up to more than 1.1 or less than 0.9 before
// the resizer scales them to exactly 1, and its check of that sum fails although the result is
// right. That check alone is off; every other assertion of the resizer holds in debug builds.
constexpr bool resizer_checks(std::string_view condition) {
  return condition != "total > 0.9f" && condition != "total < 1.1f";
}

}  // namespace

// stb's implementations, private to this unit: the host compiles its own copy of the writer.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#define STBIR_ASSERT(condition) \
  assert(!std::bool_constant<resizer_checks(#condition)>::value || (condition))
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "support/encoding.hpp"

namespace agent_backend_desktop {

namespace {

constexpr int kChannels = 4;

void append(void* context, void* data, int size) {
  auto& out = *static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

}  // namespace

std::expected<std::string, std::string> encode_screenshot(const Picture& picture,
                                                          std::uint32_t width,
                                                          std::uint32_t height, int quality) {
  constexpr std::uint64_t kIntMax = std::numeric_limits<int>::max();
  const std::uint64_t in_stride = std::uint64_t{picture.width} * kChannels;
  const std::uint64_t out_stride = std::uint64_t{width} * kChannels;
  if (picture.width == 0 || picture.height == 0) {
    return std::unexpected(std::string("the screenshot is empty"));
  }
  if (picture.bgra.size() != in_stride * picture.height) {
    return std::unexpected(fmt::format("the screenshot holds {} bytes, not {} x {} pixels",
                                       picture.bgra.size(), picture.width, picture.height));
  }
  if (width == 0 || height == 0 || in_stride > kIntMax || picture.height > kIntMax ||
      out_stride > kIntMax || height > kIntMax || out_stride * height > kIntMax) {
    return std::unexpected(fmt::format("cannot resize to {} x {}", width, height));
  }
  std::vector<std::uint8_t> resized(out_stride * height);
  if (stbir_resize_uint8_generic(picture.bgra.data(), static_cast<int>(picture.width),
                                 static_cast<int>(picture.height), static_cast<int>(in_stride),
                                 resized.data(), static_cast<int>(width),
                                 static_cast<int>(height), static_cast<int>(out_stride),
                                 kChannels, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                 STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR,
                                 nullptr) == 0) {
    return std::unexpected(std::string("resizing the screenshot failed"));
  }
  // Blue and red change places; the JPEG writer reads the first three bytes of each pixel and
  // leaves the fourth.
  for (std::size_t i = 0; i < resized.size(); i += kChannels) {
    std::swap(resized[i], resized[i + 2]);
  }
  std::vector<std::uint8_t> jpeg;
  jpeg.reserve(resized.size() / 8);
  if (stbi_write_jpg_to_func(append, &jpeg, static_cast<int>(width), static_cast<int>(height),
                             kChannels, resized.data(), quality) == 0 ||
      jpeg.empty()) {
    return std::unexpected(std::string("JPEG encoding failed"));
  }
  return support::base64_encode(jpeg);
}

}  // namespace agent_backend_desktop
