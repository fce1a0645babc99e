// The Windows app switcher: the running apps and their switchable windows as the phone sees
// them, and a window's picture or an app's icon. WinApps holds no state; each operation looks
// at the desktop anew with its Windows calls on the blocking pool (COM initialised once per pool
// thread), never on a runtime thread. Icon requests to a window wait at most 500 ms, and a
// window that does not answer is not drawn. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keltopc_host/logic/windows_filter.hpp"
#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::win::switcher {

using logic::windows_filter::Window;

class WinApps final : public keltopc_host_core::platform::AppSwitcher {
 public:
  boost::asio::awaitable<keltopc_host_core::platform::Result<
      std::vector<keltopc_host_core::platform::AppInfo>>>
  apps() override;
  boost::asio::awaitable<keltopc_host_core::platform::Result<
      std::vector<keltopc_host_core::platform::WindowInfo>>>
  windows(std::string app_id) override;
  boost::asio::awaitable<keltopc_host_core::platform::Result<support::Bytes>> thumbnail(
      sarvin_wire::ThumbnailKind kind, std::string id, std::size_t max_bytes) override;
};

// The desktop as the switcher's logic reads it, over the real system. Stateless.
[[nodiscard]] logic::windows_filter::DesktopPort& system_desktop();

// Initialises COM (apartment-threaded) on the calling thread the first time it is called there.
void ensure_com_initialized();

// The switchable windows of an app in the system's order. Blocks: call off the runtime.
[[nodiscard]] std::vector<Window> windows_for_app(std::string_view app_id);
[[nodiscard]] std::string resolve_app_id(Window window, std::uint32_t pid);
[[nodiscard]] logic::windows_filter::WindowAttrs window_attrs(Window window);
[[nodiscard]] std::string window_title(Window window);
[[nodiscard]] std::uint32_t window_pid(Window window);

}  // namespace keltopc_host::win::switcher
