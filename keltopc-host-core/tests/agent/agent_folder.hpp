// A temporary agent data folder of one test case's own, with helpers to put and read files and
// to configure a notes vault.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "testing/temp_folder.hpp"

namespace agent_test {

class AgentFolder {
 public:
  AgentFolder() { std::filesystem::create_directories(root_ / "data" / "tasks"); }

  // The agent data folder, its task folder, and the notes folder (a vault once configured).
  [[nodiscard]] std::filesystem::path data() const {
    return root_ / "data";
  }
  [[nodiscard]] std::filesystem::path tasks() const {
    return data() / "tasks";
  }
  [[nodiscard]] std::filesystem::path notes() const {
    return root_ / "notes";
  }

  void configure_vault() const {
    std::filesystem::create_directories(notes());
    put(data() / "vault.json", nlohmann::json{{"root", notes().string()}}.dump());
  }

  static void put(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  [[nodiscard]] static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  [[nodiscard]] static bool exists(const std::filesystem::path& path) {
    return std::filesystem::exists(path);
  }

 private:
  const ::testing::TempFolder root_{"keltopc-agent-"};
};

}  // namespace agent_test
