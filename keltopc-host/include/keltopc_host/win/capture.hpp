// Screen capture of one monitor on the stream worker's thread: the tiers of the capture chain
// built on one Direct3D 11 device (Windows.Graphics.Capture, DXGI desktop duplication, a GDI
// copy). Objects live on the thread that opened them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "keltopc_host/logic/capture.hpp"
#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::win::capture {

using keltopc_host_core::HostError;
using keltopc_host_core::platform::DisplayGeom;

// The tiers for the monitor `monitor` (an HMONITOR) covering `rect` on the virtual desktop.
// Initialises COM for the multi-threaded apartment on the calling thread.
[[nodiscard]] std::unique_ptr<logic::capture::CaptureTiers> make_tiers(std::uintptr_t monitor,
                                                                       DisplayGeom rect);

// The chain, opened at its best tier.
[[nodiscard]] std::expected<logic::capture::ChainedCapturer, HostError> open(
    std::uintptr_t monitor, DisplayGeom rect);

}  // namespace keltopc_host::win::capture
