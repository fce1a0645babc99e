// A folder of a test's own in the system's temporary folder, removed with what it holds when the
// object goes. Its name is the caller's prefix and a random number, taken only by creating the
// folder where none of that name exists yet: test programs of several checkouts, and several
// copies of one program, run at once on one machine and never share a folder or meet there.
#pragma once

#include <cstdint>
#include <ios>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "support/fatal.hpp"
#include "support/files.hpp"

namespace testing {

class TempFolder {
 public:
  // `prefix` begins the folder's name, which says whose it is to a person who finds it.
  explicit TempFolder(std::string_view prefix = "kelto-test-") {
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) {
      support::fatal("test folders: no temporary folder: " + error.message());
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::uint64_t number = (std::uint64_t{random()} << 32) | random();
      path_ = temp / support::path_from_utf8(std::string(prefix) + std::to_string(number));
      if (std::filesystem::create_directory(path_, error)) {
        return;
      }
      if (error) {
        support::fatal("test folders: cannot make " + support::path_to_utf8(path_) + ": " +
                       error.message());
      }
    }
    support::fatal("test folders: no free name in " + support::path_to_utf8(temp));
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const {
    return path_ / name;
  }

  // Writes `bytes` as the file `name` below the folder, making the folders on the way; its path.
  std::filesystem::path write(const std::filesystem::path& name, std::string_view bytes) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(),
                                                static_cast<std::streamsize>(bytes.size()));
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace testing
