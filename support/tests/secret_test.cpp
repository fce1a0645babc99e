/*
 * Checks that the secret holders leave no bytes behind: they cannot be copied except through
 * clone(), and a moved or destroyed key is overwritten with zeros. SecretKey has a fixed length
 * and wipes the source of a move, while SecretBytes hands its buffer over and leaves the source
 * empty. Known byte patterns make a wiped, shared or altered buffer easy to tell apart.
 */
#include "support/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <new>
#include <type_traits>
#include <utility>

namespace {

using support::SecretBytes;
using support::SecretKey;

// Checked at compile time, so an accidental copy or a move that may throw breaks the build and not
// just a test run.
static_assert(!std::is_copy_constructible_v<SecretKey<32>>);
static_assert(!std::is_copy_assignable_v<SecretKey<32>>);
static_assert(std::is_nothrow_move_constructible_v<SecretKey<32>>);
static_assert(std::is_nothrow_move_assignable_v<SecretKey<32>>);
static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);
static_assert(std::is_nothrow_move_assignable_v<SecretBytes>);

// Counts up from `start`: pattern<32>(1) gives 1 to 32. None of the patterns used here contains a
// 0, so no original byte can pass for a wiped one.
template <std::size_t N>
std::array<std::uint8_t, N> pattern(std::uint8_t start) {
  std::array<std::uint8_t, N> a;
  for (std::size_t i = 0; i < N; ++i) {
    a[i] = static_cast<std::uint8_t>(start + i);
  }
  return a;
}

bool all_zero(support::ByteView bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

bool same(support::ByteView a, support::ByteView b) {
  return std::ranges::equal(a, b);
}

TEST(SecureZero, OverwritesEveryByte) {
  auto bytes = pattern<40>(1);
  support::secure_zero(bytes);
  EXPECT_TRUE(all_zero(bytes));
  support::secure_zero({});  // an empty span is fine
}

TEST(SecretKey, MoveWipesTheSource) {
  const auto bytes = pattern<32>(1);
  SecretKey<32> a(bytes);
  SecretKey<32> b(std::move(a));
  EXPECT_TRUE(same(b.span(), bytes));
  EXPECT_TRUE(all_zero(a.span()));  // NOLINT(bugprone-use-after-move): the point of the test

  // The target already holds another key, so the assignment has to replace bytes and not just fill
  // an empty object.
  SecretKey<32> c(pattern<32>(100));
  c = std::move(b);
  EXPECT_TRUE(same(c.span(), bytes));
  EXPECT_TRUE(all_zero(b.span()));  // NOLINT(bugprone-use-after-move)

  // Going through a reference keeps the compiler from warning about a plain self-move.
  auto& alias = c;
  c = std::move(alias);  // moving onto itself must not wipe the key
  EXPECT_TRUE(same(c.span(), bytes));
}

TEST(SecretKey, DestructionWipesTheBytes) {
  // The test owns this memory, so it may still look at the bytes once the key's lifetime is over.
  alignas(SecretKey<32>) std::uint8_t storage[sizeof(SecretKey<32>)];
  auto* key = new (storage) SecretKey<32>(pattern<32>(1));
  ASSERT_FALSE(all_zero(storage));
  // Placement new has no matching delete, so the destructor is called by hand; it runs the wipe
  // and frees nothing.
  key->~SecretKey();
  EXPECT_TRUE(all_zero(storage));
}

TEST(SecretKey, FromChecksTheLength) {
  const auto bytes = pattern<33>(7);
  // Lengths of 31, 33 and 0 are all refused: the input is neither padded nor cut to fit.
  EXPECT_FALSE(SecretKey<32>::from(support::ByteView(bytes).first(31)));
  EXPECT_FALSE(SecretKey<32>::from(bytes));
  EXPECT_FALSE(SecretKey<32>::from({}));
  const auto key = SecretKey<32>::from(support::ByteView(bytes).first(32));
  ASSERT_TRUE(key);
  EXPECT_TRUE(same(key->span(), support::ByteView(bytes).first(32)));
}

TEST(SecretKey, CloneIsAnIndependentCopy) {
  SecretKey<16> a(pattern<16>(3));
  SecretKey<16> b = a.clone();
  EXPECT_TRUE(same(a.span(), b.span()));
  b.span()[0] ^= 0xFF;
  EXPECT_FALSE(same(a.span(), b.span()));
  EXPECT_TRUE(all_zero(SecretKey<16>().span()));
}

TEST(SecretBytes, HoldsACopyOrZeros) {
  const auto bytes = pattern<48>(9);
  SecretBytes copy(bytes);
  EXPECT_EQ(copy.size(), 48u);
  EXPECT_TRUE(same(copy.span(), bytes));
  EXPECT_NE(copy.data(), bytes.data());

  SecretBytes zeros(20);
  EXPECT_EQ(zeros.size(), 20u);
  EXPECT_TRUE(all_zero(zeros.span()));

  EXPECT_TRUE(SecretBytes().empty());
  EXPECT_TRUE(SecretBytes(std::size_t{0}).empty());
}

TEST(SecretBytes, MoveHandsTheBufferOver) {
  const auto bytes = pattern<24>(5);
  SecretBytes a(bytes);
  const std::uint8_t* buffer = a.data();
  SecretBytes b(std::move(a));
  // The same address as before the move shows that no second copy of the secret was made.
  EXPECT_EQ(b.data(), buffer);
  EXPECT_TRUE(same(b.span(), bytes));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.data(), nullptr);

  SecretBytes c(pattern<8>(50));
  c = std::move(b);
  EXPECT_TRUE(same(c.span(), bytes));
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)

  auto& alias = c;
  c = std::move(alias);
  EXPECT_TRUE(same(c.span(), bytes));
}

TEST(SecretBytes, CloneIsAnIndependentCopy) {
  SecretBytes a(pattern<10>(1));
  SecretBytes b = a.clone();
  EXPECT_NE(a.data(), b.data());
  EXPECT_TRUE(same(a.span(), b.span()));
  // Index 9 is the last byte and held 10, so the comparison must reach the very end to see the
  // change.
  b.span()[9] = 0;
  EXPECT_FALSE(same(a.span(), b.span()));
}

}  // namespace
