#include "sarvin_wire/rate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;
using sarvin_wire::rate::RateLimiter;
using Instant = RateLimiter::Instant;

const Instant kStart = Instant{} + 1000s;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

RateLimiter at_start(double capacity, double refill) {
  return RateLimiter(capacity, refill, [] { return kStart; });
}

// How many one-token requests `limiter` grants at `at`, up to `limit`.
int drain(RateLimiter& limiter, Instant at, int limit = 1000) {
  int granted = 0;
  while (granted < limit && limiter.allow_at(1.0, at)) {
    ++granted;
  }
  return granted;
}

TEST(RateLimiter, StartsFullAndRefillsOverTime) {
  auto limiter = at_start(10, 2);
  EXPECT_EQ(drain(limiter, kStart), 10);
  EXPECT_FALSE(limiter.allow_at(1.0, kStart));
  EXPECT_FALSE(limiter.allow_at(1.0, kStart + 499ms));
  EXPECT_TRUE(limiter.allow_at(1.0, kStart + 500ms));
  EXPECT_FALSE(limiter.allow_at(1.0, kStart + 500ms));
  // Fractions of a token add up across calls.
  EXPECT_FALSE(limiter.allow_at(1.0, kStart + 750ms));
  EXPECT_TRUE(limiter.allow_at(1.0, kStart + 1000ms));
}

TEST(RateLimiter, NeverHoldsMoreThanItsCapacity) {
  auto limiter = at_start(10, 2);
  ASSERT_EQ(drain(limiter, kStart, 3), 3);
  EXPECT_EQ(drain(limiter, kStart + 24h), 10);
}

TEST(RateLimiter, AnEarlierInstantAddsNothingAndMovesLastBack) {
  auto limiter = at_start(10, 2);
  ASSERT_EQ(drain(limiter, kStart), 10);
  EXPECT_FALSE(limiter.allow_at(1.0, kStart - 10s));
  // Measured from the earlier instant: 0.5 s after it is enough for one token, although it
  // is still before the start.
  EXPECT_TRUE(limiter.allow_at(1.0, kStart - 9500ms));
  EXPECT_FALSE(limiter.allow_at(1.0, kStart - 9500ms));
}

TEST(RateLimiter, CostIsTakenWholeOrNotAtAll) {
  auto limiter = at_start(10, 2);
  EXPECT_FALSE(limiter.allow_at(10.5, kStart));
  EXPECT_TRUE(limiter.allow_at(2.5, kStart));
  EXPECT_FALSE(limiter.allow_at(8.0, kStart));  // refused: the 7.5 left stay
  EXPECT_TRUE(limiter.allow_at(7.5, kStart));
  EXPECT_FALSE(limiter.allow_at(kNaN, kStart + 1h));
}

TEST(RateLimiter, AllowUsesTheClock) {
  Instant now = kStart;
  RateLimiter limiter(2, 1, [&now] { return now; });
  EXPECT_TRUE(limiter.allow());
  EXPECT_TRUE(limiter.allow());
  EXPECT_FALSE(limiter.allow());
  now += 1s;
  EXPECT_TRUE(limiter.allow());
  EXPECT_FALSE(limiter.allow());
}

// Degenerate settings: each row is the grants at the start and then one second later.
TEST(RateLimiter, DegenerateSettings) {
  struct Case {
    const char* what;
    double capacity;
    double refill;
    int at_start;
    int later;
  };
  const Case cases[] = {
      // A capacity that is not a number caps nothing, but the bucket starts with it.
      {"capacity NaN", kNaN, 5, 0, 0},
      // A refill that is not a number must not pass for a full bucket.
      {"refill NaN", 3, kNaN, 3, 0},
      {"capacity infinite", kInf, 0, 1000, 1000},
      // An infinite rate fills the bucket whenever time has passed, and two requests at one
      // instant must not turn 0 x infinity into a jammed bucket.
      {"refill infinite", 2, kInf, 2, 2},
      {"refill zero", 2, 0, 2, 0},
      {"capacity zero", 0, 100, 0, 0},
  };
  for (const auto& c : cases) {
    auto limiter = at_start(c.capacity, c.refill);
    EXPECT_EQ(drain(limiter, kStart), c.at_start) << c.what;
    EXPECT_EQ(drain(limiter, kStart + 1s), c.later) << c.what;
  }
}

}  // namespace
