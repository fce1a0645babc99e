// The tray application's start on Windows: the steps of the start sequence as Win32 performs
// them, and `TrayParts`, everything they made, which the message loop then uses. Releasing the
// parts undoes a start in order: the message window, the host's objects, the runtime (within
// its limit), the injector and, last, the single-instance mutex. Main thread only.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <utility>

#include "keltopc_host/logic/cli.hpp"
#include "keltopc_host/logic/runtime.hpp"
#include "keltopc_host/logic/settings.hpp"
#include "keltopc_host/logic/startup.hpp"
#include "keltopc_host/logic/tray_app.hpp"
#include "keltopc_host/logic/tray_start.hpp"
#include "keltopc_host/win/app.hpp"
#include "keltopc_host/win/clipboard.hpp"
#include "keltopc_host/win/info.hpp"
#include "keltopc_host/win/input.hpp"
#include "keltopc_host/win/native_windows.hpp"
#include "keltopc_host/win/secrets.hpp"
#include "keltopc_host/win/tray.hpp"
#include "keltopc_host_core/agent/host.hpp"
#include "keltopc_host_core/host.hpp"
#include "support/win/handle.hpp"

namespace keltopc_host::win::start {

using Core = logic::startup::ShutdownCore<keltopc_host_core::host::Host>;
using Slot = logic::startup::HostSlot<keltopc_host_core::host::Host>;
using logic::tray_start::StartError;

// The runtime's own shutdown at the end: 2 s; the injector's, after the last release: 2 s.
inline constexpr std::chrono::milliseconds kRuntimeShutdownLimit{2000};
inline constexpr std::chrono::milliseconds kInjectorStopLimit{2000};

// What the start made. Members in the order they are made; the mutex, made first, goes last.
struct TrayParts {
  TrayParts() = default;
  TrayParts(const TrayParts&) = delete;
  TrayParts& operator=(const TrayParts&) = delete;
  ~TrayParts();

  // Producers stop posting, the event queue closes and the message window goes.
  void close_window();
  // The host's objects go while the runtime still runs what their ends post (an I/O completion
  // port's context, destroyed, waits for every wait still parked on it); then the runtime, the
  // last release of held input and the injector thread.
  void end_runtime();

  support::win::UniqueHandle mutex;
  std::unique_ptr<logic::runtime::Runtime> runtime;
  HWND window = nullptr;
  std::shared_ptr<app::WindowCell> cell = std::make_shared<app::WindowCell>(0);
  std::shared_ptr<logic::tray_app::UiChannel> channel =
      std::make_shared<logic::tray_app::UiChannel>();
  std::shared_ptr<input::WinInput> injector;
  std::shared_ptr<logic::startup::TrackingInput> input;
  std::shared_ptr<secrets::WinSecrets> secrets;
  std::shared_ptr<clipboard::WinClipboard> clipboard;
  std::shared_ptr<info::WinInfo> info;
  std::shared_ptr<keltopc_host_core::agent::host::LocalAgentHost> agent;
  std::shared_ptr<Slot> slot;
  std::shared_ptr<Core> core;
  keltopc_host_core::platform::Platform platform;
  std::unique_ptr<tray::TrayMenu> menu;
  HICON normal_icon = nullptr;
  HICON attention_icon = nullptr;
  std::unique_ptr<app::Windows> windows;

  // What the start decided.
  std::filesystem::path data_dir;
  logic::settings::Settings settings;
  bool launch_at_login = false;
};

// A sending end of the parts' event queue that wakes the message window.
[[nodiscard]] logic::tray_app::UiSender sender(const TrayParts& parts);

// Runs the start sequence over `runtime` (taken over). On failure everything made so far is
// released, the runtime included.
[[nodiscard]] std::expected<std::unique_ptr<TrayParts>, StartError> start(
    const logic::cli::CliArgs& args, std::unique_ptr<logic::runtime::Runtime> runtime);

}  // namespace keltopc_host::win::start
