#include "testing/agent/second_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "support/child_process.hpp"

namespace testing {

int run_program(const std::string& program, std::vector<std::string> args) {
  boost::asio::io_context io;
  auto child = support::process::Child::start(
      io.get_executor(), support::process::Command{program, std::move(args), {}, {}});
  if (!child) {
    return -1;
  }
  std::optional<support::process::ExitStatus> status;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { status = co_await (*child)->wait(); },
      boost::asio::detached);
  io.run();
  return status && status->code ? static_cast<int>(*status->code) : -1;
}

}  // namespace testing
