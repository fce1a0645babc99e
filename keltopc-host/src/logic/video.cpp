#include "keltopc_host/logic/video.hpp"

#include <algorithm>
#include <cstring>

namespace keltopc_host::logic::video {
namespace {

// The per-pixel loops are written so that g++ vectorises them; on ELF targets each also gets an
// AVX2 copy chosen at load time. (PE has no ifunc, so the Windows build keeps the default.) The
// loader runs the chooser before ThreadSanitizer's runtime is ready, which ends the program at
// start, so a ThreadSanitizer build keeps the default too.
#if defined(__ELF__) && defined(__x86_64__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define KELTO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KELTO_VECTOR_CLONES
#endif

constexpr std::uint32_t kBytesPerPixel = 4;

std::uint32_t even(std::uint64_t side) {
  const std::uint64_t rounded = side & ~std::uint64_t{1};
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(rounded, 2));
}

// Walks floor(i * from / to) for i = 0, 1, 2, ... without a division per step.
class Sampler {
 public:
  Sampler(std::uint32_t from, std::uint32_t to)
      : step_(from / to), remainder_step_(from % to), to_(to), last_(from - 1) {}

  [[nodiscard]] std::uint32_t current() const { return std::min(index_, last_); }
  void advance() {
    index_ += step_;
    remainder_ += remainder_step_;
    if (remainder_ >= to_) {
      remainder_ -= to_;
      ++index_;
    }
  }

 private:
  std::uint32_t step_;
  std::uint32_t remainder_step_;
  std::uint32_t to_;
  std::uint32_t last_;
  std::uint32_t index_ = 0;
  std::uint32_t remainder_ = 0;
};

void sample_row(const std::uint8_t* source, std::uint32_t source_width, std::uint8_t* out,
                std::uint32_t width) {
  Sampler column(source_width, width);
  for (std::uint32_t x = 0; x < width; ++x) {
    std::memcpy(out + static_cast<std::size_t>(x) * kBytesPerPixel,
                source + static_cast<std::size_t>(column.current()) * kBytesPerPixel,
                kBytesPerPixel);
    column.advance();
  }
}

// Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16; the sum stays below 2^16.
KELTO_VECTOR_CLONES void luma_row(const std::uint8_t* __restrict bgra, std::uint8_t* __restrict y,
                                  std::uint32_t width) {
  // Indices are size_t: with 32-bit ones 4 * x could wrap, and the vectoriser gives up.
  for (std::size_t x = 0; x < width; ++x) {
    const std::uint16_t b = bgra[4 * x];
    const std::uint16_t g = bgra[4 * x + 1];
    const std::uint16_t r = bgra[4 * x + 2];
    const auto sum = static_cast<std::uint16_t>(66 * r + 129 * g + 25 * b + 128);
    y[x] = static_cast<std::uint8_t>((sum >> 8) + 16);
  }
}

// One row of interleaved Cb, Cr from the 2 x 2 blocks of two BGRA rows. The shifts are
// arithmetic, rounding toward minus infinity.
KELTO_VECTOR_CLONES void chroma_row(const std::uint8_t* __restrict top,
                                    const std::uint8_t* __restrict bottom,
                                    std::uint8_t* __restrict uv, std::uint32_t pairs) {
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::size_t p = 8 * i;
    const std::int32_t b = (top[p] + top[p + 4] + bottom[p] + bottom[p + 4]) >> 2;
    const std::int32_t g = (top[p + 1] + top[p + 5] + bottom[p + 1] + bottom[p + 5]) >> 2;
    const std::int32_t r = (top[p + 2] + top[p + 6] + bottom[p + 2] + bottom[p + 6]) >> 2;
    uv[2 * i] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    uv[2 * i + 1] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  }
}

}  // namespace

PictureSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
  if (width == 0 || height == 0) {
    return {};
  }
  const std::uint32_t longest = std::max(width, height);
  if (limit >= longest) {
    return {even(width), even(height)};
  }
  return {even(std::uint64_t{limit} * width / longest),
          even(std::uint64_t{limit} * height / longest)};
}

void scale_bgra_into(const CapturedFrame& frame, std::uint32_t width, std::uint32_t height,
                     support::Bytes& out) {
  const std::size_t row_bytes = static_cast<std::size_t>(width) * kBytesPerPixel;
  out.resize(row_bytes * height);
  const bool covered =
      std::uint64_t{frame.stride} >= std::uint64_t{frame.width} * kBytesPerPixel &&
      frame.bgra.size() >= std::uint64_t{frame.stride} * frame.height;
  if (out.empty() || frame.width == 0 || frame.height == 0 || !covered) {
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  if (frame.width == width && frame.height == height && frame.stride == row_bytes) {
    std::memcpy(out.data(), frame.bgra.data(), out.size());
    return;
  }
  Sampler row(frame.height, height);
  std::uint32_t previous_row = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* target = out.data() + row_bytes * y;
    const std::uint32_t source_row = row.current();
    if (y > 0 && source_row == previous_row) {
      // Enlarging repeats source rows: copy the row already sampled.
      std::memcpy(target, target - row_bytes, row_bytes);
    } else {
      sample_row(frame.bgra.data() + static_cast<std::size_t>(source_row) * frame.stride,
                 frame.width, target, width);
    }
    previous_row = source_row;
    row.advance();
  }
}

support::Bytes scale_bgra(const CapturedFrame& frame, std::uint32_t width, std::uint32_t height) {
  support::Bytes out;
  scale_bgra_into(frame, width, height, out);
  return out;
}

void bgra_to_nv12_into(support::ByteView bgra, std::uint32_t width, std::uint32_t height,
                       support::Bytes& out) {
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  out.resize(luma + luma / 2);
  if (out.empty() || bgra.size() < luma * kBytesPerPixel) {
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(width) * kBytesPerPixel;
  for (std::uint32_t y = 0; y < height; ++y) {
    luma_row(bgra.data() + row_bytes * y, out.data() + static_cast<std::size_t>(width) * y, width);
  }
  std::uint8_t* chroma = out.data() + luma;
  const std::uint32_t pairs = width / 2;
  for (std::uint32_t j = 0; j < height / 2; ++j) {
    const std::uint8_t* top = bgra.data() + row_bytes * (2 * j);
    std::uint8_t* uv = chroma + static_cast<std::size_t>(width) * j;
    chroma_row(top, top + row_bytes, uv, pairs);
    // With an odd width the row's last byte has no block; keep it defined.
    std::fill(uv + 2 * pairs, uv + width, 0);
  }
  std::fill(chroma + static_cast<std::size_t>(width) * (height / 2), out.data() + out.size(), 0);
}

support::Bytes bgra_to_nv12(support::ByteView bgra, std::uint32_t width, std::uint32_t height) {
  support::Bytes out;
  bgra_to_nv12_into(bgra, width, height, out);
  return out;
}

std::vector<support::ByteView> split_nals(support::ByteView data) {
  std::vector<support::ByteView> units;
  const std::size_t size = data.size();
  std::size_t unit_start = 0;
  bool in_unit = false;
  std::size_t i = 0;
  while (i + 3 <= size) {
    std::size_t code = 0;
    if (data[i] == 0 && data[i + 1] == 0) {
      if (i + 4 <= size && data[i + 2] == 0 && data[i + 3] == 1) {
        code = 4;
      } else if (data[i + 2] == 1) {
        code = 3;
      }
    }
    if (code == 0) {
      ++i;
      continue;
    }
    if (in_unit) {
      units.push_back(data.subspan(unit_start, i - unit_start));
    }
    in_unit = true;
    unit_start = i + code;
    i = unit_start;
  }
  if (in_unit) {
    units.push_back(data.subspan(unit_start));
  }
  return units;
}

}  // namespace keltopc_host::logic::video
