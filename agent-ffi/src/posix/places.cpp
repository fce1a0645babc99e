/*
 * Picks the folder that holds one-shot tasks. `this_users_places` gathers the environment's
 * answers into a plain struct, and `one_shot_task_folder` decides from that struct alone, so other
 * places can be passed in. Without a runtime folder it makes a per-user folder under the temp
 * folder and checks who owns it and who may enter.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "sarvinmac_agent/lib.hpp"
#include "support/utf8.hpp"

namespace sarvinmac_agent {

namespace fs = std::filesystem;

PrivatePlaces this_users_places() {
  PrivatePlaces places;
  // A variable that is set but empty counts as unset.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != 0) {
    places.runtime_dir = fs::path(runtime);
  }
  std::error_code error;
  places.temp = fs::temp_directory_path(error);
  if (error) {
    places.temp = "/tmp";
  }
  places.uid = static_cast<std::uint32_t>(::getuid());
  return places;
}

std::expected<std::string, std::string> one_shot_task_folder(const PrivatePlaces& places) {
  if (places.runtime_dir) {
    return support::utf8::replace_invalid((*places.runtime_dir / kOneShotFolder).native());
  }
  const fs::path own = places.temp / fmt::format("sarvinmac-{}", places.uid);
  // Built before the system calls, so nothing runs between a failing call and the reading of
  // `errno`.
  const std::string shown = support::utf8::replace_invalid(own.native());
  // An existing entry is accepted here, since an earlier run may have made it; the checks below
  // decide whether it will do.
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        fmt::format("cannot make the private folder {}: {}", shown, std::strerror(errno)));
  }
  // Checked on the entry itself, so a link planted by someone else is never followed.
  struct stat info {};
  if (::lstat(own.c_str(), &info) != 0) {
    return std::unexpected(
        fmt::format("cannot look at the private folder {}: {}", shown, std::strerror(errno)));
  }
  if (S_ISLNK(info.st_mode)) {
    return std::unexpected(fmt::format("the private folder {} is a link", shown));
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(fmt::format("the private folder {} is not a folder", shown));
  }
  if (static_cast<std::uint32_t>(info.st_uid) != places.uid) {
    return std::unexpected(fmt::format("the private folder {} belongs to another user", shown));
  }
  // Any group or other bit refuses the folder: 0755 & 077 leaves 055, while 0700 leaves 0.
  if ((info.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("the private folder {} is open to other users (mode {:o})",
                                       shown, info.st_mode & 0777));
  }
  return support::utf8::replace_invalid((own / kOneShotFolder).native());
}

}  // namespace sarvinmac_agent
