/*
 * Gives the vault its view of a POSIX file system: path text rules, file identities, folder
 * listings and bounded reads of regular files. `resolve` follows links to the real file, while
 * `list_folder` marks them and `read_regular` refuses one as the last part of a path. These three
 * turn away a path that holds a NUL before it reaches a system call, and they report failures as
 * error codes. The only shared state is `link_marks`, an atomic that changes how listings show
 * links.
 */
#include "../vault_platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace agent_core::vault::detail {

// The bytes are passed on as they are; a POSIX file name need not be valid UTF-8.
std::string path_text(const std::filesystem::path& path) {
  return path.native();
}

std::string native_text(std::basic_string_view<std::filesystem::path::value_type> native) {
  return std::string(native);
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(text);
}

bool is_absolute_text(std::string_view text) {
  return text.starts_with('/');
}

// A backslash is an ordinary character in a POSIX file name.
bool is_separator(char c) {
  return c == '/';
}

// POSIX has no drives, so "C:" is a plain name here.
bool starts_with_drive(std::string_view) {
  return false;
}

bool names_device(std::string_view) {
  return false;
}

namespace {

std::atomic<LinkMarks> link_marks{LinkMarks::AsTheSystemShows};

// Device and inode together identify a file whatever path led to it; an inode number alone is
// unique only within one device.
FileId id_of(const struct stat& info) {
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                static_cast<std::uint64_t>(info.st_nlink), S_ISDIR(info.st_mode)};
}

// System calls stop at the first NUL, so "notes\0.txt" would reach the file "notes" instead of
// failing.
bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

}  // namespace

std::expected<Resolved, std::error_code> resolve(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical =
      holds_nul(path) ? std::filesystem::path() : std::filesystem::canonical(path, error);
  // An empty path without an error comes from the NUL case above and gets the error of a missing
  // file.
  if (canonical.empty() && !error) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (error) {
    return std::unexpected(error);
  }
  struct stat info {};
  // The canonical path holds no links, so the identity is that of the final target.
  if (::stat(canonical.c_str(), &info) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return Resolved{std::move(canonical), id_of(info)};
}

std::filesystem::path canonical(const std::filesystem::path& path, std::error_code& error) {
  return std::filesystem::canonical(path, error);
}

std::expected<std::vector<Entry>, std::error_code> list_folder(const std::filesystem::path& folder) {
  if (holds_nul(folder)) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // The deleter closes the folder on every return. The descriptor taken from it below belongs to
  // it too and must not be closed separately.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  const int fd = ::dirfd(dir.get());
  // Read once, so one listing does not mix two modes.
  const bool unmarked_to_files = link_marks.load() == LinkMarks::UnmarkedToFiles;
  std::vector<Entry> entries;
  while (true) {
    // `readdir` returns null both at the end and on failure. Only an errno that was cleared
    // beforehand tells the two apart.
    errno = 0;
    const struct dirent* found = ::readdir(dir.get());
    if (found == nullptr) {
      if (errno != 0) {
        return std::unexpected(std::error_code(errno, std::system_category()));
      }
      break;
    }
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    // The path copies the name, whose buffer the next `readdir` may overwrite.
    Entry entry{std::filesystem::path(name), false, false, std::nullopt};
    struct stat info {};
    // The entry itself is examined, not what a link points to. If this fails, for instance because
    // the file has just gone, the entry is still listed, but without an identity.
    if (::fstatat(fd, found->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISLNK(info.st_mode)) {
        entry.directory = S_ISDIR(info.st_mode);
        entry.id = id_of(info);
      } else if (struct stat target {};
                 unmarked_to_files && ::fstatat(fd, found->d_name, &target, 0) == 0 &&
                 S_ISREG(target.st_mode)) {
        // In this mode a link to a regular file appears as an unmarked entry with the target's
        // identity. Links to folders and broken links are still marked.
        entry.id = id_of(target);
        // The target's own link count is withheld: zero takes its place.
        entry.id->links = 0;
      } else {
        entry.marked_link = true;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool listing_marks_every_link() {
  return link_marks.load() == LinkMarks::AsTheSystemShows;
}

void show_link_marks_for_testing(LinkMarks marks) {
  link_marks.store(marks);
}

// Returns at most `limit` bytes. A longer file gives its beginning without an error, so a full
// result does not prove that the end was reached.
std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path,
                                                         std::size_t limit) {
  const std::string& name = path.native();
  if (holds_nul(path)) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // O_NOFOLLOW guards only the last part of the path; links in the folders before it are followed.
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A final link is refused by the open itself.
    if (errno == ELOOP) {
      return std::unexpected(not_regular_file());
    }
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  struct stat info {};
  std::expected<std::string, std::error_code> result;
  // Asks about the open descriptor, not the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    result = std::unexpected(std::error_code(errno, std::system_category()));
  } else if (!S_ISREG(info.st_mode)) {
    result = std::unexpected(not_regular_file());
  } else {
    std::string bytes;
    // The size is only a hint: the file may grow or shrink while it is read.
    bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, limit));
    std::size_t got = 0;
    while (got < limit) {
      // The buffer starts one byte above the reported size: for 10 bytes it holds 11, so the read
      // that finds the end needs no growth. A file reported as empty starts with 1 and grows to 3,
      // 7 and 15 as data comes.
      if (got == bytes.size()) {
        bytes.resize(std::min(limit, bytes.size() * 2 + 1));
      }
      const ::ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        // A signal interrupted the read before any data came, so it is tried again.
        if (errno == EINTR) {
          continue;
        }
        result = std::unexpected(std::error_code(errno, std::system_category()));
        break;
      }
      if (n == 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    // `result` starts out holding an empty string, so it is false only after a failed read, and
    // the bytes read until then are dropped.
    if (result) {
      bytes.resize(got);
      result = std::move(bytes);
    }
  }
  ::close(fd);
  return result;
}

// Works on lengths, so NUL bytes in either text are compared like others. Finding "cd" in "abcd"
// gives 2.
std::size_t find_bytes(std::string_view haystack, std::string_view needle) {
  const void* found = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  return found == nullptr
             ? std::string_view::npos
             : static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
}

}  // namespace agent_core::vault::detail
