#include "testing/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

// Folders of one prefix are each a folder of their own, made anew, and go with what they hold.
TEST(TempFolder, EachIsNewAndGoesWithWhatItHolds) {
  std::set<fs::path> seen;
  std::vector<fs::path> gone;
  for (int i = 0; i < 20; ++i) {
    const testing::TempFolder folder("kelto-temp-folder-test-");
    ASSERT_TRUE(fs::is_directory(folder.path()));
    EXPECT_TRUE(fs::is_empty(folder.path()));
    EXPECT_TRUE(seen.insert(folder.path()).second) << folder.path();
    const fs::path file = folder.write(fs::path("a") / "b.txt", "text");
    EXPECT_EQ(file, folder / "a" / "b.txt");
    const auto read = support::read_file(file);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::string(read->begin(), read->end()), "text");
    gone.push_back(folder.path());
  }
  for (const fs::path& path : gone) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
}

}  // namespace
