/*
 * Decodes JPEG or PNG bytes held in memory into raw pixels through a private copy of stb_image,
 * returning a default DecodedImage when decoding fails.
 */
#include "testing/image.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace testing {

DecodedImage decode_image(support::ByteView bytes) {
  DecodedImage image;
  // The final 0 keeps the channel count of the source.
  stbi_uc* data = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &image.width,
                                        &image.height, &image.channels, 0);
  if (data == nullptr) {
    return {};
  }
  image.pixels.assign(data, data + static_cast<std::size_t>(image.width) * image.height *
                                       image.channels);
  stbi_image_free(data);
  return image;
}

}  // namespace testing
