// Launch at login: one value under the current user's Run key naming this program, quoted,
// which Windows starts at sign-in. Called on the UI thread.
#pragma once

#include <expected>
#include <string>

namespace keltopc_host::win::launch {

inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kRunValue[] = L"KeltoPCHost";

// Writes the value with this program's path in double quotes, or removes it (a value that is
// not there counts as removed). The error is the text to show.
[[nodiscard]] std::expected<void, std::string> set_launch_at_login(bool enabled);

// Whether the value exists (its content is not looked at); an unreadable key counts as no.
// When it exists it is written again, so that it names this copy of the program.
[[nodiscard]] bool check_launch_at_login();

}  // namespace keltopc_host::win::launch
