#include "support/sized_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <system_error>
#include <utility>

#include "support/fatal.hpp"

namespace support {
namespace {

void* run_body(void* arg) noexcept {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

std::size_t page_rounded(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (std::max<std::size_t>(bytes, PTHREAD_STACK_MIN) + page - 1) / page * page;
}

}  // namespace

SizedThread::SizedThread(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_attr_init");
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  int error = ::pthread_attr_setstacksize(&attributes, page_rounded(stack_bytes));
  pthread_t thread{};
  if (error == 0) {
    error = ::pthread_create(&thread, &attributes, run_body, owned.get());
  }
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_create");
  }
  owned.release();  // the thread's now
  native_ = static_cast<std::uintptr_t>(thread);
  joinable_ = true;
}

SizedThread::SizedThread(SizedThread&& other) noexcept
    : native_(other.native_), joinable_(std::exchange(other.joinable_, false)) {}

SizedThread::~SizedThread() {
  if (joinable_) {
    join();
  }
}

void SizedThread::join() {
  if (!std::exchange(joinable_, false)) {
    return;
  }
  if (const int error = ::pthread_join(static_cast<pthread_t>(native_), nullptr); error != 0) {
    fatal("pthread_join failed on a thread of our own");
  }
}

void SizedThread::detach() {
  if (std::exchange(joinable_, false)) {
    ::pthread_detach(static_cast<pthread_t>(native_));
  }
}

StackExtent this_thread_stack() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) {
    fatal("pthread_getattr_np failed on the calling thread");
  }
  void* low = nullptr;
  std::size_t size = 0;
  ::pthread_attr_getstack(&attributes, &low, &size);
  ::pthread_attr_destroy(&attributes);
  const auto start = reinterpret_cast<std::uintptr_t>(low);
  return {start, start + size};
}

}  // namespace support
