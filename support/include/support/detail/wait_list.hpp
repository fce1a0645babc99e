// Internal machinery of the async primitives: a suspended operation that another party may
// finish from any thread, and the FIFO of such operations that a primitive keeps under its own
// mutex. A finished operation is posted to the waiter's executor, never run inline, so the
// finishing party may hold a lock and never runs the waiter's code on its own stack.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace support::detail {

// Ends `work`, a tracked executor, on a thread of its context once `left` says that the thread
// that posted there has returned from post; until then it goes round the context again.
template <typename Work>
void end_once_left(Work work, std::shared_ptr<std::atomic<bool>> left) {
  if (left->load(std::memory_order_acquire)) {
    return;
  }
  auto target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
  boost::asio::post(target, [work = std::move(work), left = std::move(left)]() mutable {
    end_once_left(std::move(work), std::move(left));
  });
}

// Posts `function` to `executor` from a thread that need not be one of its context's. The
// context counts one unit of work from before the post until `function` has run and this thread
// has returned from post, and the count ends on a thread of the context. Post wakes one of the
// context's threads before it returns (on some systems it signals a condition variable after
// releasing the lock that guards the queue); were the context's work to end meanwhile, its owner
// could see the run end and destroy it while this thread is still inside post. Nor may this
// thread end the count itself: a context stopped from outside can finish its run, and be
// destroyed, before the stop has done with it. Every copy of the executor this function holds
// goes before the count (a strand's last copy touches its context when it goes).
template <typename Executor, typename Function>
void post_counted(Executor executor, Function function) {
  auto left = std::make_shared<std::atomic<bool>>(false);
  {
    auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    // Out of the parameter, which the caller drops only after this returns.
    const Executor target(std::move(executor));
    boost::asio::post(target, [function = std::move(function), work = std::move(work),
                               left]() mutable {
      function();
      end_once_left(std::move(work), std::move(left));
    });
  }
  left->store(true, std::memory_order_release);
}

// A waiting operation whose handler has the signature void(error_code, Args...).
template <typename... Args>
class Parked {
 public:
  template <typename Handler>
  explicit Parked(Handler handler) : complete_(bind(std::move(handler))) {}

  // Resumes the waiter on its own executor. Call exactly once.
  void complete(boost::system::error_code ec, Args... args) {
    auto complete = std::move(complete_);
    complete(ec, std::move(args)...);
  }

  // Resumes the waiter with operation_aborted; `placeholders` are never looked at.
  void cancel(Args... placeholders) {
    complete(boost::asio::error::operation_aborted, std::move(placeholders)...);
  }

 private:
  template <typename Handler>
  static auto bind(Handler handler) {
    // Tracked work keeps the waiter's context running while the operation is parked, as a
    // pending socket read would. It travels inside the posted completion and ends on the
    // waiter's side once the waiter has run; the post itself keeps the context counted until the
    // finishing thread is out of it (post_counted), so neither the context nor a strand of it,
    // whose last copy may go with that thread's, can be destroyed under it by an owner who saw
    // the waiter resume. A waiter on a strand is posted to that strand, behind what the strand
    // already holds, so a completion given while the strand runs comes before its next turn.
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    return [handler = std::move(handler), work = std::move(work)](boost::system::error_code ec,
                                                                   Args... args) mutable {
      auto target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
      post_counted(std::move(target), [handler = std::move(handler), work = std::move(work), ec,
                                       ... args = std::move(args)]() mutable {
        static_cast<void>(work);  // held, not used: the work stays tracked until the handler ran
        std::move(handler)(ec, std::move(args)...);
      });
    };
  }

  std::move_only_function<void(boost::system::error_code, Args...)> complete_;
};

template <typename OnCancel>
class CancelHook {
 public:
  explicit CancelHook(OnCancel on_cancel) : on_cancel_(std::move(on_cancel)) {}

  void operator()(boost::asio::cancellation_type_t type) {
    if (type != boost::asio::cancellation_type::none) {
      on_cancel_();
    }
  }

 private:
  OnCancel on_cancel_;
};

// The waiting operations of one primitive, oldest first. Not synchronised: the owner guards it
// with its own mutex.
template <typename Payload, typename... Args>
class WaitList {
 public:
  struct Entry {
    std::uint64_t id;
    Payload payload;
    Parked<Args...> parked;
  };

  // Parks `handler` at the back. When the handler's cancellation slot fires, `cancel_by_id`
  // is called with the entry's id; it must look the entry up again (take()), because the hook
  // can still fire after the entry was completed and before its waiter resumed.
  template <typename Handler, typename CancelById>
  void park(Handler handler, Payload payload, CancelById cancel_by_id) {
    const std::uint64_t id = next_id_++;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      auto hook = [cancel_by_id = std::move(cancel_by_id), id]() mutable { cancel_by_id(id); };
      slot.template emplace<CancelHook<decltype(hook)>>(std::move(hook));
    }
    entries_.push_back(Entry{id, std::move(payload), Parked<Args...>(std::move(handler))});
  }

  [[nodiscard]] bool empty() const { return entries_.empty(); }

  template <typename Pred>
  [[nodiscard]] bool contains(Pred pred) const {
    for (const auto& e : entries_) {
      if (pred(e)) {
        return true;
      }
    }
    return false;
  }

  [[nodiscard]] std::optional<Entry> pop_front() {
    if (entries_.empty()) {
      return std::nullopt;
    }
    std::optional<Entry> entry(std::move(entries_.front()));
    entries_.pop_front();
    return entry;
  }

  [[nodiscard]] std::optional<Entry> take(std::uint64_t id) {
    return take_first([id](const Entry& e) { return e.id == id; });
  }

  template <typename Pred>
  [[nodiscard]] std::optional<Entry> take_first(Pred pred) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (pred(*it)) {
        std::optional<Entry> entry(std::move(*it));
        entries_.erase(it);
        return entry;
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] std::list<Entry> take_all() { return std::exchange(entries_, {}); }

 private:
  std::list<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

}  // namespace support::detail
