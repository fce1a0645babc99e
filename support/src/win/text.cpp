#include "support/win/text.hpp"

#include "support/utf8.hpp"

namespace support::win {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t holds one UTF-16 unit on Windows");

std::wstring wide(std::string_view text) {
  const auto units = utf8::to_utf16(utf8::replace_invalid(text));
  return units ? std::wstring(units->begin(), units->end()) : std::wstring();
}

}  // namespace support::win
