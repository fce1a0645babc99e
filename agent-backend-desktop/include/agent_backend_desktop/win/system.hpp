// The Windows calls under the desktop backend that the host's own desktop code shares: one
// SendInput record, the virtual key of a scan code, and the GDI copy of a rectangle of the
// screen. Windows only. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <string>

#include "agent_backend_desktop/desktop.hpp"
#include "agent_backend_desktop/records.hpp"

namespace agent_backend_desktop::win {

// Sends one record with SendInput; false when the system did not take it.
[[nodiscard]] bool send_record(const records::Record& record);

// The virtual desktop's rectangle as the system reports it now.
[[nodiscard]] records::VirtualScreen virtual_screen();

// The pointer's screen position, or nothing when the system cannot say.
[[nodiscard]] std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position();

// The virtual key of a set-1 scan code (0xE0-prefixed when extended) on the keyboard layout of
// the foreground window, which receives the key.
[[nodiscard]] std::uint16_t virtual_key(std::uint16_t prefixed_scan);

// The pixels of `rect` on the virtual desktop, through a GDI screen copy (layered windows
// included). The failure texts name the GDI call that failed.
[[nodiscard]] std::expected<Picture, std::string> copy_screen(const records::Rect& rect);

// The system's last error as text.
[[nodiscard]] std::string last_error_text();

}  // namespace agent_backend_desktop::win
