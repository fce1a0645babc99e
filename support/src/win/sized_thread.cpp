#include "support/sized_thread.hpp"

#include <process.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "support/fatal.hpp"

namespace support {
namespace {

unsigned __stdcall run_body(void* arg) noexcept {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

}  // namespace

SizedThread::SizedThread(std::size_t stack_bytes, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // Without STACK_SIZE_PARAM_IS_A_RESERVATION the size is only what is committed at the start,
  // and the stack keeps the executable's reserve whenever that is larger.
  const auto reserve = static_cast<unsigned>(
      std::min<std::size_t>(stack_bytes, std::numeric_limits<unsigned>::max()));
  const std::uintptr_t thread = ::_beginthreadex(nullptr, reserve, run_body, owned.get(),
                                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    throw std::system_error(errno, std::generic_category(), "_beginthreadex");
  }
  owned.release();  // the thread's now
  native_ = thread;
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
  const auto handle = reinterpret_cast<HANDLE>(native_);
  if (::WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) {
    fatal("WaitForSingleObject failed on a thread of our own");
  }
  ::CloseHandle(handle);
}

void SizedThread::detach() {
  if (std::exchange(joinable_, false)) {
    ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  }
}

StackExtent this_thread_stack() {
  // The stack's reserve begins at the allocation that holds any of its bytes; the thread's
  // information block says where it ends. Its last pages are guard pages, which no code may use.
  const auto* tib = reinterpret_cast<const NT_TIB*>(::NtCurrentTeb());
  MEMORY_BASIC_INFORMATION region{};
  if (::VirtualQuery(&region, &region, sizeof region) == 0) {
    fatal("VirtualQuery failed on the calling thread's stack");
  }
  return {reinterpret_cast<std::uintptr_t>(region.AllocationBase),
          reinterpret_cast<std::uintptr_t>(tib->StackBase)};
}

}  // namespace support
