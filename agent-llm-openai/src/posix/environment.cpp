/*
 * Looks up an environment variable on POSIX systems, treating a value that is not valid UTF-8 as
 * unset.
 */
#include <cstdlib>

#include "agent_llm_openai/openai.hpp"
#include "support/utf8.hpp"

namespace agent_llm_openai {

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !support::utf8::is_valid(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace agent_llm_openai
