// A fresh folder per test and a clock the test sets, for the file stores' tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_store_fs/clock.hpp"
#include "support/files.hpp"
#include "testing/temp_folder.hpp"

namespace store_test {

// Gives each test its own folder and a clock that moves only when the test sets it, so record
// times and file listings are exact.
class StoreFixture : public ::testing::Test {
 protected:
  // A clock that reads `now_` (nanoseconds since 1970).
  agent_store_fs::Clock clock() {
    // The clock captures the fixture by pointer, so it must not be called after the fixture is
    // gone.
    return [this] {
      return std::chrono::system_clock::time_point(std::chrono::duration_cast<
                                                   std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(now_.load())));
    };
  }
  void set_seconds(std::int64_t seconds) { now_ = seconds * 1'000'000'000; }

  static std::string read_text(const std::filesystem::path& path) {
    const auto content = support::read_file(path);
    // A failed read becomes a marker string, so a missing file shows up as a text mismatch.
    return content ? std::string(support::as_text(*content)) : std::string("<unreadable>");
  }
  static void put(const std::filesystem::path& path, std::string_view text) {
    // Binary mode keeps newlines as written on Windows; an existing file is replaced.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      found.push_back(entry.path().filename().string());
    }
    // Directory iteration order is unspecified, so sorting makes the result comparable.
    std::sort(found.begin(), found.end());
    return found;
  }

  const ::testing::TempFolder temp_{"kelto-store-"};
  // Initialised from `temp_`, which must stay declared first.
  const std::filesystem::path folder_ = temp_.path();
  std::atomic<std::int64_t> now_{1797206400LL * 1'000'000'000 + 123'456'789};
};

}  // namespace store_test
