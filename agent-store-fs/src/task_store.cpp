/*
 * Keeps each task as a JSON file named after its id. Changes to an existing task go through
 * update(), which checks the id, takes the store's lock, reads the record, applies a small lambda
 * and writes the whole record back. Creation has its own path, because it must fail rather than
 * replace when the record is already there. Listing scans the folder, skips what it cannot use and
 * sorts by creation time. The coroutine forms run these synchronous steps on the blocking pool.
 */
#include "agent_store_fs/task_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

#include "support/blocking.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"

namespace agent_store_fs {
namespace {

namespace fs = std::filesystem;
using agent_core::task::is_valid_task_id;
using agent_core::task::TaskRecord;
using agent_core::types::AgentError;
using agent_core::types::TaskEvent;

// Shared by every store in the process, so that ids made within one clock tick differ.
std::atomic<std::uint64_t> id_counter{0};

AgentError unusable_id(std::string_view id) {
  return AgentError::store(fmt::format("'{}' is not a usable task id", id));
}

AgentError already_exists(std::string_view id) {
  return AgentError::store(fmt::format("a task with id '{}' already exists", id));
}

}  // namespace

bool is_record_name(const fs::path& name) {
  // A name that is not well-formed Unicode was never made from a task id.
  const auto text = support::path_to_utf8_exact(name);
  if (!text) {
    return false;
  }
  const std::size_t dot = text->rfind('.');
  // The last dot decides: "t1.json" is a record, while a temporary file such as ".t1.tmp" is not,
  // so one left in the folder never shows up in a listing.
  return dot != std::string::npos && dot > 0 && text->compare(dot, std::string::npos, ".json") == 0;
}

std::expected<std::shared_ptr<FsTaskStore>, AgentError> FsTaskStore::new_(
    const std::filesystem::path& folder, Clock clock) {
  std::error_code error;
  // A folder that already exists is no error, so a store can be opened again over an earlier
  // history.
  fs::create_directories(folder, error);
  if (error) {
    return std::unexpected(AgentError::store(error.message()));
  }
  return std::shared_ptr<FsTaskStore>(new FsTaskStore(folder, std::move(clock)));
}

FsTaskStore::FsTaskStore(std::filesystem::path folder, Clock clock)
    : folder_(std::move(folder)), clock_(std::move(clock)) {}

// A clock at 255 ns with the counter at 10 gives "ff-a". A time before 1970 counts as 0, and the
// counter alone then keeps the ids of this process apart.
std::string FsTaskStore::new_id() const {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
  // Relaxed order is enough: only the uniqueness of each number matters, and no other data is
  // published through the counter.
  const std::uint64_t count = id_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{:x}-{:x}", nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos), count);
}

// The id goes into the path as it stands, so every way in here first checks it with
// is_valid_task_id.
fs::path FsTaskStore::record_path(std::string_view id) const {
  return folder_ / support::path_from_utf8(std::string(id) + ".json");
}

// Takes no lock itself; update() and get_now() call it with lock_ held.
std::expected<TaskRecord, AgentError> FsTaskStore::read_rec(const std::string& id) const {
  const auto bytes = support::read_file(record_path(id));
  if (!bytes) {
    return std::unexpected(AgentError::store(fmt::format("no such task: {}", id)));
  }
  auto record = TaskRecord::parse(support::as_text(*bytes));
  if (!record) {
    return std::unexpected(AgentError::store(std::move(record.error())));
  }
  return std::move(*record);
}

std::expected<void, AgentError> FsTaskStore::write_rec(const std::string& id,
                                                       const TaskRecord& record) const {
  const std::string text = support::to_pretty(record.to_json());
  const auto written =
      support::write_atomically(record_path(id), support::as_bytes(text), "." + id + ".tmp");
  if (!written) {
    return std::unexpected(AgentError::store(written.error().text));
  }
  return {};
}

template <typename Change>
std::expected<void, AgentError> FsTaskStore::update(const std::string& id, Change change) {
  // The id is checked before anything else, as the steps below build a path from it.
  if (!is_valid_task_id(id)) {
    return std::unexpected(unusable_id(id));
  }
  // Held from the read to the end of the write. Without it, two appends could both read the same
  // events and the later write would drop the earlier one's event.
  auto guard = lock_.lock();
  auto record = read_rec(id);
  // A record that is missing or does not parse ends the call here, so update() never creates a
  // task and never overwrites a record it could not read.
  if (!record) {
    return std::unexpected(std::move(record.error()));
  }
  change(*record);
  return write_rec(id, *record);
}

std::expected<void, AgentError> FsTaskStore::create_with_id_now(const std::string& id,
                                                                std::string prompt,
                                                                std::optional<std::string> scope) {
  if (!is_valid_task_id(id)) {
    return std::unexpected(unusable_id(id));
  }
  auto guard = lock_.lock();
  std::error_code error;
  const fs::file_status status = fs::symlink_status(record_path(id), error);
  // This look only gives an early answer for the common case. If the look itself fails, it decides
  // nothing, and the creation below has the last word.
  if (!error && fs::exists(status)) {
    return std::unexpected(already_exists(id));
  }
  // The fields not set here, such as the events and the usage, keep the defaults of TaskRecord.
  TaskRecord record;
  record.id = id;
  record.prompt = std::move(prompt);
  record.created_at_unix = unix_seconds(clock_());
  record.scope = std::move(scope);
  // Another store (another run, another process) may create the same id meanwhile: the record
  // appears by a rename that never replaces, from a temporary file of this attempt alone.
  const auto nonce = support::Uuid::v4();
  if (!nonce) {
    return std::unexpected(AgentError::store(nonce.error()));
  }
  const std::string text = support::to_pretty(record.to_json());
  const auto created = support::create_atomically(
      record_path(id), support::as_bytes(text), fmt::format(".{}.{}.tmp", id, nonce->to_string()));
  if (!created) {
    // Another store created the record after the look above; the caller gets the same error as if
    // the look had found it.
    if (created.error().kind == support::FileError::Kind::Exists) {
      return std::unexpected(already_exists(id));
    }
    return std::unexpected(AgentError::store(created.error().text));
  }
  return {};
}

std::expected<TaskRecord, AgentError> FsTaskStore::get_now(const std::string& id) {
  if (!is_valid_task_id(id)) {
    return std::unexpected(unusable_id(id));
  }
  auto guard = lock_.lock();
  return read_rec(id);
}

std::vector<TaskRecord> FsTaskStore::list_now(std::size_t limit) {
  std::vector<TaskRecord> records;
  // With nothing to return, the folder is not even opened.
  if (limit == 0) {
    return records;
  }
  auto guard = lock_.lock();
  // The increment that reports its failure: a folder that cannot be read further ends the
  // listing with what was read so far instead of throwing.
  std::error_code error;
  for (fs::directory_iterator entry(folder_, error), end; !error && entry != end;
       entry.increment(error)) {
    const fs::path& path = entry->path();
    if (!is_record_name(path.filename())) {
      continue;
    }
    // A record that cannot be read or parsed is passed over, so one bad file does not hide the
    // rest of the history.
    const auto bytes = support::read_file(path);
    if (!bytes) {
      continue;
    }
    auto record = TaskRecord::parse(support::as_text(*bytes));
    if (record) {
      records.push_back(std::move(*record));
    }
  }
  // The folder yields its files in no set order, so every record is read and sorted, newest first,
  // before the cut; stopping after the first `limit` files could miss the newest tasks.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.created_at_unix > b.created_at_unix;
  });
  if (records.size() > limit) {
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(limit), records.end());
  }
  return records;
}

FsTaskStore::Result<std::string> FsTaskStore::create(std::string prompt,
                                                     std::optional<std::string> scope) {
  auto work = [self = shared_from_this(), prompt = std::move(prompt),
               scope = std::move(scope)]() mutable -> std::expected<std::string, AgentError> {
    // The id is made inside the work and handed back only after the record exists, so the caller
    // never holds the id of a task that was not stored.
    std::string id = self->new_id();
    auto created = self->create_with_id_now(id, std::move(prompt), std::move(scope));
    if (!created) {
      return std::unexpected(std::move(created.error()));
    }
    return id;
  };
  co_return co_await support::run_blocking(std::move(work));
}

FsTaskStore::Result<void> FsTaskStore::create_with_id(std::string id, std::string prompt,
                                                      std::optional<std::string> scope) {
  auto work = [self = shared_from_this(), id = std::move(id), prompt = std::move(prompt),
               scope = std::move(scope)]() mutable {
    return self->create_with_id_now(id, std::move(prompt), std::move(scope));
  };
  co_return co_await support::run_blocking(std::move(work));
}

FsTaskStore::Result<void> FsTaskStore::append(std::string id, const TaskEvent& event) {
  // The event is copied into the work, which runs on another thread. The caller's reference only
  // has to last until the coroutine has started and made that copy.
  auto work = [self = shared_from_this(), id = std::move(id), event]() {
    return self->update(id, [&](TaskRecord& record) { record.events.push_back(event); });
  };
  co_return co_await support::run_blocking(std::move(work));
}

FsTaskStore::Result<void> FsTaskStore::set_status(std::string id, TaskStatus status) {
  auto work = [self = shared_from_this(), id = std::move(id), status]() {
    return self->update(id, [&](TaskRecord& record) { record.status = status; });
  };
  co_return co_await support::run_blocking(std::move(work));
}

FsTaskStore::Result<void> FsTaskStore::set_usage(std::string id,
                                                 const agent_core::llm::Usage& usage,
                                                 std::string model) {
  auto work = [self = shared_from_this(), id = std::move(id), usage,
               model = std::move(model)]() mutable {
    // Usage and model change in one update, so no reader sees the new usage beside the old model.
    return self->update(id, [&](TaskRecord& record) {
      record.usage = usage;
      record.model = std::move(model);
    });
  };
  co_return co_await support::run_blocking(std::move(work));
}

FsTaskStore::Result<TaskRecord> FsTaskStore::get(std::string id) {
  auto work = [self = shared_from_this(), id = std::move(id)]() { return self->get_now(id); };
  co_return co_await support::run_blocking(std::move(work));
}

FsTaskStore::Result<std::vector<TaskRecord>> FsTaskStore::list(std::size_t limit) {
  // The return type is spelled out because list_now() gives a plain vector, while the result must
  // be an expected; this work itself never yields an error.
  auto work = [self = shared_from_this(),
               limit]() -> std::expected<std::vector<TaskRecord>, AgentError> {
    return self->list_now(limit);
  };
  co_return co_await support::run_blocking(std::move(work));
}

}  // namespace agent_store_fs
