// The JSON texts a session answers a device with: the status reply, the display list, the
// paired-device list and the app and window lists. Each is compact; the status and device
// lists are written with their object keys sorted at every depth, the display, app and window
// lists in their records' field order. Texts from the platform that are not UTF-8 are repaired,
// never a reason to fail. Lists are shrunk to the frame budget; the status is not. Pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keltopc_host_core/peers.hpp"
#include "keltopc_host_core/platform.hpp"

namespace keltopc_host_core::replies {

// What the status reply says about a running stream.
struct StreamingFacts {
  std::uint32_t display = 0;  // of the stream's current request
  std::string encoder;
  std::uint8_t fps = 0;  // of the stream's current request
  platform::DisplayGeom geometry;
};

struct StatusFacts {
  platform::AgentStatus agent;
  std::string app_version;
  std::string host_name;
  std::string os;  // the name of the host's operating-system kind
  std::string os_version;
  std::string path;  // "lan" or "relay"
  std::vector<platform::PermissionStatus> permissions;
  bool secure_desktop = false;
  platform::ConsoleSession console;
  std::optional<StreamingFacts> streaming;
};

[[nodiscard]] std::string status_text(const StatusFacts& facts);

// The displays in the order given, each marked streaming when a stream runs on it: the display
// with the stream's id, or the primary one when the stream asked for display 0.
[[nodiscard]] std::string displays_text(std::vector<platform::DisplayInfo> displays,
                                        std::optional<std::uint32_t> streamed);

// The records that are not revoked, in the order given. `connected` is asked only for records
// whose stored id is a valid peer id.
[[nodiscard]] std::string peers_text(const std::vector<peers::PeerRecord>& records,
                                     const platform::PeerId& self,
                                     const std::function<bool(const platform::PeerId&)>& connected);

[[nodiscard]] std::string apps_text(const std::vector<platform::AppInfo>& apps);
[[nodiscard]] std::string windows_text(const std::vector<platform::WindowInfo>& windows);

}  // namespace keltopc_host_core::replies
