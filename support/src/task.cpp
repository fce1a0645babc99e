#include "support/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <exception>

namespace support::detail {

void report_task_failure(std::string_view name, std::string_view what) {
  std::fprintf(stderr, "support: task \"%.*s\" failed: %.*s\n", static_cast<int>(name.size()),
               name.data(), static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
}

bool is_cancellation_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace support::detail
