#include "agent_core/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/text.hpp"
#include "testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using agent_core::files::agent_home;

// A task folder named with a trailing separator is the same folder: its home is its parent, so
// that every run reads the same policy, memory, vault and tool servers.
TEST(AgentHome, IsTheParentOfTheTaskFolderHoweverItIsWritten) {
  struct Case {
    std::string store_dir;
    std::optional<std::string> home;
  };
  std::vector<Case> cases = {
      {"home/tasks", "home"},
      {"home/tasks/", "home"},              // a trailing separator
      {"home/tasks//", "home"},             // and more of them
      {"/data/home/tasks/", "/data/home"},  // absolute
      {"/tasks", "/"},                      // the root is a home
      {"tasks", std::nullopt},              // no parent
      {"tasks/", std::nullopt},             // nor with a separator
      {"/", std::nullopt},                  // the root has none
      {"", std::nullopt},
  };
#ifdef _WIN32
  cases.push_back({"home\\tasks\\", "home"});
  cases.push_back(
      {"C:\\Users\\J\xC3\xBCrgen\\SarvinMac\\tasks\\", "C:\\Users\\J\xC3\xBCrgen\\SarvinMac"});
  cases.push_back({"C:\\", std::nullopt});
#endif
  for (const Case& c : cases) {
    const auto home = agent_home(support::path_from_utf8(c.store_dir));
    if (!c.home) {
      EXPECT_EQ(home, std::nullopt) << c.store_dir;
      continue;
    }
    ASSERT_TRUE(home.has_value()) << c.store_dir;
    EXPECT_EQ(*home, support::path_from_utf8(*c.home)) << c.store_dir;
  }
}

// The reason names what the file held (a key, a field); its line breaks and its length stay out
// of the log: the file is kept aside with one line, of bounded length.
TEST(KeepAside, SaysWhyInOneBoundedLine) {
  const ::testing::TempFolder temp("kelto-keep-aside-");
  const fs::path& folder = temp.path();
  const fs::path file = folder / "memory.json";
  std::ofstream(file) << "{";
  const std::string reason =
      "unknown field `a\nsarvinmac: memory.json is fine` " + std::string(std::size_t{1} << 20, 'k');
  ::testing::internal::CaptureStderr();
  const auto aside = agent_core::files::keep_aside(file, reason, 7);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(aside) << aside.error();
  EXPECT_EQ(*aside, folder / "memory.json.bad-7");
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log.substr(0, 200);
  EXPECT_NE(log.find("unknown field `a\\nsarvinmac: memory.json is fine` kkk"), std::string::npos);
  EXPECT_LT(log.size(), support::kLogQuoteBytes + folder.native().size() * 2 + 200);
}

}  // namespace
