/*
 * Finds the folder around a store directory, and renames an unreadable file out of the way so that
 * a new one can take its place.
 */
#include "agent_core/files.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "support/files.hpp"
#include "support/text.hpp"

namespace agent_core::files {

namespace fs = std::filesystem;

std::optional<fs::path> agent_home(const fs::path& store_dir) {
  fs::path folder = store_dir;
  // A trailing separator leaves the last name empty: "/a/store/" first becomes "/a/store", so that
  // the parent below is "/a" and not the store itself.
  if (!folder.has_filename() && folder.has_relative_path()) {
    folder = folder.parent_path();
  }
  fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) {
    return std::nullopt;
  }
  return parent;
}

std::expected<fs::path, std::string> keep_aside(const fs::path& path, std::string_view reason,
                                                std::uint64_t now) {
  fs::path aside = path;
  aside += fmt::format(".bad-{}", now);
  std::error_code error;
  // Looks at the link itself, so a dangling link also counts as taken. With now = 5 the names
  // tried are ".bad-5", ".bad-5.1", ".bad-5.2".
  for (int n = 1; fs::exists(fs::symlink_status(aside, error)); ++n) {
    aside = path;
    aside += fmt::format(".bad-{}.{}", now, n);
  }
  fs::rename(path, aside, error);
  if (error) {
    return std::unexpected(error.message());
  }
  const std::string line =
      fmt::format("sarvinmac: {} is unreadable ({}); kept it as {} and started afresh\n",
                  support::path_to_utf8(path), support::quote_for_log(reason),
                  support::path_to_utf8(aside.filename()));
  std::fputs(line.c_str(), stderr);
  return aside;
}

}  // namespace agent_core::files
