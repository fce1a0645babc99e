// UTF-8 text as the system's wide-character calls take it (Windows builds only, where wchar_t
// is a UTF-16 unit). Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace support::win {

// `text` in UTF-16, every ill-formed UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::wstring wide(std::string_view text);

}  // namespace support::win
