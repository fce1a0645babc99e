#include "agent_backend_desktop/desktop.hpp"

namespace agent_backend_desktop {

// The desktop backend drives the Windows desktop only.
std::expected<Desktop, std::string> system_desktop() {
  return std::unexpected(std::string("no desktop to control on this system"));
}

}  // namespace agent_backend_desktop
