#include "keltopc_host/win/app.hpp"

#include <fmt/format.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "keltopc_host/logic/cli.hpp"
#include "keltopc_host/logic/runtime.hpp"
#include "keltopc_host/logic/tray_actions.hpp"
#include "keltopc_host/logic/tray_app.hpp"
#include "keltopc_host/win/clipboard.hpp"
#include "keltopc_host/win/error.hpp"
#include "keltopc_host/win/launch.hpp"
#include "keltopc_host/win/start.hpp"
#include "keltopc_host/win/tray.hpp"
#include "support/utf8.hpp"
#include "support/win/text.hpp"

namespace keltopc_host::win::app {

namespace {

namespace cli = logic::cli;
namespace tap = logic::tray_app;
using start::Core;

class TrayApp;

// The shutdown record, for the window procedure at the end of the session.
thread_local std::shared_ptr<Core> CORE;
// The running application, for the window procedure's icon messages.
thread_local TrayApp* APP = nullptr;
// Sent to every top-level window when the taskbar is (re)created.
UINT taskbar_created_message = 0;

class TrayApp {
 public:
  static std::expected<std::unique_ptr<TrayApp>, start::StartError> start(
      const cli::CliArgs& args, std::unique_ptr<logic::runtime::Runtime> runtime);
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;
  ~TrayApp();

  // Runs until Quit, WM_QUIT or a host that did not start; then shuts everything down.
  // Returns the fatal error text, if any.
  std::optional<std::string> run_loop();

  void on_icon_message(LPARAM lparam) { parts_->menu->on_icon_message(lparam); }
  void on_taskbar_created() { (void)parts_->menu->restore_icon(); }

 private:
  explicit TrayApp(std::unique_ptr<start::TrayParts> parts);
  std::optional<std::string> finish(std::optional<std::string> loop_error);

  std::unique_ptr<start::TrayParts> parts_;
  std::optional<tap::TrayController> controller_;
  bool finished_ = false;
};

TrayApp::TrayApp(std::unique_ptr<start::TrayParts> parts) : parts_(std::move(parts)) {
  start::TrayParts& p = *parts_;
  CORE = p.core;
  APP = this;
  controller_.emplace(
      tap::TrayPorts{
          .tray = *p.menu,
          .windows = *p.windows,
          .clipboard = clipboard::system_port(),
          .owner = reinterpret_cast<clipboard::Window>(p.window),
          .host_info = *p.info,
          .launch_at_login = launch::set_launch_at_login,
          .clock = [] { return std::chrono::steady_clock::now(); },
          .runtime = p.runtime->executor(),
          .sender = start::sender(p),
          .link_marker = p.core->link_marker(),
      },
      std::move(p.settings), p.data_dir, p.launch_at_login);
}

std::expected<std::unique_ptr<TrayApp>, start::StartError> TrayApp::start(
    const cli::CliArgs& args, std::unique_ptr<logic::runtime::Runtime> runtime) {
  taskbar_created_message = ::RegisterWindowMessageW(L"TaskbarCreated");
  auto parts = start::start(args, std::move(runtime));
  if (!parts) {
    return std::unexpected(std::move(parts.error()));
  }
  return std::unique_ptr<TrayApp>(new TrayApp(std::move(*parts)));
}

TrayApp::~TrayApp() {
  if (!finished_) {
    APP = nullptr;
    CORE.reset();
    parts_->close_window();
    controller_.reset();
  }
}

std::optional<std::string> TrayApp::run_loop() {
  tap::TrayController& tray = *controller_;
  tray.begin();
  std::optional<std::string> loop_error;
  for (;;) {
    while (auto event = parts_->channel->try_receive()) {
      tray.handle(std::move(*event));
    }
    for (const std::string& id : parts_->menu->take_events()) {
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
    if (parts_->windows->dialog_message(message)) {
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
  parts_->windows->close_settings();
  parts_->windows->close_pairing();
  parts_->menu->remove_icon();
  APP = nullptr;
  parts_->core->shut_down();
  CORE.reset();
  parts_->close_window();
  // The tray's handle on the host goes before the runtime its objects belong to.
  controller_.reset();
  parts_->end_runtime();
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
  const std::wstring units = support::win::wide(text);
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
      const std::wstring units = support::win::wide(line);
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
    const FILETIME utc_file{static_cast<DWORD>(utc), static_cast<DWORD>(utc >> 32)};
    SYSTEMTIME utc_time{};
    TIME_ZONE_INFORMATION zone{};
    SYSTEMTIME local_time{};
    FILETIME local_file{};
    // The zone's rules for that moment's year, not this year's. (The Ex form of the conversion,
    // which looks them up itself, is a stub in Wine that ends the process.)
    if (!::FileTimeToSystemTime(&utc_file, &utc_time) ||
        !::GetTimeZoneInformationForYear(utc_time.wYear, nullptr, &zone) ||
        !::SystemTimeToTzSpecificLocalTime(&zone, &utc_time, &local_time) ||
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

  std::unique_ptr<logic::runtime::Runtime> runtime;
  try {
    runtime = std::make_unique<logic::runtime::Runtime>(
        std::max(2U, std::thread::hardware_concurrency()));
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
