// A folder of the logic tests' own under the temporary folder, removed with what it holds.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "support/files.hpp"

namespace keltopc_host::logic::test {

class TempFolder {
 public:
  // `prefix` starts the folder's name; a random number ends it.
  explicit TempFolder(std::string_view prefix) {
    std::random_device random;
    path_ =
        std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Writes the file `name` below the folder, making the folders on the way.
  void write(const std::filesystem::path& name, std::string_view text) const {
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  // The text of the file `name` below the folder, or "<missing>".
  [[nodiscard]] std::string read(const std::filesystem::path& name) const {
    auto bytes = support::read_file(path_ / name);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  }

 private:
  std::filesystem::path path_;
};

}  // namespace keltopc_host::logic::test
