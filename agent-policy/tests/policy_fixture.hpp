// A fresh agent home per test and a wall clock the test sets, for the policy files' tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_policy/store.hpp"
#include "support/files.hpp"
#include "testing/temp_folder.hpp"

namespace policy_test {

class HomeFixture : public ::testing::Test {
 protected:
  // A clock that reads `now_ms_`.
  agent_policy::store::Clock clock() {
    return [this] {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::milliseconds(now_ms_.load())));
    };
  }

  static std::string read_text(const std::filesystem::path& path) {
    const auto content = support::read_file(path);
    return content ? std::string(support::as_text(*content)) : std::string("<unreadable>");
  }
  static void put(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The names in the home folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(home_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  const ::testing::TempFolder temp_{"kelto-policy-"};
  const std::filesystem::path home_ = temp_.path();
  std::atomic<std::int64_t> now_ms_{1'797'206'400'123};
};

}  // namespace policy_test
