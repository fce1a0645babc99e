// What the notes vault asks of the platform: how a path and its text convert, which texts are
// absolute or name a drive or device, how a path is canonicalised, and the open that never
// follows a final link nor blocks. One implementation each in posix/ and win/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace agent_core::vault::detail {

// The text of a path: its bytes on POSIX (possibly ill-formed UTF-8), UTF-8 converted from its
// UTF-16 on Windows (unpaired surrogates become U+FFFD).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The path that a UTF-8 text names.
[[nodiscard]] std::filesystem::path path_from_text(std::string_view text);

// Whether `text` is an absolute path by the platform's rule.
[[nodiscard]] bool is_absolute_text(std::string_view text);

// Whether `c` separates the components of a path ("/", and on Windows "\\" too).
[[nodiscard]] bool is_separator(char c);

// Whether a relative `text` starts with a drive ("C:notes.md"); never on POSIX.
[[nodiscard]] bool starts_with_drive(std::string_view text);

// Whether a component names a device rather than a file wherever it stands (Windows' reserved
// names such as CON or com1.txt); never on POSIX.
[[nodiscard]] bool names_device(std::string_view component);

// Every link and relative part of `path` resolved; the path must exist.
[[nodiscard]] std::filesystem::path canonical(const std::filesystem::path& path,
                                              std::error_code& error);

// What tells one file from another whatever its names: the device and inode on POSIX, the
// volume's serial number and the file index on Windows; and how many names (hard links) it has.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t links = 0;
  bool directory = false;

  [[nodiscard]] auto key() const { return std::pair(device, file); }
};

// The identity of the file or folder `path` leads to, links followed; none when it cannot be
// learned.
[[nodiscard]] std::optional<FileId> file_id(const std::filesystem::path& path);

// Opens `path` for reading without following a final link and without blocking, checks that
// the open handle is a regular file, and reads up to `limit` bytes.
[[nodiscard]] std::expected<std::string, std::error_code> read_regular(
    const std::filesystem::path& path, std::size_t limit);

// The position of `needle` in `haystack`, or npos.
[[nodiscard]] std::size_t find_bytes(std::string_view haystack, std::string_view needle);

// The error of a handle that is not a regular file: "not a regular file", equivalent to
// std::errc::invalid_argument.
[[nodiscard]] std::error_code not_regular_file();

}  // namespace agent_core::vault::detail
