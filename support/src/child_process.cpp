#include "support/child_process.hpp"

#include <fmt/format.h>

#include "child_impl.hpp"
#include "support/timeout.hpp"

namespace support::process {

std::string ExitStatus::text() const {
  if (signal) {
    return fmt::format("signal: {}", *signal);
  }
  const std::uint32_t value = code.value_or(0);
  if ((value & 0x80000000u) != 0) {
    return fmt::format("exit code: {:#x}", value);
  }
  return fmt::format("exit code: {}", value);
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (impl_ && !impl_->reaped) {
    kill();
  }
}

boost::asio::writable_pipe& Child::stdin_pipe() { return impl_->input; }
boost::asio::readable_pipe& Child::stdout_pipe() { return impl_->output; }

void Child::close_stdin() {
  boost::system::error_code ignored;
  impl_->input.close(ignored);
}

std::int64_t Child::id() const { return impl_->pid; }

boost::asio::awaitable<ExitStatus> Child::wait() {
  if (!impl_->reaped) {
    co_await impl_->exited();
  }
  co_return impl_->reap();
}

boost::asio::awaitable<ExitStatus> Child::terminate(std::chrono::steady_clock::duration grace) {
  close_stdin();
  if (!impl_->reaped) {
    auto ended = co_await with_timeout(grace, impl_->exited());
    if (!ended) {
      impl_->end_group();
      co_await impl_->exited();
    }
  }
  co_return impl_->reap();
}

ExitStatus Child::kill() {
  if (!impl_->reaped) {
    impl_->end_group();
    impl_->wait_exited();
  }
  return impl_->reap();
}

}  // namespace support::process
