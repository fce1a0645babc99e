// The errors that a fake operation's next calls fail with, in order; an empty script succeeds.
// Shared by the fakes of the host's platform and of the agent, each with its own error type.
// Not locked: each fake guards its scripts with its own mutex.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace testing {

template <typename Error>
class BasicFailureScript {
 public:
  // The next `times` calls fail with `error`, after any failures already scripted.
  void fail_next(const Error& error, std::size_t times = 1) {
    next_.insert(next_.end(), times, error);
  }
  // Every call from now on fails with `error`, until clear().
  void fail_always(const Error& error) { always_ = error; }
  void clear() {
    next_.clear();
    always_.reset();
  }
  // The failure for the call being made now, if any; consumes one scripted failure.
  [[nodiscard]] std::optional<Error> take() {
    if (!next_.empty()) {
      Error error = std::move(next_.front());
      next_.pop_front();
      return error;
    }
    return always_;
  }

 private:
  std::deque<Error> next_;
  std::optional<Error> always_;
};

}  // namespace testing
