/*
 * Checks that capability numbers map to bits of a 32-bit set modulo 32, both when a set is built
 * and when it is queried.
 */
#include "sarvin_wire/caps.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sarvin_wire::caps::Capabilities;

TEST(Capabilities, WithSetsBitsModulo32) {
  struct Case {
    std::vector<std::uint32_t> numbers;
    std::uint32_t bits;
  };
  // 33 lands on bit 1, 0xFFFFFFFF on bit 31, and 32 and 64 on bit 0; repeats change nothing.
  const Case cases[] = {
      {{}, 0},           {{1, 8}, 0x102},
      {{33}, 0x2},       {{0, 31}, 0x80000001},
      {{1, 1, 33}, 0x2}, {{32, 64, 0xFFFFFFFF}, 0x80000001},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Capabilities::with(c.numbers).bits(), c.bits) << c.bits;
  }
  // Holds with() and the comparison to being usable in constant expressions.
  static_assert(Capabilities::with({1, 8}) == Capabilities(0x102));
}

TEST(Capabilities, Has) {
  const auto caps = Capabilities::with({1, 8});
  EXPECT_TRUE(caps.has(1));
  EXPECT_TRUE(caps.has(8));
  EXPECT_FALSE(caps.has(0));
  EXPECT_FALSE(caps.has(2));
  EXPECT_TRUE(caps.has(33));  // the same bit as 1, as with() sets it
  EXPECT_FALSE(Capabilities().has(1));
  EXPECT_TRUE(Capabilities(0x80000000).has(31));
}

}  // namespace
