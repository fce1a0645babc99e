#include "keltopc_host/win/start.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "agent_backend_desktop/backend.hpp"
#include "keltopc_host/logic/status.hpp"
#include "keltopc_host/win/actions.hpp"
#include "keltopc_host/win/error.hpp"
#include "keltopc_host/win/launch.hpp"
#include "keltopc_host/win/power.hpp"
#include "keltopc_host/win/screen.hpp"
#include "keltopc_host/win/switcher.hpp"
#include "keltopc_host_core/agent/coordinator.hpp"
#include "support/environment.hpp"
#include "support/task.hpp"

namespace keltopc_host::win::start {

namespace {

namespace tap = logic::tray_app;
using keltopc_host_core::HostError;
using keltopc_host_core::agent::host::LocalAgentHost;
using keltopc_host_core::host::Host;

constexpr std::string_view kTooltip = "Kelto PC";

boost::asio::awaitable<std::expected<Host, HostError>> start_host_core(
    boost::asio::any_io_executor runtime, keltopc_host_core::config::HostConfig config,
    keltopc_host_core::platform::Platform platform) {
  co_return co_await Host::start(std::move(runtime), std::move(config), std::move(platform));
}

void set_dpi_awareness() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) {
    return;
  }
  auto set = reinterpret_cast<SetContext>(
      reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (set != nullptr) {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2; a failure is harmless.
    (void)set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));
  }
}

// Each step fills its part of `parts`.
class WinSteps final : public logic::tray_start::StartSteps {
 public:
  explicit WinSteps(TrayParts& parts) : parts_(parts) {}

  std::expected<void, StartError> single_instance() override {
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, app::kMutexName);
    if (mutex == nullptr) {
      return std::unexpected(
          StartError{false, fmt::format("single-instance mutex failed: {}", last_error_text())});
    }
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    parts_.mutex = support::win::UniqueHandle(mutex);
    if (existed) {
      return std::unexpected(StartError{true, {}});
    }
    return {};
  }

  void dpi_awareness() override { set_dpi_awareness(); }

  std::optional<std::string> app_data() override {
    return support::environment_variable("APPDATA");
  }

  std::expected<void, std::string> message_window() override {
    // A top-level window, so that it hears the end of the session and the taskbar's
    // broadcasts.
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = app::app_wndproc;
    window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window_class.lpszClassName = app::kWindowClass;
    if (::RegisterClassW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return std::unexpected(std::string("failed to register the app window class"));
    }
    parts_.window = ::CreateWindowExW(0, app::kWindowClass, app::kWindowClass, 0, 0, 0, 0, 0,
                                      nullptr, nullptr, nullptr, nullptr);
    if (parts_.window == nullptr) {
      return std::unexpected(
          fmt::format("could not create the app's message window: {}", last_error_text()));
    }
    parts_.cell->store(reinterpret_cast<std::uintptr_t>(parts_.window));
    return {};
  }

  void desktop_services(bool keep_windows_keys) override {
    parts_.injector = std::make_shared<input::WinInput>(keep_windows_keys);
    parts_.input = std::make_shared<logic::startup::TrackingInput>(parts_.injector);
    parts_.secrets = std::make_shared<secrets::WinSecrets>(false);
    parts_.clipboard = std::make_shared<clipboard::WinClipboard>();
    parts_.info = std::make_shared<info::WinInfo>(parts_.clipboard->listener_window().has_value());
  }

  // Each run asks for the desktop backend on its own thread; when it cannot be made the run is
  // given none and makes its own.
  std::shared_ptr<keltopc_host_core::platform::AgentHost> agent_host(
      const std::filesystem::path& data_dir) override {
    keltopc_host_core::agent::coordinator::BackendFactory backend =
        []() -> std::shared_ptr<agent_core::backend::ComputerBackend> {
      auto desktop = agent_backend_desktop::DesktopBackend::new_();
      if (!desktop) {
        return nullptr;
      }
      return std::make_shared<agent_backend_desktop::DesktopBackend>(std::move(*desktop));
    };
    keltopc_host_core::agent::host::LocalAgentHostConfig config;
    config.executor = parts_.runtime->executor();
    config.data_folder = data_dir;
    config.secrets = parts_.secrets;
    config.backend_factory = backend;
    config.run_executor = keltopc_host_core::agent::coordinator::default_executor(backend);
    config.utc_offset = app::windows_utc_offset;
    config.notify = [to_loop = sender(parts_)](std::string title, std::string body) {
      to_loop.send(tap::ui_event::Notify{std::move(title), std::move(body)});
    };
    parts_.agent = LocalAgentHost::new_(std::move(config));
    return parts_.agent;
  }

  void shutdown_record() override {
    parts_.slot = std::make_shared<Slot>();
    parts_.core = std::make_shared<Core>(parts_.runtime->executor(), parts_.slot, parts_.agent,
                                         parts_.input, clipboard::system_port(),
                                         reinterpret_cast<clipboard::Window>(parts_.window));
  }

  std::string host_name() override { return parts_.info->host_name(); }

  void platform() override {
    parts_.platform = keltopc_host_core::platform::Platform{
        .host_info = parts_.info,
        .screen = std::make_shared<screen::WinScreen>(),
        .input = parts_.input,
        .actions = std::make_shared<actions::WinActions>(),
        .apps = std::make_shared<switcher::WinApps>(),
        .clipboard = parts_.clipboard,
        .secrets = parts_.secrets,
        .ui = std::make_shared<tap::UiBridge>(sender(parts_)),
        .power = std::make_shared<power::WinPower>(),
        .agent = parts_.agent,
    };
  }

  bool launch_at_login() override { return launch::check_launch_at_login(); }

  std::expected<void, std::string> menu(bool launch_at_login) override {
    auto menu = tray::TrayMenu::build(launch_at_login);
    if (!menu) {
      return std::unexpected(std::move(menu.error()));
    }
    parts_.menu = std::move(*menu);
    return {};
  }

  std::expected<void, std::string> icons() override {
    auto normal = tray::status_icon(logic::status::kNormalColour);
    if (!normal) {
      return std::unexpected(std::move(normal.error()));
    }
    parts_.normal_icon = *normal;
    auto attention = tray::status_icon(logic::status::kAttentionColour);
    if (!attention) {
      return std::unexpected(std::move(attention.error()));
    }
    parts_.attention_icon = *attention;
    return {};
  }

  std::expected<void, std::string> tray_icon() override {
    // A notification area that is not there yet is no failure: the icon comes back with the
    // taskbar's "TaskbarCreated".
    (void)parts_.menu->add_icon(parts_.window, parts_.normal_icon, parts_.attention_icon, kTooltip);
    return {};
  }

  void windows() override {
    const tap::UiSender to_loop = sender(parts_);
    parts_.windows = app::make_windows(app::WindowCallbacks{
        .copy_link =
            [to_loop](std::string link) { to_loop.send(tap::ui_event::CopyLink{std::move(link)}); },
        .pairing_cancelled = [to_loop] { to_loop.send(tap::ui_event::PairingCancelled{}); },
        .settings_submitted =
            [to_loop](logic::settings::SettingsSubmission submission) {
              to_loop.send(tap::ui_event::SettingsSubmitted{std::move(submission)});
            },
    });
  }

  void agent_background() override {
    // Nobody waits for it: the schedules and the watcher run until the agent host's shutdown.
    (void)support::spawn(parts_.runtime->executor(), "agent background",
                         parts_.agent->start_background());
  }

  void start_host(keltopc_host_core::config::HostConfig config) override {
    // The host core starts in the background and reports through the event queue.
    auto executor = parts_.runtime->executor();
    logic::startup::HostStarter<Host> starter = [executor, config = std::move(config),
                                                 platform = std::exchange(parts_.platform, {})] {
      return start_host_core(executor, config, platform);
    };
    logic::startup::StartReport<Host> report =
        [to_loop = sender(parts_)](std::expected<Host, std::string> outcome) {
          to_loop.send(tap::ui_event::HostStarted{std::move(outcome)});
        };
    parts_.core->set_start_task(support::spawn(
        executor, "host start",
        logic::startup::start_host<Host>(parts_.slot, std::move(starter), std::move(report))));
  }

 private:
  TrayParts& parts_;
};

}  // namespace

tap::UiSender sender(const TrayParts& parts) {
  return tap::UiSender(parts.channel, [cell = parts.cell] { app::post_wake(*cell); });
}

void TrayParts::close_window() {
  cell->store(0);
  channel->close();
  if (window != nullptr) {
    (void)::DestroyWindow(window);
    window = nullptr;
  }
}

void TrayParts::end_runtime() {
  core.reset();
  slot.reset();
  platform = {};
  agent.reset();
  logic::runtime::shut_down(runtime, kRuntimeShutdownLimit);
  if (input) {
    input->release_all_known();
  }
  if (injector) {
    (void)injector->stop(kInjectorStopLimit);
  }
}

TrayParts::~TrayParts() {
  close_window();
  end_runtime();
  windows.reset();
  menu.reset();
  if (normal_icon != nullptr) {
    (void)::DestroyIcon(normal_icon);
  }
  if (attention_icon != nullptr) {
    (void)::DestroyIcon(attention_icon);
  }
}

std::expected<std::unique_ptr<TrayParts>, StartError> start(
    const logic::cli::CliArgs& args, std::unique_ptr<logic::runtime::Runtime> runtime) {
  auto parts = std::make_unique<TrayParts>();
  parts->runtime = std::move(runtime);
  WinSteps steps(*parts);
  auto started = logic::tray_start::start(steps, args, parts->runtime->executor());
  if (!started) {
    return std::unexpected(std::move(started.error()));
  }
  parts->data_dir = std::move(started->data_dir);
  parts->settings = std::move(started->settings);
  parts->launch_at_login = started->launch_at_login;
  return parts;
}

}  // namespace keltopc_host::win::start
