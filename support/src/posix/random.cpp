#include "support/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace support {

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Large requests come back short, and a signal can cut any request short.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(std::system_category().message(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace support
