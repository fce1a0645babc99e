/*
 * Runs the random filling chain against scripted generators, so that a refusal can be placed at an
 * exact call. Each fake generator stamps its own byte and logs the offset and length of every
 * request, and the tests read from both who filled which part. Together they fix three rules:
 * requests are no longer than max_chunk(), the fallback takes over at the piece that was refused,
 * and the error names the status and the fate of the fallback.
 */
#include "support/detail/random_chain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using support::detail::fill_random_chain;
using ::testing::ElementsAre;
using ::testing::Pair;

// Both marks differ from 0, the value a new vector starts with, so a byte that nobody filled shows
// up as well.
constexpr std::uint8_t kPreferredByte = 0xAA;
constexpr std::uint8_t kFallbackByte = 0xBB;
// The cast is needed because the value does not fit a positive int32; the error texts below show
// the same bits again as 0xC0000225.
constexpr std::int32_t kStatusNotFound = static_cast<std::int32_t>(0xC0000225u);

// Generators that fill with a byte of their own and refuse from a given call on; records each
// call as (offset into the caller's buffer, length).
class FakeGenerators final : public support::detail::RandomPorts {
 public:
  // `base` must be the start of the very buffer that is filled, since the logged offsets are
  // distances from it.
  FakeGenerators(const std::uint8_t* base, std::size_t chunk) : base_(base), chunk_(chunk) {}

  std::size_t max_chunk() const override { return chunk_; }
  std::int32_t preferred(std::span<std::uint8_t> out) override {
    // Logged before the decision, so a refused call is counted too. With preferred_successes = 1
    // the first call makes the size 1 and fills, and the second makes it 2 and is refused.
    preferred_calls.emplace_back(out.data() - base_, out.size());
    if (preferred_calls.size() > preferred_successes) {
      return preferred_status;
    }
    std::ranges::fill(out, kPreferredByte);
    return 0;
  }
  bool has_fallback() override { return fallback_present; }
  bool fallback(std::span<std::uint8_t> out) override {
    fallback_calls.emplace_back(out.data() - base_, out.size());
    if (fallback_calls.size() > fallback_successes) {
      return false;
    }
    std::ranges::fill(out, kFallbackByte);
    return true;
  }

  // SIZE_MAX means that the generator never refuses.
  std::size_t preferred_successes = SIZE_MAX;
  std::int32_t preferred_status = kStatusNotFound;
  bool fallback_present = true;
  std::size_t fallback_successes = SIZE_MAX;
  std::vector<std::pair<std::ptrdiff_t, std::size_t>> preferred_calls;
  std::vector<std::pair<std::ptrdiff_t, std::size_t>> fallback_calls;

 private:
  const std::uint8_t* base_;
  std::size_t chunk_;
};

std::vector<std::uint8_t> bytes_of(std::size_t preferred, std::size_t fallback) {
  std::vector<std::uint8_t> out(preferred, kPreferredByte);
  out.insert(out.end(), fallback, kFallbackByte);
  return out;
}

TEST(RandomChain, ThePreferredGeneratorFillsInPiecesOfItsLargestRequest) {
  std::vector<std::uint8_t> out(10);
  FakeGenerators ports(out.data(), 4);
  ASSERT_TRUE(fill_random_chain(out, ports).has_value());
  // Ten bytes in pieces of at most four: 4, 4 and a rest of 2.
  EXPECT_THAT(ports.preferred_calls, ElementsAre(Pair(0, 4), Pair(4, 4), Pair(8, 2)));
  EXPECT_TRUE(ports.fallback_calls.empty());
  EXPECT_EQ(out, bytes_of(10, 0));
}

TEST(RandomChain, NothingAskedCallsNothing) {
  FakeGenerators ports(nullptr, 4);
  // Both generators are set up to fail, so even one stray request would turn the expected success
  // into an error.
  ports.preferred_successes = 0;
  ports.fallback_present = false;
  EXPECT_TRUE(fill_random_chain({}, ports).has_value());
  EXPECT_TRUE(ports.preferred_calls.empty());
}

TEST(RandomChain, TheFallbackFillsWhatThePreferredGeneratorLeft) {
  struct Case {
    const char* name;
    std::size_t preferred_successes;
    std::vector<std::pair<std::ptrdiff_t, std::size_t>> fallback_calls;
    std::size_t preferred_bytes;
  };
  const std::vector<Case> cases = {
      {"refused at once", 0, {{0, 4}, {4, 4}, {8, 2}}, 0},
      {"refused after one piece", 1, {{4, 4}, {8, 2}}, 4},
      {"refused on the last piece", 2, {{8, 2}}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(10);
    FakeGenerators ports(out.data(), 4);
    ports.preferred_successes = c.preferred_successes;
    ASSERT_TRUE(fill_random_chain(out, ports).has_value());
    // The calls that succeeded plus the one refused: after a refusal the preferred generator is
    // not asked again for the later pieces.
    EXPECT_EQ(ports.preferred_calls.size(), c.preferred_successes + 1);
    // Refused after one piece, the fallback starts at offset 4, so the first four bytes keep the
    // preferred mark.
    EXPECT_EQ(ports.fallback_calls, c.fallback_calls);
    EXPECT_EQ(out, bytes_of(c.preferred_bytes, 10 - c.preferred_bytes));
  }
}

TEST(RandomChain, ErrorsNameTheStatusAndWhatBecameOfTheFallback) {
  struct Case {
    const char* name;
    bool fallback_present;
    std::size_t fallback_successes;
    std::string error;
  };
  // In the last case the fallback fills one piece and refuses the next; a partly filled buffer is
  // still a failure, with the same text as a refusal at once.
  const std::vector<Case> cases = {
      {"no fallback", false, 0,
       "BCryptGenRandom failed with status 0xC0000225 and RtlGenRandom is unavailable"},
      {"fallback refuses", true, 0,
       "BCryptGenRandom failed with status 0xC0000225 and RtlGenRandom failed"},
      {"fallback refuses its second piece", true, 1,
       "BCryptGenRandom failed with status 0xC0000225 and RtlGenRandom failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(10);
    FakeGenerators ports(out.data(), 4);
    ports.preferred_successes = 0;
    ports.fallback_present = c.fallback_present;
    ports.fallback_successes = c.fallback_successes;
    // Equal only if the result holds an error with exactly this text.
    EXPECT_EQ(fill_random_chain(out, ports), std::unexpected(c.error));
  }
}

}  // namespace
