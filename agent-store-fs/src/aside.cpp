/*
 * Picks the first free name beside the unusable file, moves the file there with one rename and,
 * only when that worked, prints the notice.
 */
#include "agent_store_fs/aside.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

namespace agent_store_fs {
namespace {

namespace fs = std::filesystem;

std::string display(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::expected<fs::path, std::string> keep_aside(const fs::path& path, std::string_view reason,
                                                std::uint64_t now) {
  fs::path aside = path;
  aside += fmt::format(".bad-{}", now);
  std::error_code error;
  // A rename may replace an existing target, so taken names are skipped: .bad-100, then
  // .bad-100.1, .bad-100.2. Links are not followed, so a dangling one counts as taken.
  for (int n = 1; fs::exists(fs::symlink_status(aside, error)); ++n) {
    aside = path;
    aside += fmt::format(".bad-{}.{}", now, n);
  }
  fs::rename(path, aside, error);
  if (error) {
    return std::unexpected(error.message());
  }
  const std::string line =
      fmt::format("sarvinmac: {} is unreadable ({}); kept it as {} and started a new list\n",
                  display(path), reason, display(aside.filename()));
  std::fputs(line.c_str(), stderr);
  return aside;
}

}  // namespace agent_store_fs
