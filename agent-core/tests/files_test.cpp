#include "agent_core/files.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"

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

}  // namespace
