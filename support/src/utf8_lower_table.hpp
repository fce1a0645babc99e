// The Unicode tables behind to_lower: full lower-case mappings and the two properties the
// final-sigma rule asks about. Generated from Debian's unicode-data by tools/gen_lower.py and
// committed, so no build needs a Unicode library.
#pragma once

#include <span>

namespace support::utf8::detail {

// A code point whose lower case differs from it, and that lower case: one to three code points,
// the unused ones 0.
struct LowerMapping {
  char32_t from;
  char32_t to[3];
};

// An inclusive range of code points.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Each in ascending order, without overlaps.
[[nodiscard]] std::span<const LowerMapping> lower_mappings();
[[nodiscard]] std::span<const CodeRange> cased_ranges();
[[nodiscard]] std::span<const CodeRange> case_ignorable_ranges();

}  // namespace support::utf8::detail
