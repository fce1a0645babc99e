#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/utf8.hpp"
#include "utf8_lower_table.hpp"

namespace support::utf8 {
namespace {

// For each ASCII character, whether the lower case of a text holds it only where the text holds
// it or, for a letter, its capital. Not so for the capitals, which nothing lower-cases to, nor
// for what the table maps a character outside ASCII to ("i" and "k" in Unicode 15).
const std::array<bool, 128>& ascii_only_sources() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> out{};
    out.fill(true);
    for (char c = 'A'; c <= 'Z'; ++c) {
      out[static_cast<unsigned char>(c)] = false;
    }
    for (const detail::LowerMapping& mapping : detail::lower_mappings()) {
      if (mapping.from < 0x80) {
        continue;
      }
      for (const char32_t to : mapping.to) {
        if (to != 0 && to < 0x80) {
          out[to] = false;
        }
      }
    }
    return out;
  }();
  return table;
}

bool is_lower_letter(char c) {
  return c >= 'a' && c <= 'z';
}

// `c` lower-cased when it is an ASCII capital.
char fold(char c) {
  return static_cast<char>(c | (c >= 'A' && c <= 'Z' ? 0x20 : 0));
}

// Sixteen bytes, compared all at once (SSE2 on x86-64, NEON on ARM), and the same sixteen
// bytes as two words.
using Block = std::uint8_t __attribute__((vector_size(16)));
using Words = std::uint64_t __attribute__((vector_size(16)));

Block load(const char* bytes) {
  Block block;
  std::memcpy(&block, bytes, sizeof block);
  return block;
}

Block splat(std::uint8_t byte) {
  Block block;
  std::memset(&block, byte, sizeof block);
  return block;
}

}  // namespace

LowerSearch::LowerSearch(std::string_view needle) {
  const std::array<bool, 128>& ascii_only = ascii_only_sources();
  std::string_view best;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= needle.size(); ++i) {
    // The needle's end ends the last run.
    const auto c = i < needle.size() ? static_cast<unsigned char>(needle[i]) : 0x80U;
    if (c < 0x80 && ascii_only[c]) {
      continue;
    }
    if (i - start > best.size()) {
      best = needle.substr(start, i - start);
    }
    start = i + 1;
  }
  run_ = best;
  whole_ = !run_.empty() && run_.size() == needle.size();
}

bool LowerSearch::may_match(std::string_view text) const {
  return run_.empty() || find_in(text) != std::string_view::npos;
}

std::size_t LowerSearch::find_in(std::string_view text, std::size_t from) const {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t length = run_.size();
  if (from > text.size() || text.size() - from < length) {
    return npos;
  }
  if (length == 0) {
    return from;
  }
  const auto matches_at = [&](std::size_t at) {
    for (std::size_t k = 0; k < length; ++k) {
      if (fold(text[at + k]) != run_[k]) {
        return false;
      }
    }
    return true;
  };
  // Candidates are the starts where the run's first and last bytes are in place, 32 starts at
  // a time; a letter is compared with its case bit set, which folds "A".."Z" onto "a".."z" and
  // nothing else onto them.
  const std::size_t last = length - 1;
  const std::size_t final_start = text.size() - length;
  const char first_byte = run_.front();
  const char last_byte = run_.back();
  const Block first_case = splat(is_lower_letter(first_byte) ? 0x20 : 0);
  const Block last_case = splat(is_lower_letter(last_byte) ? 0x20 : 0);
  const Block first_block = splat(static_cast<std::uint8_t>(first_byte));
  const Block last_block = splat(static_cast<std::uint8_t>(last_byte));
  // 0xFF at each candidate among the sixteen starts from `at`, 0 elsewhere.
  const auto candidates = [&](std::size_t at) {
    return std::bit_cast<Words>(((load(text.data() + at) | first_case) == first_block) &
                                ((load(text.data() + at + last) | last_case) == last_block));
  };
  constexpr std::size_t kStep = 2 * sizeof(Block);
  std::size_t i = from;
  for (; i <= final_start && final_start - i >= kStep - 1; i += kStep) {
    const Words words[2] = {candidates(i), candidates(i + sizeof(Block))};
    const Words any = words[0] | words[1];
    if ((any[0] | any[1]) == 0) {
      continue;
    }
    for (std::size_t lane = 0; lane < 4; ++lane) {
      // One bit for each candidate, in the order of the text.
      std::uint64_t bits = words[lane / 2][lane % 2] & 0x8080808080808080ULL;
      if constexpr (std::endian::native == std::endian::big) {
        bits = std::byteswap(bits);
      }
      for (; bits != 0; bits &= bits - 1) {
        const std::size_t at = i + lane * 8 + static_cast<std::size_t>(std::countr_zero(bits)) / 8;
        if (matches_at(at)) {
          return at;
        }
      }
    }
  }
  for (; i <= final_start; ++i) {
    if (matches_at(i)) {
      return i;
    }
  }
  return npos;
}

}  // namespace support::utf8
