/*
 * Implements the platform calls on POSIX, turning the errno of a failed file call into the error
 * text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "../platform.hpp"
#include "support/child_process.hpp"

namespace agent_llm_claude_code::detail {

// Program names carry no suffix here, so there is nothing to append.
std::vector<std::string> program_extensions() { return {}; }

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                support::ByteView bytes) {
  // O_EXCL makes an existing path, even a dangling symbolic link, fail with EEXIST.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(std::error_code(errno, std::system_category()).message());
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the next one resumes at `done`.
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Kept before close, which may overwrite errno.
      const auto error = std::error_code(errno, std::system_category());
      ::close(fd);
      return std::unexpected(error.message());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()).message());
  }
  return {};
}

std::int64_t process_id() { return ::getpid(); }

}  // namespace agent_llm_claude_code::detail
