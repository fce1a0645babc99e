#include "support/folder_watch.hpp"

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "support/fatal.hpp"
#include "support/win/handle.hpp"
#include "support/win/system_text.hpp"

namespace support {
namespace {

// Entries of the folder itself only (the read is not recursive): names, sizes and writes.
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

// The largest result a read may ask for when the folder is on a network share.
constexpr std::size_t kReadBuffer = 64 * 1024;

FolderWatchError system_error(std::string_view what, DWORD error) {
  const auto text = win::system_message(error).value_or("error " + std::to_string(error));
  return FolderWatchError{std::string(what) + ": " + text};
}

}  // namespace

class FolderWatcher::Impl {
 public:
  Impl(std::filesystem::path folder, Handler handler)
      : folder_(std::move(folder)),
        handler_(std::move(handler)),
        folder_handle_(::CreateFileW(folder_.c_str(), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr)),
        open_error_(folder_handle_.valid() ? ERROR_SUCCESS : ::GetLastError()) {}

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        fatal("a folder watcher was destroyed from its own handler");
      }
      ::SetEvent(stop_.get());
      thread_.join();
    }
    // The thread may never have run: the system must be done with the buffer before it goes.
    cancel_read();
  }

  // Opens the watch; changes from here on are kept by the system until they are read.
  std::expected<void, FolderWatchError> open() {
    if (!folder_handle_.valid()) {
      return std::unexpected(system_error("cannot watch the folder", open_error_));
    }
    for (win::UniqueHandle* event : {&read_done_, &stop_}) {
      *event = win::UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event->valid()) {
        return std::unexpected(system_error("cannot create a folder watch", ::GetLastError()));
      }
    }
    if (const DWORD error = start_read(); error != ERROR_SUCCESS) {
      return std::unexpected(system_error("cannot watch the folder", error));
    }
    return {};
  }

  void start_thread() {
    thread_ = std::thread([this] { run(); });
  }

 private:
  DWORD start_read() {
    ::ResetEvent(read_done_.get());
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = read_done_.get();
    if (!::ReadDirectoryChangesW(folder_handle_.get(), buffer_.data(),
                                 static_cast<DWORD>(sizeof buffer_), FALSE, kNotifyFilter, nullptr,
                                 &overlapped_, nullptr)) {
      return ::GetLastError();
    }
    reading_ = true;
    return ERROR_SUCCESS;
  }

  void cancel_read() {
    if (reading_) {
      ::CancelIoEx(folder_handle_.get(), &overlapped_);
      DWORD ignored = 0;
      ::GetOverlappedResult(folder_handle_.get(), &overlapped_, &ignored, TRUE);
      reading_ = false;
    }
  }

  void run() {
    const HANDLE waits[2] = {stop_.get(), read_done_.get()};
    for (;;) {
      const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0) {
        cancel_read();
        return;
      }
      if (woke != WAIT_OBJECT_0 + 1) {
        const DWORD error = ::GetLastError();
        cancel_read();
        handler_(std::unexpected(system_error("waiting for folder changes failed", error)));
        return;
      }
      DWORD got = 0;
      const bool ok = ::GetOverlappedResult(folder_handle_.get(), &overlapped_, &got, FALSE);
      const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
      reading_ = false;
      if (ok && got > 0) {
        deliver(got);
      } else if (ok || error == ERROR_NOTIFY_ENUM_DIR) {
        // Too much changed for the buffer: the system kept no single changes.
        handler_(FolderEvent{FolderEvent::Kind::rescan, folder_});
      } else {
        handler_(std::unexpected(system_error("reading folder changes failed", error)));
        return;
      }
      if (const DWORD failed = start_read(); failed != ERROR_SUCCESS) {
        handler_(std::unexpected(system_error("reading folder changes failed", failed)));
        return;
      }
    }
  }

  void deliver(DWORD got) {
    using Kind = FolderEvent::Kind;
    const char* const bytes = reinterpret_cast<const char*>(buffer_.data());
    for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= got;) {
      FILE_NOTIFY_INFORMATION info;
      std::memcpy(&info, bytes + at, sizeof info);
      const std::size_t name_at = at + offsetof(FILE_NOTIFY_INFORMATION, FileName);
      if (name_at + info.FileNameLength > got) {
        break;
      }
      std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), bytes + name_at, name.size() * sizeof(wchar_t));
      bool known = true;
      Kind kind = Kind::changed;
      switch (info.Action) {
        case FILE_ACTION_ADDED:
          kind = Kind::created;
          break;
        case FILE_ACTION_MODIFIED:
          kind = Kind::changed;
          break;
        case FILE_ACTION_REMOVED:
          kind = Kind::removed;
          break;
        case FILE_ACTION_RENAMED_OLD_NAME:
          kind = Kind::renamed_from;
          break;
        case FILE_ACTION_RENAMED_NEW_NAME:
          kind = Kind::renamed_to;
          break;
        default:
          known = false;
      }
      if (known) {
        handler_(FolderEvent{kind, folder_ / name});
      }
      if (info.NextEntryOffset == 0) {
        break;
      }
      at += info.NextEntryOffset;
    }
  }

  const std::filesystem::path folder_;
  const Handler handler_;
  const win::UniqueHandle folder_handle_;
  const DWORD open_error_;
  win::UniqueHandle read_done_;
  win::UniqueHandle stop_;
  // DWORD-aligned, as the system requires of the result buffer.
  std::array<DWORD, kReadBuffer / sizeof(DWORD)> buffer_{};
  OVERLAPPED overlapped_{};
  bool reading_ = false;
  std::thread thread_;
};

std::expected<FolderWatcher, FolderWatchError> FolderWatcher::start(
    const std::filesystem::path& folder, Handler handler) {
  auto impl = std::make_unique<Impl>(folder, std::move(handler));
  if (auto opened = impl->open(); !opened) {
    return std::unexpected(opened.error());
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
FolderWatcher& FolderWatcher::operator=(FolderWatcher&&) noexcept = default;
FolderWatcher::~FolderWatcher() = default;

}  // namespace support
