#include "support/file_lock.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "file_lock_platform.hpp"

namespace support {
namespace {

// One wait for a held lock, shared by the caller and the thread that waits in the kernel.
struct Wait {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;       // the kernel's wait has ended
  bool abandoned = false;  // the caller stopped waiting: the file is the waiting thread's
  std::expected<void, FileError> result;
};

FileError busy(std::chrono::milliseconds max_wait) {
  return FileError{FileError::Kind::Busy, "the lock stayed held by another writer for " +
                                              std::to_string(max_wait.count()) + " ms"};
}

}  // namespace

std::expected<FileLock, FileError> FileLock::acquire(const std::filesystem::path& target,
                                                     std::chrono::milliseconds max_wait) {
  const auto file = detail::open_lock_file(lock_file(target));
  if (!file) {
    return std::unexpected(file.error());
  }
  const auto fail = [&](FileError error) {
    detail::close_lock_file(*file);
    return std::unexpected(std::move(error));
  };
  // The lock is taken at once only when no writer waits in line for it.
  const auto in_line = detail::try_lock(*file, detail::Range::Line);
  if (!in_line) {
    return fail(in_line.error());
  }
  if (*in_line) {
    const auto taken = detail::try_lock(*file, detail::Range::Lock);
    if (!taken) {
      return fail(taken.error());
    }
    if (*taken) {
      detail::unlock(*file, detail::Range::Line);
      return FileLock(*file);
    }
  }
  if (max_wait.count() <= 0) {
    return fail(busy(max_wait));
  }
  return wait(*file, *in_line, max_wait);
}

// A writer waits in the kernel, which wakes it the moment the lock is released, and it waits in
// line: one writer at a time holds the place in line (a second range of the lock file) while it
// waits, so a holder that releases the lock and takes it again at once queues behind it instead
// of taking it back before the waiter runs. Neither flock nor fcntl has a time limit, and Wine
// does not complete a lock waited for on an overlapped handle, so a thread of its own waits
// without a limit while the caller waits on it with one; no signal has to interrupt anything.
// A wait given up on is left to its thread, which releases the lock as soon as it comes.
std::expected<FileLock, FileError> FileLock::wait(std::intptr_t file, bool in_line,
                                                  std::chrono::milliseconds max_wait) {
  const auto shared = std::make_shared<Wait>();
  std::thread waiter([shared, file, in_line] {
    auto result = in_line ? std::expected<void, FileError>()
                          : detail::wait_for_lock(file, detail::Range::Line);
    if (result) {
      result = detail::wait_for_lock(file, detail::Range::Lock);
      detail::unlock(file, detail::Range::Line);
    }
    const std::lock_guard guard(shared->mutex);
    if (shared->abandoned) {
      detail::close_lock_file(file);
      return;
    }
    shared->result = std::move(result);
    shared->done = true;
    shared->done_changed.notify_one();
  });
  std::unique_lock guard(shared->mutex);
  if (!shared->done_changed.wait_for(guard, max_wait, [&] { return shared->done; })) {
    shared->abandoned = true;
    guard.unlock();
    waiter.detach();
    return std::unexpected(busy(max_wait));
  }
  guard.unlock();
  waiter.join();
  if (!shared->result) {
    detail::close_lock_file(file);
    return std::unexpected(shared->result.error());
  }
  return FileLock(file);
}

std::filesystem::path FileLock::lock_file(const std::filesystem::path& target) {
  std::filesystem::path path = target;
  path += u8".lock";
  return path;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (handle_ != kNoHandle) {
    detail::close_lock_file(std::exchange(handle_, kNoHandle));
  }
}

}  // namespace support
