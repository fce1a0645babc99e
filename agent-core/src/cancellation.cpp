/*
 * Wakes everything parked on a cancellation: cancelling completes the waiters, while shutting down
 * or withdrawing a single wait cancels them. Waiters are taken out under the mutex and resumed
 * only after unlocking, so one that calls back in does not deadlock.
 */
#include "agent_core/cancellation.hpp"

namespace agent_core::agent::detail {

void CancellationState::cancel() {
  std::unique_lock lock(mutex_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  auto waiters = waiters_.take_all();
  lock.unlock();
  for (auto& waiter : waiters) {
    waiter.parked.complete({});
  }
}

void CancellationState::shut_down() {
  std::unique_lock lock(mutex_);
  shut_down_ = true;
  auto waiters = waiters_.take_all();
  lock.unlock();
  for (auto& waiter : waiters) {
    waiter.parked.cancel();
  }
}

void CancellationState::cancel_wait(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  auto entry = waiters_.take(id);
  lock.unlock();
  if (entry) {
    entry->parked.cancel();
  }
}

}  // namespace agent_core::agent::detail
