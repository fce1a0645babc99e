// The text of a toast notification: a generic two-line template with the title and the body,
// escaped for XML. Characters that XML 1.0 does not allow (C0 controls other than tab, line
// feed and carriage return, U+FFFE, U+FFFF) and ill-formed UTF-8 become U+FFFD first, so any
// title or body gives a document the system's XML parser accepts. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace keltopc_host::logic::toast {

// The application user model id the toasts are shown under, and its display name.
inline constexpr std::string_view kAppId = "Brackwel.KeltoPC";
inline constexpr std::string_view kAppDisplayName = "Kelto PC";

// `text` with the characters XML cannot carry replaced by U+FFFD.
[[nodiscard]] std::string sanitize(std::string_view text);
// `text` sanitised, then "&", "<", ">", '"' and "'" replaced by their predefined entities.
[[nodiscard]] std::string xml_escape(std::string_view text);
// The whole toast document.
[[nodiscard]] std::string toast_xml(std::string_view title, std::string_view body);
// What the tray's status line says instead when a notification cannot be a toast.
[[nodiscard]] std::string notice_text(std::string_view title, std::string_view body);

}  // namespace keltopc_host::logic::toast
