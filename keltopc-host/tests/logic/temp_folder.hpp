// A folder of the logic tests' own under the temporary folder, removed with what it holds.
#pragma once

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "testing/temp_folder.hpp"

namespace keltopc_host::logic::test {

class TempFolder : public ::testing::TempFolder {
 public:
  using ::testing::TempFolder::TempFolder;

  // The text of the file `name` below the folder, or "<missing>".
  [[nodiscard]] std::string read(const std::filesystem::path& name) const {
    auto bytes = support::read_file(path() / name);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  }
};

}  // namespace keltopc_host::logic::test
