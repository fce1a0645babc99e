#include "support/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "../file_lock_platform.hpp"
#include "../files_common.hpp"

namespace support {
namespace {

FileError system_error(int error) {
  const auto kind = error == ENOENT   ? FileError::Kind::NotFound
                    : error == EEXIST ? FileError::Kind::Exists
                                      : FileError::Kind::Io;
  return FileError{kind, std::system_category().message(error)};
}

std::expected<void, FileError> write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(system_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// Makes the rename itself durable: without it the folder entry may still name the old file
// after a power loss.
std::expected<void, FileError> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(system_error(errno));
  }
  // Some file systems cannot flush a folder (EINVAL); their renames need nothing more.
  const int result = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  if (result != 0) {
    return std::unexpected(system_error(result));
  }
  return {};
}

// Writes the temporary file whole, flushes it to the disk and moves it to `path` with `move`
// (0 or an errno); the temporary file goes whatever failed.
template <typename Move>
std::expected<void, FileError> write_through(const std::filesystem::path& path, ByteView bytes,
                                             std::string_view temp_name, Move move) {
  const auto temp = files_common::temp_path(path, temp_name);
  if (!temp) {
    return std::unexpected(temp.error());
  }
  // O_NOFOLLOW: a link planted under the temporary name must not redirect the write.
  const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(system_error(errno));
  }
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) {
    written = std::unexpected(system_error(errno));
  }
  // close() can report a delayed write error (NFS); it is not retried, as Linux has released
  // the descriptor either way.
  if (::close(fd) != 0 && written) {
    written = std::unexpected(system_error(errno));
  }
  if (written) {
    if (const int error = move(*temp); error != 0) {
      written = std::unexpected(system_error(error));
    }
  }
  if (!written) {
    ::unlink(temp->c_str());
    return written;
  }
  // The new content is in place and is what readers see from now on: a caller told otherwise
  // would undo a save that is live. The folder entry may not survive a power cut; say so.
  const auto folder = files_common::folder_of(path);
  if (auto synced = sync_folder(folder); !synced) {
    std::fprintf(stderr, "files: %s was written, but its folder could not be flushed: %s\n",
                 path.c_str(), synced.error().text.c_str());
  }
  return {};
}

// Moves `from` to `to` unless something stands at `to`: EEXIST then. File systems without the
// no-replace rename get a hard link and the removal of the old name, which refuses the same way.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return errno;
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    return errno;
  }
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::expected<void, FileError> write_atomically(const std::filesystem::path& path, ByteView bytes,
                                                std::string_view temp_name) {
  return write_through(path, bytes, temp_name, [&](const std::filesystem::path& temp) {
    return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  });
}

std::expected<void, FileError> create_atomically(const std::filesystem::path& path, ByteView bytes,
                                                 std::string_view temp_name) {
  return write_through(path, bytes, temp_name, [&](const std::filesystem::path& temp) {
    return move_without_replacing(temp, path);
  });
}

std::expected<Bytes, FileError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(system_error(errno));
  }
  // The size is only a hint: the file may grow or shrink while it is read.
  constexpr std::size_t kChunk = 64 * 1024;
  Bytes content;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size) + kChunk);
  }
  for (;;) {
    const std::size_t used = content.size();
    content.resize(used + kChunk);
    const ssize_t got = ::read(fd, content.data() + used, kChunk);
    if (got < 0) {
      if (errno == EINTR) {
        content.resize(used);
        continue;
      }
      const int error = errno;
      ::close(fd);
      return std::unexpected(system_error(error));
    }
    content.resize(used + static_cast<std::size_t>(got));
    if (got == 0) {
      break;
    }
  }
  ::close(fd);
  return content;
}

namespace detail {

std::expected<std::intptr_t, FileError> open_lock_file(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link planted under the lock file's name must not make us create or lock
  // some other file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(system_error(errno));
  }
  return fd;
}

namespace {

// Open file description locks: held by the open, not the process, so two opens in one process
// exclude each other, and released when the open's last descriptor closes.
int lock_range(std::intptr_t file, Range range, short type, int command) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(range);
  request.l_len = 1;
  for (;;) {
    if (::fcntl(static_cast<int>(file), command, &request) == 0) {
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

}  // namespace

std::expected<bool, FileError> try_lock(std::intptr_t file, Range range) {
  const int error = lock_range(file, range, F_WRLCK, F_OFD_SETLK);
  if (error == 0) {
    return true;
  }
  if (error == EAGAIN || error == EACCES) {
    return false;
  }
  return std::unexpected(system_error(error));
}

std::expected<void, FileError> wait_for_lock(std::intptr_t file, Range range) {
  if (const int error = lock_range(file, range, F_WRLCK, F_OFD_SETLKW); error != 0) {
    return std::unexpected(system_error(error));
  }
  return {};
}

void unlock(std::intptr_t file, Range range) {
  (void)lock_range(file, range, F_UNLCK, F_OFD_SETLK);
}

void close_lock_file(std::intptr_t file) {
  // Closing the last descriptor of the open file releases its ranges.
  ::close(static_cast<int>(file));
}

}  // namespace detail

}  // namespace support
