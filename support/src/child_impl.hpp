// What a platform gives a Child: its pipes and the few operations on the process and its group
// (or job). Child's own members are written once over these.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "support/child_process.hpp"

namespace support::process {

struct Child::Impl {
  Impl(boost::asio::writable_pipe in, boost::asio::readable_pipe out, std::int64_t id)
      : input(std::move(in)), output(std::move(out)), pid(id) {}
  virtual ~Impl() = default;

  // Completes once the process has ended (it is not reaped yet). Cancellable.
  virtual boost::asio::awaitable<void> exited() = 0;
  // Blocks until the process has ended.
  virtual void wait_exited() = 0;
  // Ends the whole group or job at once.
  virtual void end_group() = 0;
  // Ends what is left of the group of a process that has ended, then reaps it; idempotent.
  virtual ExitStatus reap() = 0;

  boost::asio::writable_pipe input;
  boost::asio::readable_pipe output;
  std::int64_t pid;
  std::optional<ExitStatus> reaped;
};

}  // namespace support::process
