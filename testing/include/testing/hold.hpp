// A switch a test uses to keep a fake's calls waiting until it lets them go, and to see how many
// calls are inside the fake. A fake awaits pass() at the start of each call (or calls
// pass_blocking() where it cannot wait as a coroutine, as in a destructor) and keeps the
// returned Call until the call ends. Copies share one switch. Safe from any thread; a held
// coroutine call can be cancelled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

#include "support/notify.hpp"

namespace testing {

struct HoldState;

class Hold {
 public:
  // Counts one call in flight for as long as it lives.
  class Call {
   public:
    Call(Call&& other) noexcept;
    Call& operator=(Call&&) = delete;
    ~Call();

   private:
    friend class Hold;
    explicit Call(std::shared_ptr<HoldState> state);
    std::shared_ptr<HoldState> state_;
  };

  Hold();

  // Calls that pass from now on wait until release().
  void hold();
  // Lets every waiting call through, and every later one until the next hold().
  void release();
  // Calls inside the fake now, waiting or not.
  [[nodiscard]] std::size_t in_flight() const;
  // Calls waiting at the switch now.
  [[nodiscard]] std::size_t waiting() const;

  // Awaited by a fake as a call begins: returns at once unless held.
  [[nodiscard]] boost::asio::awaitable<Call> pass();
  // The same for a call on a plain thread: blocks it while held.
  [[nodiscard]] Call pass_blocking();

 private:
  std::shared_ptr<HoldState> state_;
};

}  // namespace testing
