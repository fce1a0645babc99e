// What the notes vault asks of the platform: how a path and its text convert, which texts are
// absolute or name a drive or device, how a path is resolved and a folder listed (and what each
// tells of a file's identity and names), and the open that never follows a final link nor
// blocks. One implementation each in posix/ and win/.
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

// The same, of a path's native text or a part of it.
[[nodiscard]] std::string native_text(
    std::basic_string_view<std::filesystem::path::value_type> native);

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

// What tells one file from another whatever its names: the device and inode on POSIX, the
// volume's serial number and the file index on Windows; how many names (hard links) it has, 0
// where the way it was learned does not count them; and whether it is a folder.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t links = 0;
  bool directory = false;

  [[nodiscard]] auto key() const { return std::pair(device, file); }
};

// Where a path leads with every link and relative part resolved, and what it is there.
struct Resolved {
  std::filesystem::path canonical;
  FileId id;
};

// Resolves `path`, which must exist: on Windows with one open, whose handle names the file and
// counts its names.
[[nodiscard]] std::expected<Resolved, std::error_code> resolve(const std::filesystem::path& path);

// Every link and relative part of `path` resolved; the path must exist.
[[nodiscard]] std::filesystem::path canonical(const std::filesystem::path& path,
                                              std::error_code& error);

// One entry of a folder as the folder's listing shows it, without opening the entry.
struct Entry {
  std::filesystem::path name;
  // Marked by the listing as leading elsewhere (a symbolic link, a junction, any reparse point):
  // what it is must be learned by resolving it.
  bool marked_link = false;
  // Whether an entry that is not marked is a folder.
  bool directory = false;
  // What an entry that is not marked is, where the listing says: on POSIX its own lstat, names
  // counted; on Windows the file index that its folder's listing gives, names not counted (0).
  std::optional<FileId> id;
};

// The entries of `folder`, "." and ".." left out, in no particular order.
[[nodiscard]] std::expected<std::vector<Entry>, std::error_code> list_folder(
    const std::filesystem::path& folder);

// Whether list_folder marks every entry that leads elsewhere. POSIX's lstat does; Windows' does
// not always: Wine shows a Unix link to a file as the file it leads to, with no reparse point.
// What must know where an entry leads (search's walk) resolves every entry where it is false.
[[nodiscard]] bool listing_marks_every_link();

// How list_folder shows links, for tests of what trusts the marks: as the system shows them, or
// as Wine shows a Unix link to a file (unmarked, as the file it leads to, its names not counted)
// on a system that makes such links. listing_marks_every_link() is then false. Where the
// listing already shows links so, this changes nothing.
enum class LinkMarks { AsTheSystemShows, UnmarkedToFiles };
void show_link_marks_for_testing(LinkMarks marks);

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
