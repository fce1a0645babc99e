// Identities shared by the display list and the window list: the id that names a monitor
// everywhere in the host. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace keltopc_host::logic::windows_filter {

// The 32-bit FNV-1a hash of the monitor's device name (UTF-8), never 0: 0 in a stream request
// stands for the primary display.
[[nodiscard]] std::uint32_t display_id(std::string_view device_name);

}  // namespace keltopc_host::logic::windows_filter
