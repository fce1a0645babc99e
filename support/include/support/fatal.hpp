// The stop for a broken invariant: prints one line on standard error and ends the process.
// Ordinary input never reaches it.
#pragma once

#include <string_view>

namespace support {

[[noreturn]] void fatal(std::string_view text);

}  // namespace support
