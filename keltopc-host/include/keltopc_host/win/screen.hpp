// The screen source of the Windows host: the display list, and one H.264 stream per request on
// its own worker thread ("keltopc-screen-stream"). Safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "keltopc_host/logic/stream.hpp"
#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::win::screen {

using keltopc_host_core::HostError;
using keltopc_host_core::platform::DisplayInfo;
using keltopc_host_core::platform::Result;
using keltopc_host_core::platform::ScreenSink;
using keltopc_host_core::platform::StreamRequest;
using keltopc_host_core::platform::VideoStream;

// The display with this id (0: the primary one, or the first when none is) and its monitor.
[[nodiscard]] Result<logic::stream::StreamTarget> resolve_target(std::uint32_t display);

class WinScreen final : public keltopc_host_core::platform::ScreenSource {
 public:
  WinScreen() = default;
  // For tests: where OpenH264 is looked for and the hash it must have.
  WinScreen(std::filesystem::path openh264_folder, std::string openh264_sha256);

  [[nodiscard]] Result<std::vector<DisplayInfo>> displays() override;
  // Each stream appends what it sends to the file named by KELTOPC_DUMP_H264, when set.
  [[nodiscard]] Result<std::unique_ptr<VideoStream>> start(const StreamRequest& request,
                                                           ScreenSink sink) override;

 private:
  std::filesystem::path openh264_folder_;
  std::string openh264_sha256_;
};

}  // namespace keltopc_host::win::screen
