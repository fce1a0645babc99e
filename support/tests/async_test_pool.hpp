// Test helper for the async primitives: an io_context run by a few threads, and a way to run one
// coroutine on a strand of it and block until it ends. The destructor waits until every
// coroutine has finished, so a test that leaves one waiting hangs instead of passing.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace support_test {

class Pool {
 public:
  explicit Pool(int threads = 4) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~Pool() {
    work_.reset();
    for (auto& t : threads_) {
      t.join();
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs `body` on a new strand and waits for its result; an escaping exception is rethrown.
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(body),
                                 boost::asio::use_future)
        .get();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace support_test
