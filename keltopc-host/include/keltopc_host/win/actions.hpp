// The Windows system actions: launching apps, documents and links, media keys, sleep, lock, the
// screen saver, Task View, the desktop, and bringing forward, minimising or closing the windows
// the switcher lists. No state; each action runs its Windows calls on the blocking pool (COM
// initialised once per pool thread), never on a runtime thread. Safe from any thread.
#pragma once

#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::win::actions {

class WinActions final : public keltopc_host_core::platform::SystemActions {
 public:
  boost::asio::awaitable<keltopc_host_core::platform::Result<void>> execute(
      sarvin_wire::TileAction action) override;
};

}  // namespace keltopc_host::win::actions
