/*
 * Brings the tray program up step by step, from the single-instance check to the start of the
 * host. The order matters: settings are loaded before the steps that depend on them, and once the
 * agent host exists, a failure shuts it down before the error is returned. load_settings and
 * host_config prepare the data that start passes along.
 */
#include "keltopc_host/logic/tray_start.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "keltopc_host/logic/startup.hpp"
#include "support/utf8.hpp"

namespace keltopc_host::logic::tray_start {

namespace {

// Holds the pointer by value, so the agent host stays alive until the coroutine is done with it.
boost::asio::awaitable<void> shut_down(
    std::shared_ptr<keltopc_host_core::platform::AgentHost> agent) {
  co_await agent->shutdown();
}

}  // namespace

std::expected<settings::Settings, std::string> load_settings(
    const std::filesystem::path& data_dir) {
  settings::Settings loaded = settings::Settings::load(data_dir);
  // A name of white space alone counts as unset, so host_config falls back to the computer's name.
  if (loaded.device_name && support::utf8::trim_white_space(*loaded.device_name).empty()) {
    loaded.device_name.reset();
  }
  // The active provider takes precedence over the one in the settings, and nothing is written in
  // that case.
  if (auto provider = settings::active_provider(data_dir)) {
    loaded.provider = *provider;
    return loaded;
  }
  std::error_code error;
  // Written only when the file is missing. A file that exists but yields no provider is left as it
  // is, and the loaded value is used.
  if (!std::filesystem::exists(settings::provider_json_path(data_dir), error)) {
    if (auto written = settings::write_provider(data_dir, loaded.provider); !written) {
      return std::unexpected(
          fmt::format("could not write provider.json: {}", written.error().text));
    }
  }
  return loaded;
}

keltopc_host_core::config::HostConfig host_config(const std::filesystem::path& data_dir,
                                                  const settings::Settings& settings,
                                                  std::string_view host_name,
                                                  const cli::CliArgs& args) {
  const std::string device_name =
      settings.device_name ? *settings.device_name : std::string(host_name);
  auto config = keltopc_host_core::config::HostConfig::new_(data_dir, device_name, kOsWindows);
  config.app_version = kAppVersion;
  // The command line's relay and the saved one stay in separate fields; no choice between them is
  // made here.
  config.relay_override = args.relay_override;
  config.saved_relay = settings.relay_override;
  config.clipboard_sharing = settings.clipboard_sharing;
  config.auto_pair = false;
  return config;
}

std::expected<Started, StartError> start(StartSteps& steps, const cli::CliArgs& args,
                                         const boost::asio::any_io_executor& runtime,
                                         StartLimits limits) {
  // First of all, so that a second instance leaves before it reads or writes any settings.
  if (auto held = steps.single_instance(); !held) {
    return std::unexpected(std::move(held.error()));
  }
  steps.dpi_awareness();
  auto data_dir = cli::data_dir(steps.app_data());
  if (!data_dir) {
    return std::unexpected(StartError{false, std::move(data_dir.error())});
  }
  auto loaded = load_settings(*data_dir);
  if (!loaded) {
    return std::unexpected(StartError{false, std::move(loaded.error())});
  }
  if (auto window = steps.message_window(); !window) {
    return std::unexpected(StartError{false, std::move(window.error())});
  }
  steps.desktop_services(!loaded->cmd_maps_to_ctrl);

  // From here on a failure stops the agent host before the caller takes the runtime away
  // from under it.
  const auto agent = steps.agent_host(*data_dir);
  // Each failure after this point must return through here. It waits for the agent's shutdown on
  // the runtime, within the given limit, so the runtime must still be running.
  const auto failed = [&](std::string text) {
    startup::detail::wait_on(runtime, limits.agent_shutdown, shut_down(agent));
    return std::unexpected(StartError{false, std::move(text)});
  };
  steps.shutdown_record();
  auto config = host_config(*data_dir, *loaded, steps.host_name(), args);
  steps.platform();
  const bool launch_at_login = steps.launch_at_login();
  if (auto menu = steps.menu(launch_at_login); !menu) {
    return failed(std::move(menu.error()));
  }
  if (auto icons = steps.icons(); !icons) {
    return failed(std::move(icons.error()));
  }
  if (auto icon = steps.tray_icon(); !icon) {
    return failed(std::move(icon.error()));
  }
  steps.windows();
  // Only now, with the menu and the icon there: nothing after this step can fail.
  steps.agent_background();
  steps.start_host(std::move(config));
  // Moved out only now, since the steps above still read both.
  return Started{std::move(*data_dir), std::move(*loaded), launch_at_login};
}

}  // namespace keltopc_host::logic::tray_start
