/*
 * Keeps the facts as one JSON list on disk; between calls a store holds only the path, the clock
 * and a mutex. A change goes through update(): take the mutex, take the file lock, load, let the
 * caller's lambda edit the list, then order, cut and replace the file. A recall loads the list
 * under the mutex alone and sorts it by time. The coroutine forms move their arguments to the
 * blocking pool and call the matching synchronous form there.
 */
#include "agent_store_fs/memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "agent_core/files.hpp"
#include "agent_core/json_read.hpp"
#include "support/blocking.hpp"
#include "support/file_lock.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace agent_store_fs::memory {
namespace {

namespace fs = std::filesystem;

// How long a writer waits for another writer of the same file (one read-modify-write each).
constexpr std::chrono::milliseconds kLockWait(10'000);

// "memory.json" is written as "memory.json.tmp": the extension replaced by "json.tmp".
std::string temp_name(const fs::path& path) {
  // A name without an extension works too: "facts" gives "facts.json.tmp".
  return support::path_to_utf8(path.stem()) + ".json.tmp";
}

std::string display(const fs::path& path) {
  return support::path_to_utf8(path);
}

// What update() reported, as remember() and forget() report it.
std::expected<void, AgentError> saved(const std::expected<bool, AgentError>& written) {
  if (!written) {
    return std::unexpected(written.error());
  }
  return {};
}

// The same for a change that spares the owner's facts: not written means one was found.
std::expected<FsMemory::TaskChange, AgentError> task_change(
    const std::expected<bool, AgentError>& written) {
  if (!written) {
    return std::unexpected(written.error());
  }
  return *written ? FsMemory::TaskChange::Done : FsMemory::TaskChange::OwnerFact;
}

bool owner_fact_under(const std::vector<MemoryEntry>& entries, const std::string& key) {
  return std::any_of(entries.begin(), entries.end(), [&](const MemoryEntry& entry) {
    return entry.key == key && entry.provenance.is_owner();
  });
}

}  // namespace

// One bad entry fails the whole list. Skipping it instead would make the next write drop that
// entry from the file for good, while a failure gets the file kept aside.
std::expected<std::vector<MemoryEntry>, std::string> parse_entries(std::string_view text) {
  return agent_core::json_read::read_text(
      text, [](const nlohmann::json& value, const support::LocatedJson* document)
                -> std::expected<std::vector<MemoryEntry>, std::string> {
        if (!value.is_array()) {
          return std::unexpected(agent_core::json_read::placed(
              document, {agent_core::json_read::invalid_type(value, "a sequence"), &value}));
        }
        std::vector<MemoryEntry> entries;
        entries.reserve(value.size());
        for (const nlohmann::json& item : value) {
          // Without a located document there are no positions to give, so the entry is read by the
          // plain form.
          auto entry = document != nullptr ? MemoryEntry::from_json(item, *document)
                                           : MemoryEntry::from_json(item);
          if (!entry) {
            return std::unexpected(std::move(entry.error()));
          }
          entries.push_back(std::move(*entry));
        }
        return entries;
      });
}

std::string render_entries(std::vector<MemoryEntry> entries) {
  // Owner facts come first whatever their age, then newer before older; entries equal in both keep
  // their order because the sort is stable.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.provenance.is_owner() != b.provenance.is_owner()) {
      return a.provenance.is_owner();
    }
    return a.updated_at_unix > b.updated_at_unix;
  });
  // The cut must follow the sort, as it drops the tail. With 3 owner facts and 198 others, the one
  // dropped is the oldest of the others; an owner fact is lost only when there are more than 200
  // of them.
  if (entries.size() > kMaxEntries) {
    entries.resize(kMaxEntries);
  }
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const MemoryEntry& entry : entries) {
    array.push_back(entry.to_json());
  }
  return support::to_pretty(array);
}

std::expected<std::shared_ptr<FsMemory>, AgentError> FsMemory::new_(
    const std::filesystem::path& path, Clock clock) {
  // A bare file name has no parent part, so there is no folder to create.
  if (path.has_parent_path()) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) {
      return std::unexpected(AgentError::store(error.message()));
    }
  }
  // The constructor is private, so std::make_shared cannot reach it. The shared_ptr has to own the
  // object from the start, because the coroutine forms call shared_from_this().
  return std::shared_ptr<FsMemory>(new FsMemory(path, std::move(clock)));
}

FsMemory::FsMemory(std::filesystem::path path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

// A missing, unreadable or unparsable file recalls as an empty list and stays where it is; moving
// a bad file aside is left to the next write.
std::vector<MemoryEntry> FsMemory::recall_now(std::size_t limit) {
  std::vector<MemoryEntry> entries;
  {
    // Only this store's mutex is taken. The block ends before the sort, so other calls are not
    // held up by it.
    auto guard = lock_.lock();
    const auto bytes = support::read_file(path_);
    if (bytes) {
      auto parsed = parse_entries(support::as_text(*bytes));
      if (parsed) {
        entries = std::move(*parsed);
      }
    }
  }
  // Unlike the file's order, time alone decides here, so an old owner fact can fall outside the
  // limit. Facts of the same second keep the file's order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.updated_at_unix > b.updated_at_unix;
  });
  if (entries.size() > limit) {
    entries.resize(limit);
  }
  return entries;
}

// Called by update() with both locks held, since it may rename the file and its result is the base
// of the save that follows.
std::expected<std::vector<MemoryEntry>, AgentError> FsMemory::load_for_write() {
  const auto bytes = support::read_file(path_);
  if (!bytes) {
    if (bytes.error().kind == support::FileError::Kind::NotFound) {
      return std::vector<MemoryEntry>();
    }
    // A failure other than a missing file must stop the write: starting from an empty list would
    // replace facts that may still be intact.
    return std::unexpected(
        AgentError::store(fmt::format("{}: {}", display(path_), bytes.error().text)));
  }
  auto parsed = parse_entries(support::as_text(*bytes));
  if (parsed) {
    return std::move(*parsed);
  }
  // The bad file has to be out of the way before an empty list is returned, because the save that
  // follows would overwrite it. If the rename fails, the write fails too and the file stays.
  const auto aside = agent_core::files::keep_aside(path_, parsed.error(), unix_seconds(clock_()));
  if (!aside) {
    return std::unexpected(AgentError::store(
        fmt::format("{} is unreadable ({}) and could not be kept aside: {}", display(path_),
                    parsed.error(), aside.error())));
  }
  return std::vector<MemoryEntry>();
}

std::expected<void, AgentError> FsMemory::save(std::vector<MemoryEntry> entries) const {
  const std::string text = render_entries(std::move(entries));
  const auto written =
      support::write_atomically(path_, support::as_bytes(text), temp_name(path_));
  if (!written) {
    return std::unexpected(AgentError::store(written.error().text));
  }
  return {};
}

template <typename Change>
std::expected<bool, AgentError> FsMemory::update(Change change) {
  // The mutex comes first, so threads of this store queue here and only one at a time waits for
  // the file lock. Both are held until the function returns, which keeps load, change and save one
  // step for other writers.
  auto guard = lock_.lock();
  const auto file_lock = support::FileLock::acquire(path_, kLockWait);
  if (!file_lock) {
    return std::unexpected(AgentError::store(
        fmt::format("{}: {}", display(support::FileLock::lock_file(path_)),
                    file_lock.error().text)));
  }
  auto entries = load_for_write();
  if (!entries) {
    return std::unexpected(std::move(entries.error()));
  }
  // The change may refuse by returning false; nothing is saved then, and the caller learns it from
  // the false result.
  if (!change(*entries)) {
    return false;
  }
  if (auto saved = save(std::move(*entries)); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return true;
}

std::expected<void, AgentError> FsMemory::remember_now(std::string key, std::string value,
                                                       Provenance provenance,
                                                       std::optional<std::string> scope) {
  // update() runs the lambda at most once, which is why the arguments can be moved out of it.
  const auto written = update([&](std::vector<MemoryEntry>& entries) {
    store_entry(entries, std::move(key), std::move(value), std::move(provenance), std::move(scope));
    return true;
  });
  return saved(written);
}

std::expected<void, AgentError> FsMemory::forget_now(const std::string& key) {
  // The list is saved even when no entry has the key, so forgetting an absent key still puts the
  // file in order, cuts it to 200 or creates it as "[]".
  const auto written = update([&](std::vector<MemoryEntry>& entries) {
    std::erase_if(entries, [&](const MemoryEntry& entry) { return entry.key == key; });
    return true;
  });
  return saved(written);
}

std::expected<FsMemory::TaskChange, AgentError> FsMemory::remember_unless_owner_now(
    std::string key, std::string value, Provenance provenance, std::optional<std::string> scope) {
  // The owner check and the change share one update(), so no other writer can store an owner's
  // fact between the two.
  const auto written = update([&](std::vector<MemoryEntry>& entries) {
    if (owner_fact_under(entries, key)) {
      return false;
    }
    store_entry(entries, std::move(key), std::move(value), std::move(provenance), std::move(scope));
    return true;
  });
  return task_change(written);
}

std::expected<FsMemory::TaskChange, AgentError> FsMemory::forget_unless_owner_now(
    const std::string& key) {
  const auto written = update([&](std::vector<MemoryEntry>& entries) {
    if (owner_fact_under(entries, key)) {
      return false;
    }
    std::erase_if(entries, [&](const MemoryEntry& entry) { return entry.key == key; });
    return true;
  });
  return task_change(written);
}

void FsMemory::store_entry(std::vector<MemoryEntry>& entries, std::string key, std::string value,
                           Provenance provenance, std::optional<std::string> scope) const {
  // The new entry is built before the search because key is moved into it; the search compares
  // with entry.key from then on.
  MemoryEntry entry{std::move(key), std::move(value), unix_seconds(clock_()), std::move(provenance),
                    std::move(scope)};
  const auto same = std::find_if(entries.begin(), entries.end(),
                                 [&](const MemoryEntry& old) { return old.key == entry.key; });
  // The old entry is replaced as a whole: value, time, provenance and scope. Its place matters
  // little, as save() sorts the list anyway.
  if (same != entries.end()) {
    *same = std::move(entry);
  } else {
    entries.push_back(std::move(entry));
  }
}

boost::asio::awaitable<std::vector<MemoryEntry>> FsMemory::recall(std::size_t limit) {
  // The work holds a shared_ptr to the store, so the store outlives the call on the pool even if
  // its other owners let go meanwhile.
  auto work = [self = shared_from_this(), limit]() { return self->recall_now(limit); };
  co_return co_await support::run_blocking(std::move(work));
}

boost::asio::awaitable<std::expected<void, AgentError>> FsMemory::remember(
    std::string key, std::string value, Provenance provenance, std::optional<std::string> scope) {
  // The lambda is mutable so that the captured strings can be moved on into the synchronous form
  // instead of being copied.
  auto work = [self = shared_from_this(), key = std::move(key), value = std::move(value),
               provenance = std::move(provenance), scope = std::move(scope)]() mutable {
    return self->remember_now(std::move(key), std::move(value), std::move(provenance),
                              std::move(scope));
  };
  co_return co_await support::run_blocking(std::move(work));
}

boost::asio::awaitable<std::expected<void, AgentError>> FsMemory::forget(std::string key) {
  auto work = [self = shared_from_this(), key = std::move(key)]() {
    return self->forget_now(key);
  };
  co_return co_await support::run_blocking(std::move(work));
}

boost::asio::awaitable<std::expected<FsMemory::TaskChange, AgentError>>
FsMemory::remember_unless_owner(std::string key, std::string value, Provenance provenance,
                                std::optional<std::string> scope) {
  auto work = [self = shared_from_this(), key = std::move(key), value = std::move(value),
               provenance = std::move(provenance), scope = std::move(scope)]() mutable {
    return self->remember_unless_owner_now(std::move(key), std::move(value), std::move(provenance),
                                           std::move(scope));
  };
  co_return co_await support::run_blocking(std::move(work));
}

boost::asio::awaitable<std::expected<FsMemory::TaskChange, AgentError>>
FsMemory::forget_unless_owner(std::string key) {
  auto work = [self = shared_from_this(), key = std::move(key)]() {
    return self->forget_unless_owner_now(key);
  };
  co_return co_await support::run_blocking(std::move(work));
}

}  // namespace agent_store_fs::memory
