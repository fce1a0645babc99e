/*
 * Checks the two lookup tables that take a Mac key code to a HID usage and a HID usage to a
 * Windows scan code. Some tests walk the tables themselves for size, duplicates and the extended
 * flag, and others query the lookup functions with known, unmapped and out-of-range values. The
 * last test joins both steps, so a key added to the first table also needs its usage in the
 * second.
 */
#include "sarvin_wire/keys.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace sarvin_wire::keys;

// Keys and usages must be unique, but scan codes are not checked, since two usages may share one:
// 0x31 and 0x32 both give 0x2B. insert returns false in second when the value was already there.
TEST(Keys, TablesHaveTheirSizesAndNoDuplicateKeys) {
  EXPECT_EQ(mac_table().size(), 119u);
  EXPECT_EQ(scancode_table().size(), 130u);

  std::set<std::uint16_t> mac_keys, mac_usages, scan_usages;
  for (const auto& e : mac_table()) {
    EXPECT_TRUE(mac_keys.insert(e.key).second) << "key code " << e.key;
    EXPECT_TRUE(mac_usages.insert(e.usage).second) << "usage " << e.usage;
  }
  for (const auto& e : scancode_table()) {
    EXPECT_TRUE(scan_usages.insert(e.usage).second) << "usage " << e.usage;
  }
}

TEST(Keys, ExactlyTheNavigationAndRightSideKeysAreExtended) {
  const std::set<std::uint16_t> expected = {0x46, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E,
                                            0x4F, 0x50, 0x51, 0x52, 0x54, 0x58, 0x65,
                                            0x7F, 0x80, 0x81, 0xE3, 0xE4, 0xE6, 0xE7};
  std::set<std::uint16_t> extended;
  for (const auto& e : scancode_table()) {
    if (e.scan.extended) {
      extended.insert(e.usage);
    }
  }
  EXPECT_EQ(extended, expected);
}

// Key code 0 is a real key that maps to 0x04, so a missing mapping is an empty optional and not a
// zero.
TEST(Keys, MacToHid) {
  struct Case {
    std::uint16_t key;
    std::optional<std::uint16_t> usage;
  };
  const Case cases[] = {
      {0, 0x04},          {11, 0x05},         {10, 0x64},
      {36, 0x28},         {49, 0x2C},         {95, 0x85},
      {93, 0x89},         {94, 0x87},         {54, 0xE7},
      {59, 0xE0},         {126, 0x52},        {127, std::nullopt},
      {52, std::nullopt}, {66, std::nullopt}, {0xFFFF, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mac_to_hid(c.key), c.usage) << "key code " << c.key;
  }
}

TEST(Keys, HidToWindowsScancode) {
  struct Case {
    std::uint16_t usage;
    std::optional<ScanCode> scan;
  };
  const Case cases[] = {
      {0x04, ScanCode{0x1E, false}}, {0x46, ScanCode{0x37, true}},  {0x48, ScanCode{0x45, false}},
      {0x53, ScanCode{0x45, false}}, {0x31, ScanCode{0x2B, false}}, {0x32, ScanCode{0x2B, false}},
      {0x58, ScanCode{0x1C, true}},  {0x73, ScanCode{0x76, false}}, {0xE7, ScanCode{0x5C, true}},
      {0x00, std::nullopt},          {0x66, std::nullopt},          {0x74, std::nullopt},
      {0x7E, std::nullopt},          {0xE8, std::nullopt},          {0xFFFF, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hid_to_windows_scancode(c.usage), c.scan) << "usage " << c.usage;
  }
  // Covers the whole gap between 0x73 and 0x7F, which both have scan codes.
  for (std::uint16_t usage = 0x74; usage <= 0x7E; ++usage) {
    EXPECT_FALSE(hid_to_windows_scancode(usage)) << "usage " << usage;
  }
}

TEST(Keys, EveryMacKeyReachesAScanCode) {
  for (const auto& e : mac_table()) {
    const auto usage = mac_to_hid(e.key);
    // ASSERT_EQ ends the test if the lookup came back empty, so *usage is not dereferenced without
    // a value.
    ASSERT_EQ(usage, e.usage) << "key code " << e.key;
    EXPECT_TRUE(hid_to_windows_scancode(*usage)) << "usage " << *usage;
  }
  for (const auto& e : scancode_table()) {
    EXPECT_EQ(hid_to_windows_scancode(e.usage), e.scan) << "usage " << e.usage;
  }
}

}  // namespace
