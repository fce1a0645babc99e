// A multi-threaded io_context for tests, like the host's runtime, with a way to run one
// coroutine to its end under a time limit. A coroutine that overruns the limit fails the test
// instead of hanging it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace testing {

class Runtime {
 public:
  static constexpr std::chrono::seconds kDefaultLimit{30};

  explicit Runtime(int threads = 4) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Lets the threads finish what is queued and joins them.
  void stop() {
    work_.reset();
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }

  // Runs `body` on a new strand and waits for it; an escaping exception is rethrown. A body
  // still running after `limit` ends the test program: nothing sensible can follow.
  template <typename T>
  T run(boost::asio::awaitable<T> body, std::chrono::milliseconds limit = kDefaultLimit) {
    if constexpr (std::is_void_v<T>) {
      auto future = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(body),
                                          boost::asio::use_future);
      await(future, limit);
      future.get();
    } else {
      auto future = boost::asio::co_spawn(boost::asio::make_strand(io_),
                                          as_optional(std::move(body)), boost::asio::use_future);
      await(future, limit);
      return std::move(*future.get());
    }
  }

  // co_spawn hands results over through a default-constructed value; optional<T> is one.
  template <typename T>
  static boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> body) {
    co_return co_await std::move(body);
  }

 private:
  template <typename F>
  static void await(F& future, std::chrono::milliseconds limit) {
    if (future.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "test coroutine still running after %lld ms\n",
                   static_cast<long long>(limit.count()));
      std::abort();
    }
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace testing
