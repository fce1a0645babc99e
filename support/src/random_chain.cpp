#include "support/detail/random_chain.hpp"

#include <algorithm>
#include <cstdio>

namespace support::detail {
namespace {

std::string status_text(std::int32_t status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X",
                static_cast<unsigned>(static_cast<std::uint32_t>(status)));
  return buf;
}

}  // namespace

std::expected<void, std::string> fill_random_chain(std::span<std::uint8_t> out,
                                                   RandomPorts& ports) {
  const std::size_t chunk = std::max<std::size_t>(ports.max_chunk(), 1);
  std::size_t done = 0;
  std::int32_t status = 0;
  while (done < out.size()) {
    const std::size_t n = std::min(out.size() - done, chunk);
    status = ports.preferred(out.subspan(done, n));
    if (status < 0) {
      break;
    }
    done += n;
  }
  if (done == out.size()) {
    return {};
  }

  // The system-preferred generator is missing on some stripped-down systems; the older
  // interface reaches the same kernel generator.
  const std::string preferred_failed = "BCryptGenRandom failed with status " + status_text(status);
  if (!ports.has_fallback()) {
    return std::unexpected(preferred_failed + " and RtlGenRandom is unavailable");
  }
  while (done < out.size()) {
    const std::size_t n = std::min(out.size() - done, chunk);
    if (!ports.fallback(out.subspan(done, n))) {
      return std::unexpected(preferred_failed + " and RtlGenRandom failed");
    }
    done += n;
  }
  return {};
}

}  // namespace support::detail
