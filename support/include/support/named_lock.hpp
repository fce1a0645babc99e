// Synchronous locks that guard one value and carry a fixed name. A guard released while an
// exception escapes, or poisoned on purpose, leaves the value suspect: whoever locks next stops
// the process with `lock "<name>" poisoned`. These are plain std::mutex / std::shared_mutex:
// never hold a guard across co_await (the coroutine may resume on another thread, and a guard
// released on a thread other than its own also stops the process).
#pragma once

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace support {

// A lock's name: a string literal, fixed at compile time.
class LockName {
 public:
  consteval LockName(const char* text) : text_(text) {}  // NOLINT: implicit from a literal
  [[nodiscard]] constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

namespace detail {

[[noreturn]] void fatal_lock_poisoned(std::string_view name);
[[noreturn]] void fatal_lock_foreign_release(std::string_view name);

// What every guard checks on release: the thread, and whether an exception is escaping.
class GuardWitness {
 public:
  GuardWitness() = default;
  [[nodiscard]] bool exception_escaping() const { return std::uncaught_exceptions() > exceptions_; }
  void check_thread(std::string_view name) const {
    if (std::this_thread::get_id() != thread_) {
      fatal_lock_foreign_release(name);
    }
  }

 private:
  int exceptions_ = std::uncaught_exceptions();
  std::thread::id thread_ = std::this_thread::get_id();
};

}  // namespace detail

template <typename T>
class NamedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), witness_(other.witness_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) {
        return;
      }
      witness_.check_thread(owner_->name());
      if (witness_.exception_escaping()) {
        owner_->poisoned_ = true;
      }
      owner_->mutex_.unlock();
    }

    T* operator->() const { return &owner_->value_; }
    T& operator*() const { return owner_->value_; }

    // Declares the guarded value broken; the next lock() stops the process.
    void poison() { owner_->poisoned_ = true; }

   private:
    friend NamedMutex;
    explicit Guard(NamedMutex& owner) : owner_(&owner) {}

    NamedMutex* owner_;
    detail::GuardWitness witness_;
  };

  template <typename... Args>
  explicit NamedMutex(LockName name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}

  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  [[nodiscard]] Guard lock() {
    mutex_.lock();
    if (poisoned_) {
      detail::fatal_lock_poisoned(name());
    }
    return Guard(*this);
  }

  [[nodiscard]] std::string_view name() const { return name_.text(); }

 private:
  const LockName name_;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

template <typename T>
class NamedRwLock {
 public:
  // Shared, read-only access. Reading cannot break the value, so it never poisons.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), witness_(other.witness_) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (owner_ == nullptr) {
        return;
      }
      witness_.check_thread(owner_->name());
      owner_->mutex_.unlock_shared();
    }

    const T* operator->() const { return &owner_->value_; }
    const T& operator*() const { return owner_->value_; }

   private:
    friend NamedRwLock;
    explicit ReadGuard(NamedRwLock& owner) : owner_(&owner) {}

    NamedRwLock* owner_;
    detail::GuardWitness witness_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), witness_(other.witness_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ == nullptr) {
        return;
      }
      witness_.check_thread(owner_->name());
      if (witness_.exception_escaping()) {
        owner_->poisoned_ = true;
      }
      owner_->mutex_.unlock();
    }

    T* operator->() const { return &owner_->value_; }
    T& operator*() const { return owner_->value_; }

    // Declares the guarded value broken; the next read() or write() stops the process.
    void poison() { owner_->poisoned_ = true; }

   private:
    friend NamedRwLock;
    explicit WriteGuard(NamedRwLock& owner) : owner_(&owner) {}

    NamedRwLock* owner_;
    detail::GuardWitness witness_;
  };

  template <typename... Args>
  explicit NamedRwLock(LockName name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}

  NamedRwLock(const NamedRwLock&) = delete;
  NamedRwLock& operator=(const NamedRwLock&) = delete;

  [[nodiscard]] ReadGuard read() {
    mutex_.lock_shared();
    if (poisoned_) {
      detail::fatal_lock_poisoned(name());
    }
    return ReadGuard(*this);
  }

  [[nodiscard]] WriteGuard write() {
    mutex_.lock();
    if (poisoned_) {
      detail::fatal_lock_poisoned(name());
    }
    return WriteGuard(*this);
  }

  [[nodiscard]] std::string_view name() const { return name_.text(); }

 private:
  const LockName name_;
  std::shared_mutex mutex_;
  bool poisoned_ = false;  // written under the exclusive lock, read under either
  T value_;
};

}  // namespace support
