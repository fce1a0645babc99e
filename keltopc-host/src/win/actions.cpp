#include "keltopc_host/win/actions.hpp"

#include <windows.h>
#include <objbase.h>
#include <powrprof.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <span>
#include <string>
#include <vector>

#include "keltopc_host/logic/actions.hpp"
#include "keltopc_host/win/error.hpp"
#include "keltopc_host/win/switcher.hpp"
#include "support/blocking.hpp"
#include "support/utf8.hpp"
#include "support/win/text.hpp"

namespace keltopc_host::win::actions {

namespace {

namespace la = keltopc_host::logic::actions;
using la::Window;

// Spelled out here: GCC ignores the uuid attributes that would give the headers' own.
constexpr CLSID kApplicationActivationManager = {
    0x45BA127D, 0x10A8, 0x46EA, {0x8A, 0xB7, 0x56, 0xEA, 0x90, 0x78, 0x94, 0x3C}};
constexpr IID kIidApplicationActivationManager = {
    0x2E941141, 0x7F97, 0x4756, {0xBA, 0x1D, 0x9D, 0xEC, 0xDE, 0x89, 0x4A, 0x3D}};

HWND hwnd(Window window) { return reinterpret_cast<HWND>(window); }

class SystemActionPort final : public la::ActionPort {
 public:
  std::intptr_t shell_execute(std::string_view target) override {
    // The whole text is the file: no parameters, and no command interpreter in between.
    const std::wstring file = support::win::wide(target);
    return reinterpret_cast<std::intptr_t>(
        ::ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  }

  std::expected<void, la::ActivationFailure> activate(std::string_view app_user_model_id) override {
    IApplicationActivationManager* manager = nullptr;
    const HRESULT created =
        ::CoCreateInstance(kApplicationActivationManager, nullptr, CLSCTX_LOCAL_SERVER,
                           kIidApplicationActivationManager, reinterpret_cast<void**>(&manager));
    if (FAILED(created) || manager == nullptr) {
      return std::unexpected(la::ActivationFailure{
          la::ActivationFailure::Manager,
          error_text(static_cast<std::uint32_t>(FAILED(created) ? created : E_POINTER))});
    }
    DWORD pid = 0;
    const std::wstring id = support::win::wide(app_user_model_id);
    const HRESULT activated = manager->ActivateApplication(id.c_str(), L"", AO_NONE, &pid);
    manager->Release();
    if (FAILED(activated)) {
      return std::unexpected(la::ActivationFailure{la::ActivationFailure::Activation,
                                                   error_text(static_cast<std::uint32_t>(activated))});
    }
    return {};
  }

  void send_keys(std::span<const la::KeyStroke> keys) override {
    std::vector<INPUT> inputs(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      inputs[i].type = INPUT_KEYBOARD;
      inputs[i].ki.wVk = keys[i].virtual_key;
      inputs[i].ki.dwFlags = keys[i].up ? KEYEVENTF_KEYUP : 0;
    }
    (void)::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  }

  bool suspend() override { return ::SetSuspendState(FALSE, FALSE, FALSE) != 0; }

  std::expected<void, std::string> lock() override {
    if (!::LockWorkStation()) {
      return std::unexpected(last_error_text());
    }
    return {};
  }

  void start_screen_saver() override {
    (void)::SendMessageW(::GetDesktopWindow(), WM_SYSCOMMAND, SC_SCREENSAVE, 0);
  }

  void restore(Window window) override { (void)::ShowWindow(hwnd(window), SW_RESTORE); }
  void minimize(Window window) override { (void)::ShowWindow(hwnd(window), SW_MINIMIZE); }
  std::uint32_t own_process_id() override { return ::GetCurrentProcessId(); }
  void allow_foreground(std::uint32_t pid) override { (void)::AllowSetForegroundWindow(pid); }
  void set_foreground(Window window) override { (void)::SetForegroundWindow(hwnd(window)); }
  bool post_close(Window window) override {
    return ::PostMessageW(hwnd(window), WM_CLOSE, 0, 0) != 0;
  }
};

}  // namespace

boost::asio::awaitable<keltopc_host_core::platform::Result<void>> WinActions::execute(
    sarvin_wire::TileAction action) {
  // Named before it is awaited: GCC 12 can destroy a capturing temporary inside a co_await
  // expression twice.
  auto work = [action = std::move(action)] {
    switcher::ensure_com_initialized();
    SystemActionPort port;
    return la::execute(port, switcher::system_desktop(), action);
  };
  co_return co_await support::run_blocking(std::move(work));
}

}  // namespace keltopc_host::win::actions
