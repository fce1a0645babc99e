// The tray application's start without the operating system: the order of its steps, what
// each decides (the settings and provider files, the host's configuration), which failures end
// the start, and the unwinding of a start that fails part-way: the agent host, once made, is
// shut down within its limit before anything it runs on goes. The agent's background work
// (schedules, folder watcher) starts only once the menu and the icon exist. The executable's
// steps come in through `StartSteps`. Runs on the main thread, with the runtime running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keltopc_host/logic/cli.hpp"
#include "keltopc_host/logic/settings.hpp"
#include "keltopc_host_core/config.hpp"
#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::logic::tray_start {

inline constexpr std::string_view kAppVersion = "1.0.1";
inline constexpr std::uint8_t kOsWindows = 2;

// Why the start produced no application.
struct StartError {
  bool already_running = false;  // another copy holds the single-instance mutex
  std::string text;              // otherwise, what went wrong

  bool operator==(const StartError&) const = default;
};

// The steps as the system performs them, called in the order they are declared. A step that
// can fail gives the text the user is shown.
class StartSteps {
 public:
  virtual ~StartSteps() = default;

  // Takes the single-instance mutex, held until the application is released.
  [[nodiscard]] virtual std::expected<void, StartError> single_instance() = 0;
  // Per-monitor DPI awareness; a failure is ignored.
  virtual void dpi_awareness() = 0;
  // The value of APPDATA, if any.
  [[nodiscard]] virtual std::optional<std::string> app_data() = 0;
  // The hidden message window, registered and created.
  [[nodiscard]] virtual std::expected<void, std::string> message_window() = 0;
  // The input injector (Command keys kept as Windows keys or not), the secret store, the
  // clipboard listener and the host facts.
  virtual void desktop_services(bool keep_windows_keys) = 0;
  // The agent host over the data folder: it touches no file and starts nothing but its
  // coordinator's loop.
  [[nodiscard]] virtual std::shared_ptr<keltopc_host_core::platform::AgentHost> agent_host(
      const std::filesystem::path& data_dir) = 0;
  // The host slot and the shutdown record.
  virtual void shutdown_record() = 0;
  // The computer's name, for a device name the settings do not give.
  [[nodiscard]] virtual std::string host_name() = 0;
  // The platform bundle for the host core.
  virtual void platform() = 0;
  // Reads launch at login (writing the Run value again when it is on).
  [[nodiscard]] virtual bool launch_at_login() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> menu(bool launch_at_login) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> icons() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> tray_icon() = 0;
  // The pairing and settings windows (none shown yet) and toasts.
  virtual void windows() = 0;
  // The agent's schedules and folder watcher, in the background.
  virtual void agent_background() = 0;
  // Spawns the host core's start on the runtime.
  virtual void start_host(keltopc_host_core::config::HostConfig config) = 0;
};

// What the start decided, for the application it leaves running.
struct Started {
  std::filesystem::path data_dir;
  settings::Settings settings;
  bool launch_at_login = false;
};

struct StartLimits {
  // The agent host's shutdown when a later step fails.
  std::chrono::milliseconds agent_shutdown{3000};
};

// settings.json with a device name of white space only taken as none, and the provider that
// provider.json names; provider.json is written from the settings when it does not exist.
[[nodiscard]] std::expected<settings::Settings, std::string> load_settings(
    const std::filesystem::path& data_dir);

// The host core's configuration: the settings' device name (else `host_name`), the command
// line's relay and the saved one, clipboard sharing; automatic pairing stays off.
[[nodiscard]] keltopc_host_core::config::HostConfig host_config(
    const std::filesystem::path& data_dir, const settings::Settings& settings,
    std::string_view host_name, const cli::CliArgs& args);

// Runs the steps in order. On a failure after the agent host was made, blocks until its
// shutdown has finished on `runtime` or the limit has passed; releasing what the steps made
// (the runtime last but for the mutex) is the caller's.
[[nodiscard]] std::expected<Started, StartError> start(StartSteps& steps, const cli::CliArgs& args,
                                                       const boost::asio::any_io_executor& runtime,
                                                       StartLimits limits = {});

}  // namespace keltopc_host::logic::tray_start
