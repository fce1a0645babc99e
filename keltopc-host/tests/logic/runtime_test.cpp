#include "keltopc_host/logic/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

namespace {

namespace asio = boost::asio;
using keltopc_host::logic::runtime::Runtime;
using namespace std::chrono_literals;

// A teardown in progress: it waits a little, then hands its last step to the runtime.
asio::awaitable<void> teardown(std::shared_ptr<std::atomic<int>> steps) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor, 20ms);
  co_await pause.async_wait(asio::use_awaitable);
  ++*steps;
  asio::post(executor, [steps] { ++*steps; });
}

TEST(Runtime, ShutdownLetsWorkInProgressFinishBeforeItStops) {
  auto runtime = std::make_unique<Runtime>(2);
  auto steps = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(runtime->executor(), teardown(steps), asio::detached);
  EXPECT_TRUE(runtime->shut_down(10s));
  EXPECT_EQ(steps->load(), 2);
}

TEST(Runtime, WorkThatNeverEndsIsCutOffAtTheLimit) {
  auto runtime = std::make_unique<Runtime>(2);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto never = std::make_shared<asio::steady_timer>(runtime->executor(), std::chrono::hours(1));
  never->async_wait([fired](boost::system::error_code) { fired->store(true); });
  // Cut off after 300 ms; the stopped threads then have as long as they take to return.
  EXPECT_TRUE(runtime->shut_down(300ms + 60s, 60s));
  EXPECT_FALSE(fired->load());
  // A second shutdown finds nothing left to do.
  EXPECT_TRUE(runtime->shut_down(500ms));
  never.reset();
  runtime.reset();
}

}  // namespace
