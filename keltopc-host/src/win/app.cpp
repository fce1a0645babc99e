#include "keltopc_host/win/app.hpp"

#include <shellapi.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent_backend_desktop/backend.hpp"
#include "keltopc_host/logic/cli.hpp"
#include "keltopc_host/logic/settings.hpp"
#include "keltopc_host/logic/startup.hpp"
#include "keltopc_host/logic/status.hpp"
#include "keltopc_host/logic/tray_actions.hpp"
#include "keltopc_host/logic/tray_app.hpp"
#include "keltopc_host/win/actions.hpp"
#include "keltopc_host/win/clipboard.hpp"
#include "keltopc_host/win/error.hpp"
#include "keltopc_host/win/info.hpp"
#include "keltopc_host/win/input.hpp"
#include "keltopc_host/win/launch.hpp"
#include "keltopc_host/win/native_windows.hpp"
#include "keltopc_host/win/power.hpp"
#include "keltopc_host/win/screen.hpp"
#include "keltopc_host/win/secrets.hpp"
#include "keltopc_host/win/switcher.hpp"
#include "keltopc_host/win/tray.hpp"
#include "keltopc_host_core/agent/coordinator.hpp"
#include "keltopc_host_core/agent/host.hpp"
#include "keltopc_host_core/config.hpp"
#include "keltopc_host_core/host.hpp"
#include "support/environment.hpp"
#include "support/task.hpp"
#include "support/utf8.hpp"

namespace keltopc_host::win::app {

namespace {

namespace cli = logic::cli;
namespace ls = logic::settings;
namespace su = logic::startup;
namespace tap = logic::tray_app;
using keltopc_host_core::HostError;
using keltopc_host_core::agent::host::LocalAgentHost;
using keltopc_host_core::host::Host;
using Core = su::ShutdownCore<Host>;
using Slot = su::HostSlot<Host>;

constexpr std::string_view kAppVersion = "1.0.1";
constexpr std::uint8_t kOsWindows = 2;
constexpr std::string_view kTooltip = "Kelto PC";
constexpr auto kRuntimeShutdownLimit = std::chrono::seconds(2);

std::wstring wide(std::string_view text) {
  auto units = support::utf8::to_utf16(support::utf8::replace_invalid(text));
  return units ? std::wstring(units->begin(), units->end()) : std::wstring();
}

// --- The runtime -----------------------------------------------------------------------------

// One multi-threaded io_context for the host, its tasks and timers.
class Runtime {
 public:
  explicit Runtime(unsigned threads) : work_(io_.get_executor()) {
    try {
      for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
          io_.run();
          std::lock_guard lock(mutex_);
          ++exited_;
          exited_changed_.notify_all();
        });
      }
    } catch (...) {
      (void)shut_down(kRuntimeShutdownLimit);
      throw;
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() {
    for (auto& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }

  [[nodiscard]] boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Stops the runtime; true when every thread ended within `limit` (and was joined). Threads
  // still running are let go, and the runtime must then never be destroyed.
  [[nodiscard]] bool shut_down(std::chrono::milliseconds limit) {
    work_.reset();
    io_.stop();
    std::unique_lock lock(mutex_);
    const bool ended =
        exited_changed_.wait_for(lock, limit, [&] { return exited_ == threads_.size(); });
    lock.unlock();
    for (auto& thread : threads_) {
      if (ended) {
        thread.join();
      } else {
        thread.detach();
      }
    }
    return ended;
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable exited_changed_;
  std::size_t exited_ = 0;
};

// Shuts the runtime down within the limit; one whose threads do not end is left running, never
// destroyed under them.
void shut_down_runtime(std::unique_ptr<Runtime>& runtime) {
  if (runtime && !runtime->shut_down(kRuntimeShutdownLimit)) {
    (void)runtime.release();
  }
  runtime.reset();
}

// --- Start-up --------------------------------------------------------------------------------

struct StartError {
  bool already_running = false;
  std::string text;
};

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~UniqueHandle() {
    if (handle_ != nullptr) {
      (void)::CloseHandle(handle_);
    }
  }

 private:
  HANDLE handle_ = nullptr;
};

class TrayApp;

// The shutdown record, for the window procedure at the end of the session.
thread_local std::shared_ptr<Core> CORE;
// The running application, for the window procedure's icon messages.
thread_local TrayApp* APP = nullptr;
// Sent to every top-level window when the taskbar is (re)created.
UINT taskbar_created_message = 0;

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

class TrayApp {
 public:
  static std::expected<std::unique_ptr<TrayApp>, StartError> start(const cli::CliArgs& args,
                                                                   std::unique_ptr<Runtime> runtime);
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;
  ~TrayApp();

  // Runs until Quit, WM_QUIT or a host that did not start; then shuts everything down.
  // Returns the fatal error text, if any.
  std::optional<std::string> run_loop();

  void on_icon_message(LPARAM lparam) { menu_->on_icon_message(lparam); }
  void on_taskbar_created() { (void)menu_->restore_icon(); }

 private:
  TrayApp() = default;
  std::optional<std::string> finish(std::optional<std::string> loop_error);
  void close_window();
  void release_host_objects();

  std::unique_ptr<Runtime> runtime_;
  UniqueHandle mutex_;
  HWND window_ = nullptr;
  std::shared_ptr<WindowCell> cell_ = std::make_shared<WindowCell>(0);
  std::shared_ptr<tap::UiChannel> channel_ = std::make_shared<tap::UiChannel>();
  std::shared_ptr<su::TrackingInput> input_;
  std::shared_ptr<secrets::WinSecrets> secrets_;
  std::shared_ptr<clipboard::WinClipboard> clipboard_;
  std::shared_ptr<info::WinInfo> info_;
  std::shared_ptr<LocalAgentHost> agent_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<Windows> windows_;
  std::unique_ptr<tray::TrayMenu> menu_;
  HICON normal_icon_ = nullptr;
  HICON attention_icon_ = nullptr;
  std::optional<tap::TrayController> controller_;
  bool finished_ = false;
};

tap::UiSender make_sender(const std::shared_ptr<tap::UiChannel>& channel,
                          const std::shared_ptr<WindowCell>& cell) {
  return tap::UiSender(channel, [cell] { post_wake(*cell); });
}

// The agent host over the agent data folder. Each run asks for the desktop backend on its own
// thread; when it cannot be made the run is given none and makes its own.
std::shared_ptr<LocalAgentHost> make_agent_host(
    boost::asio::any_io_executor runtime, const std::filesystem::path& data_dir,
    std::shared_ptr<keltopc_host_core::platform::SecretStore> secrets, tap::UiSender sender) {
  keltopc_host_core::agent::coordinator::BackendFactory backend =
      []() -> std::shared_ptr<agent_core::backend::ComputerBackend> {
    auto desktop = agent_backend_desktop::DesktopBackend::new_();
    if (!desktop) {
      return nullptr;
    }
    return std::make_shared<agent_backend_desktop::DesktopBackend>(std::move(*desktop));
  };
  keltopc_host_core::agent::host::LocalAgentHostConfig config;
  config.executor = std::move(runtime);
  config.data_folder = data_dir;
  config.secrets = std::move(secrets);
  config.backend_factory = backend;
  config.run_executor = keltopc_host_core::agent::coordinator::default_executor(backend);
  config.utc_offset = windows_utc_offset;
  config.notify = [sender = std::move(sender)](std::string title, std::string body) {
    sender.send(tap::ui_event::Notify{std::move(title), std::move(body)});
  };
  return LocalAgentHost::new_(std::move(config));
}

std::expected<std::unique_ptr<TrayApp>, StartError> TrayApp::start(
    const cli::CliArgs& args, std::unique_ptr<Runtime> runtime) {
  std::unique_ptr<TrayApp> app(new TrayApp());
  app->runtime_ = std::move(runtime);
  const auto failed = [](std::string text) {
    return std::unexpected(StartError{false, std::move(text)});
  };

  // 1. One copy per session.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kMutexName);
  if (mutex == nullptr) {
    return failed(fmt::format("single-instance mutex failed: {}", last_error_text()));
  }
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  app->mutex_ = UniqueHandle(mutex);
  if (existed) {
    return std::unexpected(StartError{true, {}});
  }

  set_dpi_awareness();

  auto data_dir = cli::data_dir(support::environment_variable("APPDATA"));
  if (!data_dir) {
    return failed(data_dir.error());
  }

  ls::Settings settings = ls::Settings::load(*data_dir);
  if (settings.device_name && support::utf8::trim_white_space(*settings.device_name).empty()) {
    settings.device_name.reset();
  }
  if (auto provider = ls::active_provider(*data_dir)) {
    settings.provider = *provider;
  } else {
    std::error_code error;
    if (!std::filesystem::exists(ls::provider_json_path(*data_dir), error)) {
      if (auto written = ls::write_provider(*data_dir, settings.provider); !written) {
        return failed(fmt::format("could not write provider.json: {}", written.error().text));
      }
    }
  }

  // The hidden message window: a top-level window, so that it hears the end of the session
  // and the taskbar's broadcasts.
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = app_wndproc;
  window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.lpszClassName = kWindowClass;
  if (::RegisterClassW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return failed("failed to register the app window class");
  }
  app->window_ = ::CreateWindowExW(0, kWindowClass, kWindowClass, 0, 0, 0, 0, 0, nullptr,
                                   nullptr, nullptr, nullptr);
  if (app->window_ == nullptr) {
    return failed(
        fmt::format("could not create the app's message window: {}", last_error_text()));
  }
  app->cell_->store(reinterpret_cast<std::uintptr_t>(app->window_));
  taskbar_created_message = ::RegisterWindowMessageW(L"TaskbarCreated");

  // The platform objects the host and the tray share.
  app->input_ = std::make_shared<su::TrackingInput>(
      std::make_shared<input::WinInput>(!settings.cmd_maps_to_ctrl));
  app->secrets_ = std::make_shared<secrets::WinSecrets>(false);
  app->clipboard_ = std::make_shared<clipboard::WinClipboard>();
  app->info_ = std::make_shared<info::WinInfo>(app->clipboard_->listener_window().has_value());
  const tap::UiSender sender = make_sender(app->channel_, app->cell_);
  app->agent_ = make_agent_host(app->runtime_->executor(), *data_dir, app->secrets_, sender);
  // Its schedules and folder watcher start in the background; nobody waits for them.
  (void)support::spawn(app->runtime_->executor(), "agent background",
                       app->agent_->start_background());

  const auto window = reinterpret_cast<clipboard::Window>(app->window_);
  app->slot_ = std::make_shared<Slot>();
  app->core_ = std::make_shared<Core>(app->runtime_->executor(), app->slot_, app->agent_,
                                      app->input_, clipboard::system_port(), window);
  CORE = app->core_;

  app->windows_ = make_windows(WindowCallbacks{
      .copy_link = [sender](std::string link) { sender.send(tap::ui_event::CopyLink{std::move(link)}); },
      .pairing_cancelled = [sender] { sender.send(tap::ui_event::PairingCancelled{}); },
      .settings_submitted =
          [sender](ls::SettingsSubmission submission) {
            sender.send(tap::ui_event::SettingsSubmitted{std::move(submission)});
          },
  });

  const std::string device_name =
      settings.device_name ? *settings.device_name : app->info_->host_name();
  keltopc_host_core::platform::Platform platform{
      .host_info = app->info_,
      .screen = std::make_shared<screen::WinScreen>(),
      .input = app->input_,
      .actions = std::make_shared<actions::WinActions>(),
      .apps = std::make_shared<switcher::WinApps>(),
      .clipboard = app->clipboard_,
      .secrets = app->secrets_,
      .ui = std::make_shared<tap::UiBridge>(sender),
      .power = std::make_shared<power::WinPower>(),
      .agent = app->agent_,
  };
  auto config = keltopc_host_core::config::HostConfig::new_(*data_dir, device_name, kOsWindows);
  config.app_version = kAppVersion;
  config.relay_override = args.relay_override;
  config.saved_relay = settings.relay_override;
  config.clipboard_sharing = settings.clipboard_sharing;
  config.auto_pair = false;

  const bool launch_at_login = launch::check_launch_at_login();

  auto menu = tray::TrayMenu::build(launch_at_login);
  if (!menu) {
    return failed(menu.error());
  }
  app->menu_ = std::move(*menu);
  auto normal = tray::status_icon(logic::status::kNormalColour);
  if (!normal) {
    return failed(normal.error());
  }
  app->normal_icon_ = *normal;
  auto attention = tray::status_icon(logic::status::kAttentionColour);
  if (!attention) {
    return failed(attention.error());
  }
  app->attention_icon_ = *attention;
  // A notification area that is not there yet is no failure: the icon comes back with the
  // taskbar's "TaskbarCreated".
  (void)app->menu_->add_icon(app->window_, app->normal_icon_, app->attention_icon_, kTooltip);
  APP = app.get();

  app->controller_.emplace(
      tap::TrayPorts{
          .tray = *app->menu_,
          .windows = *app->windows_,
          .clipboard = clipboard::system_port(),
          .owner = window,
          .host_info = *app->info_,
          .launch_at_login = launch::set_launch_at_login,
          .clock = [] { return std::chrono::steady_clock::now(); },
          .runtime = app->runtime_->executor(),
          .sender = sender,
          .link_marker = app->core_->link_marker(),
      },
      std::move(settings), *data_dir, launch_at_login);

  // Last: the host core starts in the background and reports through the event queue.
  auto executor = app->runtime_->executor();
  su::HostStarter<Host> starter = [executor, config, platform] {
    return start_host_core(executor, config, platform);
  };
  su::StartReport<Host> report = [sender](std::expected<Host, std::string> outcome) {
    sender.send(tap::ui_event::HostStarted{std::move(outcome)});
  };
  app->core_->set_start_task(support::spawn(
      executor, "host start", su::start_host<Host>(app->slot_, std::move(starter), std::move(report))));
  return app;
}

TrayApp::~TrayApp() {
  if (!finished_) {
    // A start that failed part-way: release what it made, the mutex last.
    if (APP == this) {
      APP = nullptr;
    }
    CORE.reset();
    close_window();
    controller_.reset();
    release_host_objects();
    shut_down_runtime(runtime_);
  }
  if (normal_icon_ != nullptr) {
    (void)::DestroyIcon(normal_icon_);
  }
  if (attention_icon_ != nullptr) {
    (void)::DestroyIcon(attention_icon_);
  }
}

// The host and the agent host wait on the runtime (the agent's coordinator keeps a wait parked
// there for as long as it lives); an I/O completion port's context, destroyed, waits for every
// such wait to end. So they go first, while the runtime still runs what their ends post.
void TrayApp::release_host_objects() {
  core_.reset();
  slot_.reset();
  agent_.reset();
}

void TrayApp::close_window() {
  cell_->store(0);
  channel_->close();
  if (window_ != nullptr) {
    (void)::DestroyWindow(window_);
    window_ = nullptr;
  }
}

std::optional<std::string> TrayApp::run_loop() {
  tap::TrayController& tray = *controller_;
  tray.begin();
  std::optional<std::string> loop_error;
  for (;;) {
    while (auto event = channel_->try_receive()) {
      tray.handle(std::move(*event));
    }
    for (const std::string& id : menu_->take_events()) {
      tray.menu_command(id);
    }
    if (tray.quit_requested()) {
      break;
    }
    MSG message{};
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      break;
    }
    if (got == -1) {
      loop_error = fmt::format("the message loop failed: {}", last_error_text());
      break;
    }
    if (windows_->dialog_message(message)) {
      continue;
    }
    (void)::TranslateMessage(&message);
    (void)::DispatchMessageW(&message);
  }
  return finish(std::move(loop_error));
}

std::optional<std::string> TrayApp::finish(std::optional<std::string> loop_error) {
  std::optional<std::string> fatal_text = controller_->take_fatal();
  if (!fatal_text) {
    fatal_text = std::move(loop_error);
  }
  windows_->close_settings();
  windows_->close_pairing();
  menu_->remove_icon();
  APP = nullptr;
  core_->shut_down();
  CORE.reset();
  close_window();
  // The tray's handle on the host goes before the runtime its objects belong to.
  controller_.reset();
  release_host_objects();
  shut_down_runtime(runtime_);
  input_->release_all_known();
  finished_ = true;
  return fatal_text;
}

// --- Entry -----------------------------------------------------------------------------------

std::vector<std::string> command_line_arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide_arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide_arguments == nullptr) {
    return arguments;
  }
  for (int i = 1; i < count; ++i) {
    const std::u16string units(reinterpret_cast<const char16_t*>(wide_arguments[i]));
    // Unpaired surrogates become U+FFFD: such an argument is no option anyway.
    arguments.push_back(support::utf8::from_utf16_lossy(units));
  }
  ::LocalFree(wide_arguments);
  return arguments;
}

int show(const cli::Notice& notice) {
  switch (notice.shown) {
    case cli::Shown::ConsoleOrErrorBox:
      report_cli(notice.text, true);
      break;
    case cli::Shown::ConsoleOnly:
      report_cli(notice.text, false);
      break;
    case cli::Shown::ErrorBox:
      message_box(notice.text, MB_ICONERROR);
      break;
    case cli::Shown::InfoBox:
      message_box(notice.text, MB_ICONINFORMATION);
      break;
  }
  return notice.exit_code;
}

bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

void post_wake(const WindowCell& cell) {
  const std::uintptr_t window = cell.load();
  if (window != 0) {
    (void)::PostMessageW(reinterpret_cast<HWND>(window), kWakeMessage, 0, 0);
  }
}

void message_box(std::string_view text, UINT flags) {
  const std::wstring units = wide(text);
  (void)::MessageBoxW(nullptr, units.c_str(), kCaption, flags | MB_SETFOREGROUND);
}

void report_cli(std::string_view text, bool box_if_no_console) {
  const std::string line = fmt::format("{}\n", text);
  // A standard error handed down by the parent: a console, a pipe or a file.
  HANDLE inherited = ::GetStdHandle(STD_ERROR_HANDLE);
  if (inherited != nullptr && inherited != INVALID_HANDLE_VALUE &&
      ::GetFileType(inherited) != FILE_TYPE_UNKNOWN && write_all(inherited, line)) {
    return;
  }
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) {
      const std::wstring units = wide(line);
      DWORD written = 0;
      const bool done = ::WriteConsoleW(console, units.c_str(), static_cast<DWORD>(units.size()),
                                        &written, nullptr) != 0;
      (void)::CloseHandle(console);
      if (done) {
        return;
      }
    }
  }
  if (box_if_no_console) {
    message_box(text, MB_ICONERROR);
  }
}

namespace {

class SystemTimeZone final : public logic::tray_actions::TimeZonePort {
 public:
  std::optional<std::uint64_t> local_time_of(std::uint64_t utc) override {
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    if (::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) {
      return std::nullopt;
    }
    const FILETIME utc_file{static_cast<DWORD>(utc), static_cast<DWORD>(utc >> 32)};
    SYSTEMTIME utc_time{};
    SYSTEMTIME local_time{};
    FILETIME local_file{};
    // The Ex form applies the rules of that moment's year, not this year's.
    if (!::FileTimeToSystemTime(&utc_file, &utc_time) ||
        !::SystemTimeToTzSpecificLocalTimeEx(&zone, &utc_time, &local_time) ||
        !::SystemTimeToFileTime(&local_time, &local_file)) {
      return std::nullopt;
    }
    return (static_cast<std::uint64_t>(local_file.dwHighDateTime) << 32) | local_file.dwLowDateTime;
  }
  logic::tray_actions::TimeZoneReading current() override {
    TIME_ZONE_INFORMATION zone{};
    const DWORD result = ::GetTimeZoneInformation(&zone);
    return {.result = result,
            .bias = zone.Bias,
            .standard_bias = zone.StandardBias,
            .daylight_bias = zone.DaylightBias};
  }
};

}  // namespace

std::int64_t windows_utc_offset(std::int64_t unix_seconds) {
  SystemTimeZone zone;
  return logic::tray_actions::utc_offset_at(unix_seconds, zone);
}

LRESULT CALLBACK app_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != 0) {
        if (std::shared_ptr<Core> core = CORE) {
          core->shut_down();
        }
        ::ExitProcess(0);
      }
      return 0;
    case kWakeMessage:
      return 0;
    case tray::kIconMessage:
      if (APP != nullptr) {
        APP->on_icon_message(lparam);
      }
      return 0;
    default:
      if (message != 0 && message == taskbar_created_message) {
        if (APP != nullptr) {
          APP->on_taskbar_created();
        }
        return 0;
      }
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

int run() {
  const std::vector<std::string> arguments = command_line_arguments();
  cli::Plan plan = cli::plan(arguments);
  if (const auto* notice = std::get_if<cli::Notice>(&plan)) {
    return show(*notice);
  }
  const cli::CliArgs& args = std::get<cli::CliArgs>(plan);

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(std::max(2U, std::thread::hardware_concurrency()));
  } catch (const std::exception& error) {
    return show(cli::runtime_failed(error.what()));
  }

  auto app = TrayApp::start(args, std::move(runtime));
  if (!app) {
    return show(app.error().already_running ? cli::already_running()
                                            : cli::fatal(app.error().text));
  }
  std::optional<std::string> fatal_text = (*app)->run_loop();
  app->reset();
  if (fatal_text) {
    return show(cli::fatal(*fatal_text));
  }
  return 0;
}

}  // namespace keltopc_host::win::app
