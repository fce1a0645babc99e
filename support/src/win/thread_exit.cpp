// Makes the destructors of thread_local objects run while their storage still exists.
//
// With this toolchain (mingw-w64 10, g++ 12, posix threads) thread_local variables live in
// emulated TLS, whose per-thread block is freed by a pthread key destructor, and the
// destructors of thread_local objects run from the destructor of another key. winpthreads
// calls key destructors in the order the keys were created, and a variable is always reached
// (creating the emulated-TLS key) before its destructor is registered (creating the other), so
// at thread exit the objects were destroyed inside freed memory. Registering one do-nothing
// thread-exit destructor before any thread_local is touched creates the destructor key first.
//
// Every executable asks the linker for kelto_thread_exit_order (see cmake/KeltoOptions.cmake)
// so that this object is linked even though nothing calls into it.

extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso_handle);

namespace {

void nothing(void*) {}

// 101: the earliest priority open to programs, ahead of every ordinary static initialiser.
__attribute__((constructor(101))) void create_thread_exit_key_first() {
  __cxa_thread_atexit(nothing, nullptr, nullptr);
}

}  // namespace

extern "C" void kelto_thread_exit_order() {}
