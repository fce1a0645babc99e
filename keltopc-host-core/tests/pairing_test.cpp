/*
 * Exercises pairing windows through a clock that moves only when a test moves it, so expiry is
 * tested without sleeping. Each test gets its own Pairing, which stores at most one current
 * window. The windows it hands out are copies that share one open flag, so admitting, closing or
 * replacing through one handle shows in the others. Age is judged separately from that flag, and
 * much of the checking is about which of the two a call looks at or changes.
 */
#include "keltopc_host_core/pairing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sarvin_wire/pairing.hpp"
#include "testing/pairing_link.hpp"

namespace {

using keltopc_host_core::pairing::Instant;
using keltopc_host_core::pairing::kLifetime;
using keltopc_host_core::pairing::Pairing;
using keltopc_host_core::pairing::Window;
using namespace std::chrono_literals;

// A clock the test moves by hand; copies of the pairing's clock all read the same instant.
class ManualClock {
 public:
  // Starts well above zero so that a test can step back an hour before an opening and still have a
  // positive clock reading.
  ManualClock() : now_(std::make_shared<std::atomic<Instant>>(Instant{} + 1000h)) {}
  [[nodiscard]] keltopc_host_core::pairing::Clock clock() const {
    // Captures the shared pointer by value, so a clock already handed out sees later moves.
    return [now = now_] { return now->load(); };
  }
  void advance(std::chrono::steady_clock::duration by) { now_->store(now_->load() + by); }
  void set(Instant at) { now_->store(at); }
  [[nodiscard]] Instant now() const { return now_->load(); }

 private:
  std::shared_ptr<std::atomic<Instant>> now_;
};

sarvin_wire::identity::PublicKey host_key() {
  sarvin_wire::identity::PublicKey key{};
  key.fill(0x42);
  return key;
}

class PairingTest : public ::testing::Test {
 protected:
  // Must stay above pairing: members are initialised in declaration order, and pairing's
  // initialiser calls time.clock().
  ManualClock time;
  Pairing pairing{kLifetime, time.clock()};
};

TEST_F(PairingTest, OpenWindowCarriesAFreshOfferForThisHost) {
  const Window first = pairing.open(host_key(), "Desk PC");
  // Same host and name as the first call, so a difference in the secrets can come only from the
  // opening itself.
  const Window second = pairing.open(host_key(), "Desk PC");
  const auto& payload = second.payload();
  EXPECT_EQ(payload.host_name(), "Desk PC");
  EXPECT_EQ(payload.host_public_key(), host_key());
  EXPECT_EQ(payload.rendezvous_token().size(), sarvin_wire::pairing::kTokenSize);
  EXPECT_EQ(payload.sas().size(), sarvin_wire::pairing::kSasDigits);
  EXPECT_EQ(payload.v(), 1);
  EXPECT_EQ(payload.pv(), 2);
  EXPECT_EQ(second.opened(), time.now());
  // A new window never reuses the previous one's secrets.
  EXPECT_FALSE(std::ranges::equal(first.payload().rendezvous_token(), payload.rendezvous_token()));
  // The link a phone reads gives back the same offer.
  auto parsed = testing::PairingOffer::read(payload.to_url());
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->sas(), payload.sas());
  EXPECT_TRUE(std::ranges::equal(parsed->rendezvous_token(), payload.rendezvous_token()));
}

TEST_F(PairingTest, WindowIsOpenUntilItsLifetimeHasPassed) {
  const Window window = pairing.open(host_key(), "PC");
  EXPECT_TRUE(window.is_open());
  EXPECT_EQ(window.seconds_left(), 120u);
  // Whole seconds are rounded down: 119.999 s left reads as 119.
  time.advance(1ms);
  EXPECT_EQ(window.seconds_left(), 119u);

  // Brings the total to 119.9 s. The 0.1 s left rounds down to 0, so a reading of 0 does not by
  // itself mean the window is closed.
  time.advance(119900ms - 1ms);
  EXPECT_TRUE(window.is_open());
  EXPECT_EQ(window.seconds_left(), 0u);
  ASSERT_TRUE(pairing.current().has_value());

  time.advance(100ms);  // exactly the lifetime
  EXPECT_FALSE(window.is_open());
  EXPECT_TRUE(window.flag_set()) << "expiry alone does not clear the flag";
  EXPECT_EQ(window.seconds_left(), 0u);
  // This look drops the expired window from the pairing, which is why the close() that follows
  // finds nothing and returns false.
  EXPECT_FALSE(pairing.current().has_value());
  EXPECT_FALSE(pairing.close()) << "the first look after expiry removes the window";
  EXPECT_TRUE(window.flag_set()) << "left for the closing timer to see";
}

TEST_F(PairingTest, ClockReadingBeforeTheOpeningCountsAsNoTimePassed) {
  const Window window = pairing.open(host_key(), "PC");
  // Plain subtraction would give an age of minus one hour and 3720 seconds left; the age is held
  // at zero, so the full 120 remain.
  time.set(window.opened() - 1h);
  EXPECT_TRUE(window.is_open());
  EXPECT_EQ(window.seconds_left(), 120u);
}

TEST_F(PairingTest, NewWindowReplacesTheOldOneAndResetsTheWrongCodeCounter) {
  const Window old_window = pairing.open(host_key(), "PC");
  // Two wrong codes bring the old window one short of closing. If the count survived the next
  // open, the first wrong code there would close it.
  EXPECT_FALSE(pairing.record_mismatch());
  EXPECT_FALSE(pairing.record_mismatch());

  const Window window = pairing.open(host_key(), "PC");
  EXPECT_FALSE(old_window.is_open());
  EXPECT_FALSE(old_window.admit()) << "the old code must stop working at once";
  auto current = pairing.current();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->payload().sas(), window.payload().sas());

  // Counting starts again: two more wrong codes leave the new window open.
  EXPECT_FALSE(pairing.record_mismatch());
  EXPECT_FALSE(pairing.record_mismatch());
  EXPECT_TRUE(window.is_open());
  // The return value is true just for the wrong code that closes the window, here the third since
  // the second open.
  EXPECT_TRUE(pairing.record_mismatch());
  EXPECT_FALSE(window.flag_set());
}

TEST_F(PairingTest, ThirdWrongCodeClosesTheWindowAndTwoLeaveItUsable) {
  const Window window = pairing.open(host_key(), "PC");
  EXPECT_FALSE(pairing.record_mismatch());
  EXPECT_FALSE(pairing.record_mismatch());
  EXPECT_TRUE(window.is_open());
  EXPECT_TRUE(pairing.record_mismatch());
  EXPECT_FALSE(window.is_open());
  EXPECT_FALSE(window.admit()) << "the right code comes too late";
  EXPECT_FALSE(pairing.current().has_value());
  // The third wrong code removed the window as well as clearing its flag, so there is nothing left
  // to close.
  EXPECT_FALSE(pairing.close());
  // With no window, wrong codes are not counted.
  EXPECT_FALSE(pairing.record_mismatch());

  const Window next = pairing.open(host_key(), "PC");
  EXPECT_FALSE(pairing.record_mismatch());
  EXPECT_FALSE(pairing.record_mismatch());
  EXPECT_TRUE(next.admit()) << "two wrong codes then the right one";
}

TEST_F(PairingTest, WrongCodesAgainstAClosedWindowAreNotCounted) {
  EXPECT_FALSE(pairing.record_mismatch());
  const Window window = pairing.open(host_key(), "PC");
  EXPECT_FALSE(pairing.record_mismatch());
  EXPECT_FALSE(pairing.record_mismatch());
  // Used up but still stored: late failures of other handshakes do not close it a second time.
  ASSERT_TRUE(window.admit());
  // Would be the third wrong code, but the flag is already cleared, so it returns false and merely
  // drops the stored window.
  EXPECT_FALSE(pairing.record_mismatch());
  EXPECT_FALSE(pairing.close()) << "the late failure already removed the used window";

  const Window expired = pairing.open(host_key(), "PC");
  EXPECT_FALSE(pairing.record_mismatch());
  EXPECT_FALSE(pairing.record_mismatch());
  // Closes the window by age alone. The third wrong code then removes it without touching the
  // flag, as the last check shows.
  time.advance(kLifetime);
  EXPECT_FALSE(pairing.record_mismatch());
  EXPECT_FALSE(pairing.close()) << "the expired window was removed";
  EXPECT_TRUE(expired.flag_set());
}

TEST_F(PairingTest, AdmitLetsInOneCallerAndIgnoresAge) {
  const Window window = pairing.open(host_key(), "PC");
  // Copying a window does not give a second admission: both handles use up the same flag.
  const Window copy = window;
  time.advance(kLifetime + 1s);
  EXPECT_TRUE(copy.admit()) << "age is the caller's check, not admit's";
  EXPECT_FALSE(window.admit());
  EXPECT_FALSE(window.flag_set());
  // A used window is still stored until it is looked at or closed.
  EXPECT_TRUE(pairing.close());
  EXPECT_FALSE(pairing.close());
}

TEST_F(PairingTest, ConcurrentAdmitsLetExactlyOneIn) {
  // One race may happen to run in sequence, so it is repeated with a new window each round.
  for (int round = 0; round < 20; ++round) {
    const Window window = pairing.open(host_key(), "PC");
    std::atomic<int> admitted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // Each thread gets its own copy of the window, so exclusion has to come from the shared flag
      // and not from a shared object.
      threads.emplace_back([window, &admitted, &go] {
        // Spins until all the threads have been started, which makes their admit calls likely to
        // overlap.
        while (!go.load()) {
        }
        if (window.admit()) {
          admitted.fetch_add(1);
        }
      });
    }
    go.store(true);
    // Joining comes before the count is read and before the atomics captured by reference go out
    // of scope.
    for (auto& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(admitted.load(), 1);
  }
}

TEST_F(PairingTest, CloseClearsEveryCopyOfTheWindow) {
  const Window window = pairing.open(host_key(), "PC");
  const Window copy = *pairing.current();
  EXPECT_TRUE(pairing.close());
  EXPECT_FALSE(window.flag_set());
  EXPECT_FALSE(copy.is_open());
  EXPECT_FALSE(copy.admit());
  EXPECT_FALSE(pairing.current().has_value());
}

TEST_F(PairingTest, ClosingOneWindowLeavesANewerOneAlone) {
  const Window old_window = pairing.open(host_key(), "PC");
  const Window window = pairing.open(host_key(), "PC");
  // Closing by handle acts only if that window is the stored one. The replaced window does not
  // match, so the result is false and the newer one stays open.
  EXPECT_FALSE(pairing.close(old_window));
  EXPECT_TRUE(window.is_open());
  ASSERT_TRUE(pairing.current().has_value());
  // A handle from current() counts as the same window as the one open() returned.
  EXPECT_TRUE(pairing.close(*pairing.current()));
  EXPECT_FALSE(window.flag_set());
  EXPECT_FALSE(pairing.close(window));
}

}  // namespace
