/*
 * Turns a stored exception into text by rethrowing it; a null pointer, an empty message or another
 * thrown type gives one fixed text.
 */
#include "support/exception_text.hpp"

namespace support {

std::string exception_text(const std::exception_ptr& fault) {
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
