#include "support/folder_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.hpp"
#include "support/files.hpp"
#include "testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::FolderEvent;
using support::FolderWatcher;
using support::FolderWatchError;
using Kind = FolderEvent::Kind;

// How long a test waits for an event that must come before it calls the watcher broken. Only
// a failing run waits this long.
constexpr auto kPatience = 30s;

void put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

void append(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// What the handler was called with, in order, and from which thread.
class Recorder {
 public:
  FolderWatcher::Handler handler() {
    return [this](std::expected<FolderEvent, FolderWatchError> got) {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(got));
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }

  // Waits until `done` holds for the calls so far; false when it never did.
  bool wait_until(
      const std::function<bool(const std::vector<std::expected<FolderEvent, FolderWatchError>>&)>&
          done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return done(calls_); });
  }

  // Waits for an event of `kind` on `path`.
  bool wait_for(Kind kind, const fs::path& path) {
    return wait_until([&](const auto& calls) {
      for (const auto& call : calls) {
        if (call && call->kind == kind && call->path == path) {
          return true;
        }
      }
      return false;
    });
  }

  std::vector<std::expected<FolderEvent, FolderWatchError>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::expected<FolderEvent, FolderWatchError>> calls_;
  std::vector<std::thread::id> threads_;
};

class FolderWatch : public ::testing::Test {
 protected:
  const ::testing::TempFolder temp_{"kelto-watch-"};
  const fs::path folder_ = temp_.path();
};

struct Expected {
  Kind kind;
  std::string name;
};

struct ChangeCase {
  std::string name;
  std::function<void(const fs::path&)> prepare;  // before the watch starts
  std::function<void(const fs::path&)> act;
  std::vector<Expected> expected;  // in this order, with anything else between them
};

TEST_F(FolderWatch, EachKindOfChangeGivesAnEvent) {
  const std::vector<ChangeCase> cases = {
      {"create",
       [](const fs::path&) {},
       [](const fs::path& folder) { put(folder / "memory.json", "[]"); },
       {{Kind::created, "memory.json"}}},
      {"write",
       [](const fs::path& folder) { put(folder / "memory.json", "["); },
       [](const fs::path& folder) { append(folder / "memory.json", "]"); },
       {{Kind::changed, "memory.json"}}},
      {"rename over",
       [](const fs::path& folder) { put(folder / "schedule.json", "[]"); },
       [](const fs::path& folder) {
         ASSERT_TRUE(support::write_atomically(folder / "schedule.json", support::as_bytes("[{}]"),
                                               "schedule.json.tmp"));
       },
       {{Kind::created, "schedule.json.tmp"},
        {Kind::renamed_from, "schedule.json.tmp"},
        {Kind::renamed_to, "schedule.json"}}},
      {"delete",
       [](const fs::path& folder) { put(folder / "memory.json", "[]"); },
       [](const fs::path& folder) { fs::remove(folder / "memory.json"); },
       {{Kind::removed, "memory.json"}}},
      {"subfolder created",
       [](const fs::path&) {},
       [](const fs::path& folder) { fs::create_directory(folder / "tasks"); },
       {{Kind::created, "tasks"}}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = folder_ / std::to_string(index++);
    ASSERT_TRUE(fs::create_directory(folder));
    c.prepare(folder);
    Recorder recorder;
    auto watcher = FolderWatcher::start(folder, recorder.handler());
    ASSERT_TRUE(watcher.has_value()) << watcher.error().text;
    c.act(folder);

    const bool all = recorder.wait_until([&](const auto& calls) {
      std::size_t next = 0;
      for (const auto& call : calls) {
        if (next < c.expected.size() && call && call->kind == c.expected[next].kind &&
            call->path == folder / c.expected[next].name) {
          ++next;
        }
      }
      return next == c.expected.size();
    });
    EXPECT_TRUE(all);
    for (const auto& call : recorder.calls()) {
      EXPECT_TRUE(call.has_value()) << call.error().text;
    }
  }
}

TEST_F(FolderWatch, ContentOfASubfolderGivesNoEvent) {
  const fs::path tasks = folder_ / "tasks";
  ASSERT_TRUE(fs::create_directory(tasks));
  put(tasks / "old.json", "{}");
  Recorder recorder;
  auto watcher = FolderWatcher::start(folder_, recorder.handler());
  ASSERT_TRUE(watcher.has_value()) << watcher.error().text;

  put(tasks / "new.json", "{}");
  append(tasks / "old.json", " ");
  ASSERT_TRUE(support::write_atomically(tasks / "old.json", support::as_bytes("{}"), "old.tmp"));
  fs::remove(tasks / "new.json");
  ASSERT_TRUE(fs::create_directory(tasks / "deeper"));
  put(tasks / "deeper" / "x.json", "{}");
  // Events come in order: whatever the subfolder's changes gave has come before this one.
  put(folder_ / "marker", "");
  ASSERT_TRUE(recorder.wait_for(Kind::created, folder_ / "marker"));

  for (const auto& call : recorder.calls()) {
    ASSERT_TRUE(call.has_value()) << call.error().text;
    if (call->path == folder_ / "marker") {
      break;
    }
    // Windows may tell of the subfolder's own entry, whose write time its content moves.
    EXPECT_EQ(call->path, tasks) << "kind " << static_cast<int>(call->kind);
    EXPECT_EQ(call->kind, Kind::changed);
  }
}

TEST_F(FolderWatch, HandlerRunsOnTheWatcherThreadUntilDestruction) {
  auto token = std::make_shared<int>(0);
  Recorder recorder;
  std::optional<FolderWatcher> watcher;
  {
    auto started = FolderWatcher::start(
        folder_, [token, handler = recorder.handler()](auto got) { handler(std::move(got)); });
    ASSERT_TRUE(started.has_value()) << started.error().text;
    watcher.emplace(std::move(*started));
  }
  put(folder_ / "a", "");
  ASSERT_TRUE(recorder.wait_for(Kind::created, folder_ / "a"));
  for (const auto id : recorder.threads()) {
    EXPECT_NE(id, std::this_thread::get_id());
  }

  // Destroying the watcher while changes keep coming ends the thread, and with it the handler.
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (int i = 0; writing; ++i) {
      put(folder_ / ("busy" + std::to_string(i % 8)), std::to_string(i));
    }
  });
  ASSERT_TRUE(recorder.wait_for(Kind::created, folder_ / "busy7"));
  watcher.reset();
  EXPECT_EQ(token.use_count(), 1);
  const auto calls = recorder.calls().size();
  writing = false;
  writer.join();
  put(folder_ / "after", "");
  EXPECT_EQ(recorder.calls().size(), calls);
}

TEST_F(FolderWatch, IdleWatcherStopsWhenDestroyed) {
  auto token = std::make_shared<int>(0);
  {
    auto watcher = FolderWatcher::start(folder_, [token](auto) {});
    ASSERT_TRUE(watcher.has_value()) << watcher.error().text;
    // Moving hands the running watch over; the moved-from one stops nothing when it goes.
    FolderWatcher moved = std::move(*watcher);
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(FolderWatch, FolderThatCannotBeWatchedFailsTheStart) {
  put(folder_ / "plain", "");
  for (const auto& target : {folder_ / "missing", folder_ / "plain"}) {
    SCOPED_TRACE(target.filename().string());
    auto token = std::make_shared<int>(0);
    auto watcher = FolderWatcher::start(target, [token](auto) {});
    ASSERT_FALSE(watcher.has_value());
    EXPECT_FALSE(watcher.error().text.empty());
    EXPECT_EQ(token.use_count(), 1);
  }
}

// More changes than the system keeps single records of for a watch that is not read.
int more_changes_than_kept() {
#ifdef _WIN32
  return 5000;  // each record of these names takes more than 13 bytes of a 64 KiB result
#else
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  return queued + 100;
#endif
}

TEST_F(FolderWatch, LostTrackOfChangesGivesARescan) {
  // The handler holds its thread on the first event while far more changes pile up than the
  // system keeps single records of.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  Recorder recorder;
  auto watcher = FolderWatcher::start(folder_, [&, handler = recorder.handler()](auto got) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    lock.unlock();
    // Only what the case looks for is kept: scanning thousands of single events at every
    // wake-up of the wait would outlast its patience in a slow build.
    if (!got || got->kind == Kind::rescan) {
      handler(std::move(got));
    }
  });
  ASSERT_TRUE(watcher.has_value()) << watcher.error().text;
  for (int i = 0; i < more_changes_than_kept(); ++i) {
    put(folder_ / ("f" + std::to_string(i)), "");
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(recorder.wait_for(Kind::rescan, folder_));
}

TEST_F(FolderWatch, RemovedFolderEndsTheWatchWithAnError) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine tells nothing of a watched folder's removal";
#endif
  const fs::path watched = folder_ / "watched";
  ASSERT_TRUE(fs::create_directory(watched));
  Recorder recorder;
  auto watcher = FolderWatcher::start(watched, recorder.handler());
  ASSERT_TRUE(watcher.has_value()) << watcher.error().text;
  put(watched / "a", "");
  ASSERT_TRUE(fs::remove_all(watched) > 0);

  ASSERT_TRUE(recorder.wait_until(
      [](const auto& calls) { return !calls.empty() && !calls.back().has_value(); }));
  const auto calls = recorder.calls();
  EXPECT_FALSE(calls.back().error().text.empty());
  // The entry's removal came before the end.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2]->kind, Kind::removed);
  // The thread has ended on its own; destruction still finds it and waits for nothing.
  watcher = std::unexpected(FolderWatchError{});
  EXPECT_EQ(recorder.calls().size(), calls.size());
}

}  // namespace
