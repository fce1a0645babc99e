#include <system_error>

#include "sarvinmac_agent/lib.hpp"
#include "support/utf8.hpp"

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
  return support::utf8::from_utf16_lossy((base / kOneShotFolder).u16string());
}

}  // namespace sarvinmac_agent
