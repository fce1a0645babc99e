// A temporary agent data folder for one test case, named after the case, with helpers to put
// and read files and to configure a notes vault.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace agent_test {

class AgentFolder {
 public:
  AgentFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("keltopc-agent-") + info->test_suite_name() + "-" + info->name();
#ifndef _WIN32
    name += "-" + std::to_string(::getpid());
#endif
    for (char& c : name) {
      if (c == '/') {
        c = '_';
      }
    }
    root_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data" / "tasks");
  }
  ~AgentFolder() {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }
  AgentFolder(const AgentFolder&) = delete;
  AgentFolder& operator=(const AgentFolder&) = delete;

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
  std::filesystem::path root_;
};

}  // namespace agent_test
