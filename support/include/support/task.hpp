// Spawned coroutines with a handle. A task runs on a strand; abort() cancels it from any thread;
// join() (or the blocking wait()) hands over its result. An exception escaping the coroutine is
// never lost: it is reported on standard error and handed over as TaskErrc::failed. Dropping
// the handle leaves the task running (detach): a task ends by finishing or by abort(), never by
// going out of scope, so a session map can hold handles without owning the coroutines' lifetime.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/detail/wait_list.hpp"
#include "support/exception_text.hpp"

namespace support {

template <typename T>
class Stoppable;

enum class TaskErrc {
  aborted,    // abort() was called before the task finished
  failed,     // an exception escaped the coroutine; `message` holds its text
  no_result,  // the result was already handed over, or the handle is empty
};

struct TaskError {
  TaskErrc code;
  std::string message;
};

template <typename T>
using TaskResult = std::expected<T, TaskError>;

namespace detail {

void report_task_failure(std::string_view name, std::string_view what);
bool is_cancellation_exception(const std::exception_ptr& error);

// What an abort handle needs of a task, whatever its result type.
class AbortableState {
 public:
  virtual ~AbortableState() = default;
  virtual void abort() = 0;
  virtual bool is_finished() = 0;
};

template <typename T>
class TaskState : public AbortableState, public std::enable_shared_from_this<TaskState<T>> {
 public:
  TaskState(std::string name, boost::asio::any_io_executor strand)
      : name_(std::move(name)), strand_(std::move(strand)) {}

  boost::asio::cancellation_slot cancellation_slot() { return signal_.slot(); }

  void abort() override {
    std::optional<boost::asio::any_io_executor> strand;
    {
      std::lock_guard lock(mutex_);
      if (finished_ || abort_requested_) {
        return;
      }
      abort_requested_ = true;
      strand = strand_;
    }
    // The signal belongs to the strand: emitting it anywhere else would race with the
    // coroutine arming and clearing its cancellation slots. The caller may be on any thread, so
    // the strand's context stays counted until the post is over.
    post_counted(std::move(*strand), [self = this->shared_from_this()] {
      {
        std::lock_guard lock(self->mutex_);
        if (self->finished_) {
          return;
        }
      }
      self->signal_.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool is_finished() override {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  template <typename... V>
  void finish_value(V&&... value) {
    std::unique_lock lock(mutex_);
    if (finished_) {
      return;
    }
    if (abort_requested_) {
      result_.emplace(std::unexpect, TaskError{TaskErrc::aborted, {}});
    } else {
      result_.emplace(std::in_place, std::forward<V>(value)...);
    }
    finish_locked(std::move(lock));
  }

  void finish_exception(const std::exception_ptr& error) {
    std::unique_lock lock(mutex_);
    if (finished_) {
      return;
    }
    const bool aborted = abort_requested_;
    lock.unlock();
    std::string message = exception_text(error);
    // The cancellation that abort() asked for is the expected way out, not a failure.
    if (!(aborted && is_cancellation_exception(error))) {
      report_task_failure(name_, message);
    }
    lock.lock();
    if (finished_) {
      return;
    }
    if (aborted) {
      result_.emplace(std::unexpect, TaskError{TaskErrc::aborted, {}});
    } else {
      result_.emplace(std::unexpect, TaskError{TaskErrc::failed, std::move(message)});
    }
    finish_locked(std::move(lock));
  }

  // The coroutine was destroyed without running to its end (its io_context went away).
  void finish_abandoned() {
    std::unique_lock lock(mutex_);
    if (finished_) {
      return;
    }
    result_.emplace(std::unexpect, TaskError{TaskErrc::aborted, {}});
    finish_locked(std::move(lock));
  }

  template <typename Handler>
  void start_join(Handler handler) {
    std::unique_lock lock(mutex_);
    if (finished_) {
      auto result = take_locked();
      lock.unlock();
      Parked<TaskResult<T>>(std::move(handler)).complete({}, std::move(result));
      return;
    }
    joiners_.park(std::move(handler), 0, [weak = this->weak_from_this()](auto id) {
      if (auto self = weak.lock()) {
        self->cancel_join(id);
      }
    });
  }

  // Completes `handler` (void(error_code)) once the task has finished, leaving the result in
  // place. When the handler's cancellation slot fires, with `stop_on_cancel` the task is aborted
  // and the wait goes on until it has finished; without, the wait ends at once with
  // operation_aborted and the task goes on.
  template <typename Handler>
  void start_watch(Handler handler, bool stop_on_cancel) {
    std::unique_lock lock(mutex_);
    if (finished_) {
      lock.unlock();
      Parked<>(std::move(handler)).complete({});
      return;
    }
    if (stop_on_cancel) {
      watchers_.park(std::move(handler), 0, [weak = this->weak_from_this()](auto) {
        if (auto self = weak.lock()) {
          self->abort();
        }
      });
      return;
    }
    watchers_.park(std::move(handler), 0, [weak = this->weak_from_this()](auto id) {
      if (auto self = weak.lock()) {
        self->cancel_watch(id);
      }
    });
  }

  TaskResult<T> wait() {
    std::unique_lock lock(mutex_);
    finished_changed_.wait(lock, [this] { return finished_; });
    return take_locked();
  }

 private:
  static TaskResult<T> no_result() {
    return TaskResult<T>(std::unexpect, TaskError{TaskErrc::no_result, {}});
  }

  TaskResult<T> take_locked() {
    if (!result_) {
      return no_result();
    }
    TaskResult<T> result = std::move(*result_);
    result_.reset();
    return result;
  }

  void finish_locked(std::unique_lock<std::mutex> lock) {
    finished_ = true;
    // A finished task needs no strand, and a handle may outlive the io_context, which its
    // strand must not.
    auto strand = std::exchange(strand_, std::nullopt);
    auto joiners = joiners_.take_all();
    auto watchers = watchers_.take_all();
    std::optional<TaskResult<T>> first;
    if (!joiners.empty()) {
      first.emplace(take_locked());
    }
    lock.unlock();
    finished_changed_.notify_all();
    for (auto& j : joiners) {
      j.parked.complete({}, first ? std::move(*std::exchange(first, std::nullopt)) : no_result());
    }
    for (auto& w : watchers) {
      w.parked.complete({});
    }
  }

  void cancel_watch(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto entry = watchers_.take(id);
    lock.unlock();
    if (entry) {
      entry->parked.cancel();
    }
  }

  void cancel_join(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto entry = joiners_.take(id);
    lock.unlock();
    if (entry) {
      entry->parked.cancel(no_result());
    }
  }

  const std::string name_;
  boost::asio::cancellation_signal signal_;  // used on the strand only

  std::mutex mutex_;
  std::optional<boost::asio::any_io_executor> strand_;  // until finished
  std::condition_variable finished_changed_;
  bool finished_ = false;
  bool abort_requested_ = false;
  std::optional<TaskResult<T>> result_;  // until handed over
  WaitList<int, TaskResult<T>> joiners_;
  WaitList<int> watchers_;
};

// Marks the task finished when the coroutine frame goes away without having finished it, which
// happens when its io_context is destroyed before the coroutine ran to its end.
template <typename T>
class FinishGuard {
 public:
  explicit FinishGuard(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  FinishGuard(FinishGuard&&) noexcept = default;
  FinishGuard& operator=(FinishGuard&&) = delete;
  ~FinishGuard() {
    if (state_) {
      state_->finish_abandoned();
    }
  }
  TaskState<T>& state() { return *state_; }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

template <typename T>
boost::asio::awaitable<void> run_task(FinishGuard<T> guard, boost::asio::awaitable<T> body) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      guard.state().finish_value();
    } else {
      guard.state().finish_value(co_await std::move(body));
    }
  } catch (...) {
    guard.state().finish_exception(std::current_exception());
  }
}

// co_spawn's completion. Only an abort that lands before the body starts gets here with an
// error; run_task catches everything else. It has a cancellation slot but deliberately no
// associated executor: co_spawn then parks a plain forwarder in the task's signal instead of
// one holding a copy of the strand, which a handle outliving its io_context would keep.
template <typename T>
struct SpawnCompletion {
  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return state->cancellation_slot();
  }
  void operator()(const std::exception_ptr& error) const {
    if (error) {
      state->finish_exception(error);
    }
  }
  std::shared_ptr<TaskState<T>> state;
};

template <typename Executor>
struct IsStrand : std::false_type {};
template <typename Executor>
struct IsStrand<boost::asio::strand<Executor>> : std::true_type {};

}  // namespace detail

// A copyable handle that can only stop a task: for registries (a session map, a list of
// background tasks) while the task's owner keeps the Task to join it.
class AbortHandle {
 public:
  AbortHandle() = default;

  // As Task::abort().
  void abort() const {
    if (state_) {
      state_->abort();
    }
  }
  [[nodiscard]] bool is_finished() const { return !state_ || state_->is_finished(); }

 private:
  template <typename T>
  friend class Task;
  explicit AbortHandle(std::shared_ptr<detail::AbortableState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::AbortableState> state_;
};

// Handle to a spawned coroutine. Move-only; destroying or overwriting it detaches the task.
template <typename T>
class Task {
 public:
  Task() = default;

  // Cancels the coroutine at its current or next suspension point. Safe from any thread,
  // idempotent; does nothing once the task has finished.
  void abort() const {
    if (state_) {
      state_->abort();
    }
  }

  // True once the coroutine has ended (an empty handle counts as finished).
  [[nodiscard]] bool is_finished() const { return !state_ || state_->is_finished(); }

  // A copyable handle that aborts this task; it keeps no result alive beyond the task's state.
  [[nodiscard]] AbortHandle abort_handle() const { return AbortHandle(state_); }

  // Waits for the end and hands over the result: the value, aborted, or failed. The result is
  // handed over once; later joins get no_result. A cancelled join leaves the task alone and
  // its result in place.
  [[nodiscard]] boost::asio::awaitable<TaskResult<T>> join() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code, TaskResult<T>)>(
        [state = state_](auto handler) {
          if (state) {
            state->start_join(std::move(handler));
          } else {
            detail::Parked<TaskResult<T>>(std::move(handler))
                .complete({}, TaskResult<T>(std::unexpect, TaskError{TaskErrc::no_result, {}}));
          }
        },
        boost::asio::use_awaitable);
  }

  // join() for code outside coroutines: blocks the calling thread. Never call it on a thread
  // that the task needs in order to finish (for example the only thread running its
  // io_context).
  [[nodiscard]] TaskResult<T> wait() {
    if (!state_) {
      return TaskResult<T>(std::unexpect, TaskError{TaskErrc::no_result, {}});
    }
    return state_->wait();
  }

 private:
  template <typename U, typename Executor>
  friend Task<U> spawn(const Executor& executor, std::string name, boost::asio::awaitable<U> body);
  template <typename U>
  friend class Stoppable;

  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` on `executor` when its type is a boost::asio::strand, otherwise on a new strand
// of it (an any_io_executor that wraps a strand gets one more strand on top, which still runs
// everything through the inner one). `name` appears in the report of an escaped exception.
template <typename T, typename Executor>
Task<T> spawn(const Executor& executor, std::string name, boost::asio::awaitable<T> body) {
  boost::asio::any_io_executor strand;
  if constexpr (detail::IsStrand<Executor>::value) {
    strand = executor;
  } else {
    strand = boost::asio::make_strand(executor);
  }
  auto state = std::make_shared<detail::TaskState<T>>(std::move(name), strand);
  boost::asio::co_spawn(strand, detail::run_task<T>(detail::FinishGuard<T>(state), std::move(body)),
                        detail::SpawnCompletion<T>{state});
  return Task<T>(std::move(state));
}

}  // namespace support
