// What a pairing window's closing timer does once the window's lifetime is over, apart from the
// timer itself so that a test can run it at the moment it wants.
#pragma once

#include "keltopc_host_core/host.hpp"
#include "keltopc_host_core/pairing.hpp"

namespace keltopc_host_core::host {

// When nobody else closed or replaced `window`, takes it, its responder and its code on screen
// away. A newer window is left alone, however late the timer runs.
void window_lifetime_over(Inner& inner, const pairing::Window& window);

}  // namespace keltopc_host_core::host
