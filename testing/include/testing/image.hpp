// Reads a JPEG or PNG back into pixels, for tests that check what an encoder wrote. Pure; safe
// from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "support/bytes.hpp"

namespace testing {

struct DecodedImage {
  int width = 0;
  int height = 0;
  int channels = 0;  // 3 for RGB, 4 for RGBA, as the file has it
  std::vector<std::uint8_t> pixels;  // rows from top to bottom, `channels` bytes a pixel
};

// All zero when the bytes are no JPEG or PNG that can be read.
[[nodiscard]] DecodedImage decode_image(support::ByteView bytes);

}  // namespace testing
