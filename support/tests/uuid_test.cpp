/*
 * Checks how UUIDs are made from given or random bytes, written as text and parsed back. Fixed
 * bytes make the version and variant bits visible, and random ids are tested by their properties
 * and a round trip.
 */
#include "support/uuid.hpp"

#include <gtest/gtest.h>

namespace {

using support::Uuid;

TEST(Uuid, VersionAndVariantBitsAreSetAndTheRestKept) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(Uuid::v4_from(zeros).to_string(), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(Uuid::v4_from(ones).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> counting;
  for (std::size_t i = 0; i < counting.size(); ++i) {
    counting[i] = static_cast<std::uint8_t>(i * 17);
  }
  // Multiplying by 17 makes the bytes 00, 11, 22 up to ff, so a misplaced byte shows in the text.
  // Byte 6 turns from 66 to 46 for the version; byte 8 stays 88 because its top bits are already
  // 10.
  EXPECT_EQ(Uuid::v4_from(counting).to_string(), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Uuid, RandomIdsAreVersionFourAndDistinct) {
  const auto a = Uuid::v4();
  const auto b = Uuid::v4();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_NE(*a, *b);
  for (const Uuid& id : {*a, *b}) {
    EXPECT_EQ(id.version(), 4);
    // The variant is the top two bits of byte 8, which must read 10; the six below may be
    // anything.
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
    const std::string text = id.to_string();
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(Uuid::parse(text), id);
  }
}

TEST(Uuid, ParsesEitherCaseOfTheHyphenatedFormOnly) {
  const auto id = Uuid::parse("00112233-4455-4677-8899-AABBCCDDEEFF");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), "00112233-4455-4677-8899-aabbccddeeff");
  EXPECT_EQ(id->bytes[0], 0x00);
  EXPECT_EQ(id->bytes[15], 0xFF);
  // Parsing keeps the version it finds and does not insist on 4.
  EXPECT_EQ(Uuid::parse("00112233-4455-1677-8899-aabbccddeeff")->version(), 1);

  // Several of these have the right length of 36, such as the one with its first hyphen a place
  // early, so length alone cannot decide.
  for (const std::string_view bad : {
           "",
           "00112233445546778899aabbccddeeff",
           "{00112233-4455-4677-8899-aabbccddeeff}",
           "urn:uuid:00112233-4455-4677-8899-aabbccddeeff",
           "00112233-4455-4677-8899-aabbccddeef",
           "00112233-4455-4677-8899-aabbccddeefff",
           "0011223-34455-4677-8899-aabbccddeeff",
           "00112233-4455-4677-8899_aabbccddeeff",
           "00112233-4455-4677-8899-aabbccddeefg",
           "00112233-4455-4677-8899-aabbccddee-f",
           " 0112233-4455-4677-8899-aabbccddeeff",
       }) {
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  }
}

}  // namespace
