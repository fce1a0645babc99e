#include <cstdlib>
#include <string>

#include "agent_llm_openai/openai.hpp"
#include "support/utf8.hpp"

namespace agent_llm_openai {

// The wide environment: the narrow one is in the ANSI code page and loses what it cannot show.
std::optional<std::string> process_environment(std::string_view name) {
  auto wide_name = support::utf8::to_utf16(name);
  if (!wide_name) {
    return std::nullopt;
  }
  const wchar_t* value =
      _wgetenv(std::wstring(wide_name->begin(), wide_name->end()).c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  const std::wstring_view wide(value);
  auto text = support::utf8::from_utf16(std::u16string(wide.begin(), wide.end()));
  if (!text) {
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace agent_llm_openai
