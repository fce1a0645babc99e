// Watches one folder, not its subfolders, for entries that appear, change, move or go, on a
// thread of its own. The handler runs on that thread, one call at a time, in the order the
// system reported the changes; every change made after start returns is told, singly or within
// a rescan. Destroying the watcher stops the thread and waits for it, so the handler is never
// called afterwards.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace support {

struct FolderEvent {
  enum class Kind {
    created,
    changed,  // content or size written
    removed,
    renamed_from,  // the entry's old name; renamed_to follows when it stays in the folder
    renamed_to,
    rescan,  // the system lost track of single changes: anything in the folder may have changed
  };

  Kind kind;
  // The entry in the watched folder (the folder itself for rescan).
  std::filesystem::path path;
};

struct FolderWatchError {
  // What failed and the system's reason, without the folder's path, which the caller knows.
  std::string text;
};

class FolderWatcher {
 public:
  // Called with every event, or with the error that ended the watch; no call follows an error.
  // It must not throw, and it holds up the events behind it for as long as it runs.
  using Handler = std::function<void(std::expected<FolderEvent, FolderWatchError>)>;

  // Starts watching `folder`. Fails when the folder cannot be watched or the thread cannot be
  // started; then the handler is never called.
  [[nodiscard]] static std::expected<FolderWatcher, FolderWatchError> start(
      const std::filesystem::path& folder, Handler handler);

  FolderWatcher(FolderWatcher&&) noexcept;
  FolderWatcher& operator=(FolderWatcher&&) noexcept;
  // Must not be reached from the handler, which runs on the thread this waits for.
  ~FolderWatcher();

  class Impl;

 private:
  explicit FolderWatcher(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace support
