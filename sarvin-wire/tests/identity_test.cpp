/*
 * Checks how a secret key becomes a public key and how a public key becomes a peer id. Identity
 * holds the 32-byte secret, derives the X25519 public key from it and can be moved but not copied.
 * PeerId is the SHA-256 digest of a public key, a plain value with a hex form, a short
 * fingerprint, ordering and hashing. The tests build on a fixed key pair and on a patterned id
 * whose text can be worked out by hand.
 */
#include "sarvin_wire/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "support/crypto.hpp"

namespace {

using sarvin_wire::identity::Identity;
using sarvin_wire::identity::PeerId;

// Copying must stay impossible so that a secret is not duplicated by accident; adding a copy
// constructor breaks the build here.
static_assert(!std::is_copy_constructible_v<Identity>);
// A move that cannot throw lets standard containers move identities when they grow, which matters
// because copying is not available as a fallback.
static_assert(std::is_nothrow_move_constructible_v<Identity>);
static_assert(std::is_trivially_copyable_v<PeerId>);

// X25519 test keys (RFC 7748, section 6.1).
constexpr std::array<std::uint8_t, 32> kAliceSecret = {
    0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
    0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
constexpr std::array<std::uint8_t, 32> kAlicePublic = {
    0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d, 0xdc, 0xb4, 0x3e, 0xf7, 0x5a,
    0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38, 0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};

// Gives 32 different bytes: 0x0A, 0x13, 0x1C and so on in steps of 9. The cast wraps past 255, so
// index 28 gives 262 - 256 = 0x06 and index 31 gives 0x21, the last two digits of the expected
// hex.
PeerId sample_id() {
  PeerId::Bytes bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 9 + 0x0A);
  }
  return PeerId(bytes);
}

TEST(Identity, PublicKeyOfAStoredSecret) {
  const auto identity = Identity::from_bytes(kAliceSecret);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->public_key(), kAlicePublic);
  EXPECT_TRUE(std::ranges::equal(identity->secret().span(), kAliceSecret));  // kept unclamped
}

// One byte short, one byte long and empty are refused; the input is neither padded nor cut to
// size.
TEST(Identity, FromBytesNeedsExactly32) {
  const std::array<std::uint8_t, 33> long_secret{};
  EXPECT_FALSE(Identity::from_bytes(support::ByteView(long_secret).first(31)));
  EXPECT_FALSE(Identity::from_bytes(long_secret));
  EXPECT_FALSE(Identity::from_bytes({}));
}

// X25519 ignores the low three bits of byte 0 and the top bit of byte 31, and treats bit 6 of byte
// 31 as set. Here byte 0 goes from 0x77 to 0x70 and byte 31 from 0x2A to 0xEA; after clamping,
// both versions have 0x70 and 0x6A there, so the public key stays the same.
TEST(Identity, ClampedBitsDoNotChangeThePublicKey) {
  auto secret = kAliceSecret;
  secret[0] ^= 0x07;
  secret[31] ^= 0x80;
  secret[31] |= 0x40;
  const auto identity = Identity::from_bytes(secret);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->public_key(), kAlicePublic);
}

TEST(Identity, GenerateGivesFreshWorkingKeys) {
  auto a = Identity::generate();
  auto b = Identity::generate();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_FALSE(std::ranges::equal(a->secret().span(), b->secret().span()));
  EXPECT_NE(a->public_key(), b->public_key());
  EXPECT_EQ(a->public_key(), support::x25519_public(a->secret().span()));
  // The two sides of a key agreement meet.
  const auto ab = support::x25519(a->secret().span(), b->public_key());
  const auto ba = support::x25519(b->secret().span(), a->public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(std::ranges::equal(ab->span(), ba->span()));
}

TEST(Identity, MoveKeepsTheKeyAndWipesTheSource) {
  auto a = Identity::from_bytes(kAliceSecret);
  ASSERT_TRUE(a);
  // Moving out of *a leaves a itself holding an Identity, so its secret can still be read below to
  // see that the move zeroed it.
  Identity b = std::move(*a);
  EXPECT_EQ(b.public_key(), kAlicePublic);
  EXPECT_TRUE(std::ranges::equal(b.secret().span(), kAliceSecret));
  EXPECT_TRUE(std::ranges::all_of(a->secret().span(), [](std::uint8_t x) { return x == 0; }));
}

TEST(PeerId, OfIsTheDigestOfThePublicKey) {
  const PeerId id = PeerId::of(kAlicePublic);
  EXPECT_EQ(id.bytes(), support::sha256(kAlicePublic));
  // The public key is used as a secret here just to obtain some other public key, whose id must
  // differ.
  EXPECT_NE(id, PeerId::of(support::x25519_public(kAlicePublic)));
}

TEST(PeerId, HexRoundTrip) {
  const PeerId id = sample_id();
  const std::string hex = id.to_hex();
  EXPECT_EQ(hex, "0a131c252e374049525b646d767f88919aa3acb5bec7d0d9e2ebf4fd060f1821");
  EXPECT_EQ(PeerId::from_hex(hex), id);
}

TEST(PeerId, FromHexTrimsWhiteSpaceAndAcceptsUpperCase) {
  const PeerId id = sample_id();
  std::string upper = id.to_hex();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  std::ranges::transform(upper, upper.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  const auto parsed = PeerId::from_hex("  " + upper + " \n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
  EXPECT_EQ(parsed->to_hex(), id.to_hex());

  // Every Unicode white-space character, in UTF-8, at either end.
  const char* spaces[] = {"\t",           "\n",           "\v",
                          "\f",           "\r",           " ",
                          "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                          "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
                          "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                          "\xE3\x80\x80"};
  // Each character is tried in front, behind, and doubled at both ends, so trimming must repeat
  // and must remove whole UTF-8 sequences. From the run U+2000 to U+200A the list takes the two
  // ends.
  for (const char* space : spaces) {
    EXPECT_EQ(PeerId::from_hex(std::string(space) + id.to_hex()), id) << space;
    EXPECT_EQ(PeerId::from_hex(id.to_hex() + space), id) << space;
    EXPECT_EQ(PeerId::from_hex(std::string(space) + space + id.to_hex() + space + space), id)
        << space;
  }
}

// Several cases are exactly 64 characters long, so a length check alone would let them through:
// the leading g, the inner space (32 + 1 + 31) and the 0x prefix. E2 80 8B is U+200B, just past
// the last space of its run, and C0 A0 is an invalid two-byte spelling of an ordinary space.
TEST(PeerId, FromHexRefusesEverythingElse) {
  const std::string hex = sample_id().to_hex();
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"62 digits", hex.substr(0, 62)},
      {"66 digits", hex + "ab"},
      {"63 digits", hex.substr(0, 63)},
      {"65 digits", hex + "a"},
      {"a g", "g" + hex.substr(1)},
      {"white space inside", hex.substr(0, 32) + " " + hex.substr(32, 31)},
      {"empty", ""},
      {"only white space", " \t\n"},
      {"zero-width space is not white space", "\xE2\x80\x8B" + hex},
      {"overlong space is not white space", "\xC0\xA0" + hex},
      {"a stray byte at the end", hex + "\x80"},
      {"0x prefix", "0x" + hex.substr(2)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(PeerId::from_hex(c.text)) << c.what;
  }
}

TEST(PeerId, Fingerprint) {
  const PeerId id = sample_id();
  // The fingerprint is the first 8 bytes of the id as 16 upper-case digits, while to_hex gives
  // lower case.
  EXPECT_EQ(id.fingerprint(), "0A131C252E374049");
  const std::string key_fingerprint = PeerId::of(kAlicePublic).fingerprint();
  std::string expected = PeerId::of(kAlicePublic).to_hex().substr(0, 16);
  std::ranges::transform(expected, expected.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  EXPECT_EQ(key_fingerprint, expected);
  EXPECT_EQ(PeerId(PeerId::Bytes{}).fingerprint(), "0000000000000000");
}

TEST(PeerId, ComparesAndHashesByBytes) {
  const PeerId a = sample_id();
  PeerId::Bytes other = a.bytes();
  // Changing the last byte shows that equality looks at the whole id and not just a leading part.
  other[31] ^= 1;
  const PeerId b(other);
  const PeerId a_again = *PeerId::from_hex(a.to_hex());
  EXPECT_EQ(a, a_again);
  EXPECT_NE(a, b);
  EXPECT_LT(PeerId(PeerId::Bytes{}), a);
  EXPECT_EQ(std::hash<PeerId>{}(a), std::hash<PeerId>{}(a_again));
  // a_again equals a and hashes the same, so the set drops it and keeps two ids.
  std::unordered_set<PeerId> set = {a, b, a_again};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
