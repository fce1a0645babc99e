#include <system_error>

#include "sarvinmac_agent/lib.hpp"
#include "support/files.hpp"

namespace sarvinmac_agent {

namespace fs = std::filesystem;

PrivatePlaces this_users_places() {
  PrivatePlaces places;
  // The user's own temporary folder (from the user's profile), not a machine-wide one.
  std::error_code error;
  places.temp = fs::temp_directory_path(error);
  return places;
}

std::expected<std::string, std::string> one_shot_task_folder(const PrivatePlaces& places) {
  const fs::path base = places.runtime_dir ? *places.runtime_dir : places.temp;
  if (base.empty()) {
    return std::unexpected(std::string("no temporary folder for this user"));
  }
  return support::path_to_utf8(base / kOneShotFolder);
}

}  // namespace sarvinmac_agent
