// The Windows input sink: every event goes through one queue to the injector thread
// "keltopc-input", which alone calls SendInput and keeps each session's held keys and buttons.
// Safe from any thread; inject never blocks, release_all waits for the injector (2 s at most),
// and stop ends the thread at Quit (joined within its limit).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "keltopc_host/logic/input.hpp"
#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::win::input {

class WinInput final : public keltopc_host_core::platform::InputSink {
 public:
  // Starts the injector thread; not starting it is fatal. With `keep_windows_keys` false the
  // phone's Command keys are injected as Control keys.
  explicit WinInput(bool keep_windows_keys);

  void inject(std::uint64_t serial, const sarvin_wire::InputFrame& event,
              const keltopc_host_core::platform::DisplayGeom& geometry) override;
  void release_all(std::uint64_t serial) override;
  // After the last release_all: later input is dropped, the thread is joined within `limit`.
  bool stop(std::chrono::milliseconds limit) { return queue_.stop(limit); }

 private:
  logic::input::QueuedInput queue_;
};

// The system port the injector uses: SendInput, the virtual-screen metrics, the cursor and the
// scan-code map. For tests that drive an Injector themselves.
[[nodiscard]] std::unique_ptr<logic::input::InputPort> system_port();

}  // namespace keltopc_host::win::input
