// What a run may touch, by the reach byte a phone sends with its task: the tools it may offer
// the model and whether it works without the screen. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/bounds.hpp"

namespace keltopc_host_core::agent::runner {

// (no-screen flag, the allowed tools or none for every tool). Bytes above 2 read as 0.
[[nodiscard]] std::pair<bool, std::optional<std::vector<std::string>>> bounds_for_reach(
    std::uint8_t reach);

// The reach a run request carries for the byte: 0 screen_only, 1 quiet, 2 tools.
[[nodiscard]] agent_core::bounds::Reach request_reach(std::uint8_t reach);

}  // namespace keltopc_host_core::agent::runner
