/*
 * Watches one folder through inotify on a thread of its own and passes what happens there to the
 * handler. start() opens the inotify descriptor and an eventfd, adds the watch and only then
 * starts the thread, so setup failures go back to the caller and not to the handler. The thread
 * sleeps in poll() on both descriptors; drain() splits what it reads into events and deliver()
 * turns them into handler calls. An error is the last thing the handler gets. Destroying the
 * watcher writes to the eventfd and waits for the thread.
 */
#include "support/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "support/fatal.hpp"

namespace support {
namespace {

// Entries of the folder itself only: a watch never covers subfolders' content.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

// Room for many events per read; one event with the longest name needs far less.
constexpr std::size_t kReadBuffer = 16 * 1024;

FolderWatchError system_error(std::string_view what, int error) {
  return FolderWatchError{std::string(what) + ": " + std::system_category().message(error)};
}

// Sole owner of a descriptor: with no copies, it is closed once. A negative value means there is
// nothing to close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

class FolderWatcher::Impl {
 public:
  Impl(std::filesystem::path folder, Handler handler, int inotify, int stop)
      : folder_(std::move(folder)), handler_(std::move(handler)), inotify_(inotify), stop_(stop) {}

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    // No thread runs if start() failed before or while starting it; the members then just close
    // their descriptors.
    if (!thread_.joinable()) {
      return;
    }
    // A thread cannot join itself, so this case goes to fatal() before join() is reached.
    if (thread_.get_id() == std::this_thread::get_id()) {
      fatal("a folder watcher was destroyed from its own handler");
    }
    const std::uint64_t one = 1;
    // The counter cannot overflow from one write, so this only fails on a broken descriptor.
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    // The thread uses the descriptors, folder and handler, so it must end before they are
    // destroyed; a handler call in progress is waited for.
    thread_.join();
  }

  void start_thread() {
    thread_ = std::thread([this] { run(); });
  }

 private:
  void run() {
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        handler_(std::unexpected(system_error("waiting for folder changes failed", errno)));
        return;
      }
      // Stop is tested first, so changes that arrived in the same wake-up are left unread.
      if (fds[0].revents != 0) {
        return;
      }
      if (fds[1].revents != 0 && !drain()) {
        return;
      }
    }
  }

  // Hands every queued event to the handler; false once the watch has ended.
  bool drain() {
    alignas(inotify_event) char buffer[kReadBuffer];
    for (;;) {
      const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        // The descriptor is non-blocking: EAGAIN means the queue is empty and run() can go back to
        // poll().
        if (errno == EAGAIN) {
          return true;
        }
        handler_(std::unexpected(system_error("reading folder changes failed", errno)));
        return false;
      }
      for (ssize_t at = 0; at < got;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof event;
        // `len` counts the name with its zero padding: a 16-byte header and a `len` of 16 for
        // "a.txt" move `at` by 32, while the view made from `name` ends at the first zero byte.
        at += static_cast<ssize_t>(sizeof event + event.len);
        if (!deliver(event.mask, event.len == 0 ? std::string_view() : std::string_view(name))) {
          return false;
        }
      }
    }
  }

  bool deliver(std::uint32_t mask, std::string_view name) {
    using Kind = FolderEvent::Kind;
    if ((mask & IN_IGNORED) != 0) {
      // The folder was removed or its file system unmounted: nothing more will come.
      handler_(std::unexpected(FolderWatchError{"the folder is gone"}));
      return false;
    }
    // The kernel's queue was full and events were lost, so no entry can be named: the event
    // carries the folder itself.
    if ((mask & IN_Q_OVERFLOW) != 0) {
      handler_(FolderEvent{Kind::rescan, folder_});
      return true;
    }
    Kind kind;
    if ((mask & IN_CREATE) != 0) {
      kind = Kind::created;
    } else if ((mask & IN_MODIFY) != 0) {
      kind = Kind::changed;
    } else if ((mask & IN_DELETE) != 0) {
      kind = Kind::removed;
    } else if ((mask & IN_MOVED_FROM) != 0) {
      kind = Kind::renamed_from;
    } else if ((mask & IN_MOVED_TO) != 0) {
      kind = Kind::renamed_to;
    } else {
      return true;  // IN_UNMOUNT and the like: IN_IGNORED follows
    }
    handler_(FolderEvent{kind, folder_ / name});
    return true;
  }

  const std::filesystem::path folder_;
  const Handler handler_;
  const Fd inotify_;
  const Fd stop_;
  std::thread thread_;
};

std::expected<FolderWatcher, FolderWatchError> FolderWatcher::start(
    const std::filesystem::path& folder, Handler handler) {
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) {
    return std::unexpected(system_error("cannot create a folder watch", errno));
  }
  const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    // close() may change errno, so the cause is kept first.
    const int error = errno;
    ::close(inotify);
    return std::unexpected(system_error("cannot create a folder watch", error));
  }
  // From here on impl owns both descriptors, and the error returns below close them by destroying
  // it.
  auto impl = std::make_unique<Impl>(folder, std::move(handler), inotify, stop);
  if (::inotify_add_watch(inotify, folder.c_str(), kWatchMask) < 0) {
    return std::unexpected(system_error("cannot watch the folder", errno));
  }
  try {
    impl->start_thread();
  } catch (const std::system_error& e) {
    return std::unexpected(
        FolderWatchError{std::string("cannot start the watcher thread: ") + e.code().message()});
  }
  return FolderWatcher(std::move(impl));
}

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatcher::FolderWatcher(FolderWatcher&&) noexcept = default;
// Assigning over a running watcher destroys its Impl, which stops and joins that thread first.
FolderWatcher& FolderWatcher::operator=(FolderWatcher&&) noexcept = default;
FolderWatcher::~FolderWatcher() = default;

}  // namespace support
