#include "support/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace support {

void fatal(std::string_view text) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace support
