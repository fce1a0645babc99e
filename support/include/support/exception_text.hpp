// What a caught exception says, for the messages that report a fault: the one way every module
// turns an exception it caught into text. Pure; safe from any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace support {

// Said of an exception that is no std::exception, or whose what() is empty.
inline constexpr std::string_view kNoExceptionMessage = "no message";

// The what() of `fault` when it is a std::exception with something to say, else
// kNoExceptionMessage. A null `fault` says kNoExceptionMessage too.
[[nodiscard]] inline std::string exception_text(const std::exception_ptr& fault) {
  if (!fault) {
    return std::string(kNoExceptionMessage);
  }
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& error) {
    const std::string_view what = error.what();
    return std::string(what.empty() ? kNoExceptionMessage : what);
  } catch (...) {
    return std::string(kNoExceptionMessage);
  }
}

}  // namespace support
