// The model's picture of the screen: a whole-monitor BGRA picture resized to the model size
// with a triangle filter, its fourth byte dropped, encoded as JPEG and then as standard base64.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "agent_backend_desktop/desktop.hpp"

namespace agent_backend_desktop {

// The base64 text of the JPEG of `picture` at `width` x `height`, or why there is none.
[[nodiscard]] std::expected<std::string, std::string> encode_screenshot(const Picture& picture,
                                                                        std::uint32_t width,
                                                                        std::uint32_t height,
                                                                        int quality);

}  // namespace agent_backend_desktop
