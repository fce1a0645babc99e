#include "support/file_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::FileError;
using support::FileLock;

class FileLocks : public ::testing::Test {
 protected:
  const ::testing::TempFolder temp_{"kelto-lock-"};
  const fs::path folder_ = temp_.path();
};

TEST_F(FileLocks, ExcludeEachOtherUntilReleased) {
  const fs::path target = folder_ / "memory.json";
  EXPECT_EQ(FileLock::lock_file(target), folder_ / "memory.json.lock");
  {
    auto first = FileLock::acquire(target, 0ms);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(fs::exists(folder_ / "memory.json.lock"));
    EXPECT_FALSE(fs::exists(target));

    // A second lock on the same file, even from this process, waits and then gives up.
    auto second = FileLock::acquire(target, 30ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, FileError::Kind::Busy);
    EXPECT_EQ(second.error().text, "the lock stayed held by another writer for 30 ms");

    // Moving the lock keeps it held; only the last owner releases it.
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::acquire(target, 0ms));
  }
  // The second lock's waiter, given up on, may take the lock for a moment when it comes free.
  auto again = FileLock::acquire(target, 60s);
  ASSERT_TRUE(again) << again.error().text;
  // Another target has its own lock.
  EXPECT_TRUE(FileLock::acquire(folder_ / "approvals.json", 0ms));
}

// A holder that takes the lock again the moment it releases it does not starve a writer that
// waits: the waiter is in line and woken by the release, and gets the lock at the first or
// second release after it asked, where one that looked now and then would only ever find the
// lock held, but for luck. Five waiters in turn.
TEST_F(FileLocks, AWaiterGetsTheLockFromAHolderThatRetakesItAtOnce) {
  const fs::path target = folder_ / "memory.json";
  auto first = FileLock::acquire(target, 0ms);
  ASSERT_TRUE(first) << first.error().text;
  std::atomic<bool> finished{false};
  std::atomic<int> retaken{0};
  std::thread holder([&, held = std::optional<FileLock>(std::move(*first))]() mutable {
    // Holds the lock nearly all the time, for longer than five waiters wait at most; each hold
    // is far longer than a waiter takes from reading the count to its place in line.
    const auto end = std::chrono::steady_clock::now() + 5min;
    while (!finished && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(250ms);
      held.reset();
      auto again = FileLock::acquire(target, 60s);
      ASSERT_TRUE(again) << again.error().text;
      held.emplace(std::move(*again));
      ++retaken;
    }
  });
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Asks while the holder has just taken the lock again.
    const int before = retaken;
    while (retaken == before) {
      std::this_thread::sleep_for(1ms);
    }
    const int asked = retaken;
    const auto waiter = FileLock::acquire(target, 20s);
    const int got = retaken;
    EXPECT_TRUE(waiter) << waiter.error().text;
    EXPECT_LE(got - asked, 1) << "the holder took the lock back " << got - asked << " times";
  }
  finished = true;
  holder.join();
}

TEST_F(FileLocks, AMissingFolderIsReported) {
  auto lock = FileLock::acquire(folder_ / "absent" / "memory.json", 0ms);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, FileError::Kind::NotFound);
}

// Writers that increment a number kept in a file, each under the lock, lose no increment:
// without the lock their read-modify-write cycles would overlap.
TEST_F(FileLocks, SerialiseReadModifyWriteCycles) {
  const fs::path target = folder_ / "counter.txt";
  ASSERT_TRUE(support::write_atomically(target, support::as_bytes("0"), "counter.tmp"));
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      const std::string temp = "counter." + std::to_string(writer) + ".tmp";
      for (int round = 0; round < kRounds; ++round) {
        auto lock = FileLock::acquire(target, 60s);
        ASSERT_TRUE(lock) << lock.error().text;
        const auto content = support::read_file(target);
        ASSERT_TRUE(content);
        const int value = std::stoi(std::string(support::as_text(*content)));
        ASSERT_TRUE(
            support::write_atomically(target, support::as_bytes(std::to_string(value + 1)), temp));
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  const auto content = support::read_file(target);
  ASSERT_TRUE(content);
  EXPECT_EQ(support::as_text(*content), std::to_string(kWriters * kRounds));
}

}  // namespace
