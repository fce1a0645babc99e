// The monitors of the desktop as the host lists them, and the monitor handle behind a listed
// device name. Each call enumerates afresh; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::win::displays {

using keltopc_host_core::HostError;
using keltopc_host_core::platform::DisplayInfo;

// One record per monitor in the system's order; "no displays" (not found) when there is none.
[[nodiscard]] std::expected<std::vector<DisplayInfo>, HostError> list();

// The HMONITOR (as an integer) whose device name is exactly `name`.
[[nodiscard]] std::expected<std::uintptr_t, HostError> find_hmonitor_by_device_name(
    std::string_view name);

}  // namespace keltopc_host::win::displays
