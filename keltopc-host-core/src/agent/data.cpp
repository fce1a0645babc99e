/*
 * Gives out the memory, task history and workspace list kept under one data folder as JSON text,
 * and makes edits to the memory list. Reads are forgiving: a missing or unusable file yields an
 * empty list, not an error. Edits go through edit_memory, which holds a file lock over the read,
 * the change and the atomic write, and returns a reason when it fails. Asking for the history is
 * not a pure read, as it first deletes the oldest task records beyond a fixed count.
 */
#include "keltopc_host_core/agent/data.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "agent_core/files.hpp"
#include "agent_store_fs/task_store.hpp"
#include "support/file_lock.hpp"
#include "support/hand_edited.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::agent::data {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kMemoryFile = "memory.json";
constexpr std::string_view kWorkspacesFile = "workspaces.json";
constexpr std::string_view kTaskFolder = "tasks";
constexpr std::string_view kNoWorkspaces = R"({"workspaces":[]})";
// How long an edit waits for another writer of memory.json (the agent's store, another run).
constexpr std::chrono::milliseconds kLockWait(10'000);

void report(const fs::path& path, std::string_view what) {
  // The whole line is built first so that it goes out in one call.
  const std::string line =
      "agent data: " + support::path_to_utf8(path) + ": " + std::string(what) + "\n";
  std::fputs(line.c_str(), stderr);
}

// A JSON integer that is not negative, or nothing.
std::optional<std::uint64_t> non_negative(const json& value) {
  // Parsed integers without a minus sign are held as unsigned, and the signed test below covers
  // the rest: 7 gives 7, while -1, 7.0 and "7" give nothing.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The result points into `object`, so it is good only while that value lives and is not changed.
// Null means the name is absent.
const json* member(const json& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A member that is absent or not a string gives `fallback`, which is not cut to `limit`; passing
// npos as the limit keeps the text whole.
std::string text_member(const json& object, std::string_view name, std::size_t limit,
                        std::string_view fallback = {}) {
  const json* value = member(object, name);
  if (value == nullptr || !value->is_string()) {
    return std::string(fallback);
  }
  return std::string(support::utf8::cut(value->get_ref<const std::string&>(), limit));
}

// memory.json as an array of any values; empty when it is missing, unreadable or no array.
json read_memory(const fs::path& path) {
  // Failure to read and failure to parse look the same to the caller. That suits listing only;
  // edit_memory reads the file itself because it must tell the two apart before writing.
  const auto bytes = support::read_file(path);
  if (!bytes) {
    return json::array();
  }
  auto parsed = support::parse_strict(support::as_text(*bytes));
  if (!parsed || !parsed->is_array()) {
    return json::array();
  }
  return std::move(*parsed);
}

// Calls `visit` with every record file of `folder`, in the folder's own order; false when the
// folder cannot be listed.
template <typename Visit>
bool for_each_record(const fs::path& folder, Visit visit) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  // Only a failure to open the folder gives false. An error partway ends the walk, and the records
  // visited so far still count as a listing.
  if (error) {
    return false;
  }
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) {
      break;
    }
    const fs::path& path = entries->path();
    if (agent_store_fs::is_record_name(path.filename())) {
      visit(path);
    }
  }
  return true;
}

}  // namespace

AgentData::AgentData(std::filesystem::path data_folder, agent_store_fs::Clock clock)
    : folder_(std::move(data_folder)), clock_(std::move(clock)) {}

fs::path AgentData::store_dir() const {
  return folder_ / kTaskFolder;
}

std::string AgentData::memory_json() const {
  json values = read_memory(folder_ / kMemoryFile);
  // Pairs of time and position are sorted instead of the values. Entries with times 5, none and 9
  // become (5,0), (0,1), (9,2) and come out in the order 2, 0, 1.
  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  order.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Zero puts entries without a usable time, and values that are no objects, at the end instead
    // of dropping them.
    std::uint64_t time = 0;
    if (values[i].is_object()) {
      if (const json* updated = member(values[i], "updated_at_unix")) {
        time = non_negative(*updated).value_or(0);
      }
    }
    order.emplace_back(time, i);
  }
  // Stable, so entries with equal times keep their order in the file.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  json sorted = json::array();
  for (const auto& [time, index] : order) {
    // Each index occurs once in `order`, so no value is moved from twice.
    sorted.push_back(std::move(values[index]));
  }
  return support::to_compact(sorted);
}

// Reduces a full task record to the summary shown in the history. Every field has a default, so a
// record of any shape gives a complete entry. A record whose three events end with {"text":"Done"}
// gives steps 3 and outcome "Done".
json history_entry(const json& record) {
  std::uint64_t created = 0;
  std::uint64_t steps = 0;
  std::string id;
  std::string prompt;
  std::string status = "unknown";
  std::string outcome;
  if (record.is_object()) {
    id = text_member(record, "id", std::string::npos);
    prompt = text_member(record, "prompt", kPromptLimit);
    status = text_member(record, "status", std::string::npos, "unknown");
    if (const json* time = member(record, "created_at_unix")) {
      created = non_negative(*time).value_or(0);
    }
    const json* events = member(record, "events");
    if (events != nullptr && events->is_array()) {
      steps = events->size();
      // back() needs a non-empty array, hence the order of these tests.
      if (!events->empty() && events->back().is_object()) {
        outcome = text_member(events->back(), "text", kOutcomeLimit);
      }
    }
  }
  json entry = json::object();
  entry["createdAt"] = created;
  entry["id"] = std::move(id);
  entry["outcome"] = std::move(outcome);
  entry["prompt"] = std::move(prompt);
  entry["status"] = std::move(status);
  entry["steps"] = steps;
  return entry;
}

void prune_task_files(const fs::path& folder) {
  // The paths are collected before anything is removed, so the folder does not change while it is
  // being walked.
  std::vector<fs::path> records;
  (void)for_each_record(folder, [&](const fs::path& path) { records.push_back(path); });
  if (records.size() <= kMaxTaskFiles) {
    return;
  }
  // Stands in for a time that cannot be read, which sorts such a file among the oldest and so
  // among the first to go. It is converted from the system clock because the file clock's own zero
  // point differs between platforms.
  const auto epoch = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{});
  std::vector<std::pair<fs::file_time_type, std::size_t>> order;
  order.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::error_code error;
    auto time = fs::last_write_time(records[i], error);
    order.emplace_back(error ? epoch : time, i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // The order is newest first, so everything from this index on is surplus: with two records over
  // the limit, the two oldest are removed.
  for (std::size_t i = kMaxTaskFiles; i < order.size(); ++i) {
    std::error_code error;
    fs::remove(records[order[i].second], error);  // a file that stays is listed again next time
  }
}

std::string AgentData::history_json(std::size_t limit) const {
  const fs::path folder = store_dir();
  {
    // Opened only to see whether the folder can be listed; if it cannot, there is nothing to prune
    // or read.
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
      return "[]";
    }
  }
  // Pruning goes by file modification time, whereas the list below is sorted by the creation time
  // inside each record.
  prune_task_files(folder);
  std::vector<std::pair<std::uint64_t, json>> entries;
  const bool listed = for_each_record(folder, [&](const fs::path& path) {
    const auto bytes = support::read_file(path);
    if (!bytes) {
      return;
    }
    const auto record = support::parse_strict(support::as_text(*bytes));
    if (!record) {
      // A record that cannot be read or parsed is skipped, so one bad file does not cost the rest
      // of the history.
      return;
    }
    json entry = history_entry(*record);
    const std::uint64_t created = entry["createdAt"].get<std::uint64_t>();
    entries.emplace_back(created, std::move(entry));
  });
  if (!listed) {
    return "[]";
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  json out = json::array();
  // The limit applies after sorting, so it keeps the newest entries, not the first ones the folder
  // happened to list.
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
    out.push_back(std::move(entries[i].second));
  }
  return support::to_compact(out);
}

std::string AgentData::workspaces_json() const {
  // The owner writes the file by hand; the phone gets it without a byte order mark.
  auto text = support::read_hand_edited(folder_ / kWorkspacesFile);
  // Checks only that there is valid UTF-8 text; the JSON is passed on without being parsed.
  if (!text || text->empty() || !support::utf8::is_valid(*text)) {
    return std::string(kNoWorkspaces);
  }
  return std::move(*text);
}

// `change` is given a JSON array in every case and runs while the lock is held. On any failure
// before the write, memory.json is not overwritten.
template <typename Change>
std::expected<void, std::string> AgentData::edit_memory(Change change) const {
  const fs::path path = folder_ / kMemoryFile;
  // Why the file was left as it was, on standard error in full and for the phone by file name.
  const auto failed = [](const fs::path& file, const std::string& what) {
    report(file, what);
    return std::unexpected(support::path_to_utf8(file.filename()) + ": " + what);
  };
  std::error_code error;
  fs::create_directories(folder_, error);
  // Held until the function returns. Without it, two writers could read the same list and the
  // later write would lose the earlier change.
  const auto lock = support::FileLock::acquire(path, kLockWait);
  if (!lock) {
    return failed(support::FileLock::lock_file(path), lock.error().text);
  }
  // Stays empty when the file does not exist yet, so the first edit creates it.
  json values = json::array();
  const auto bytes = support::read_file(path);
  if (!bytes) {
    if (bytes.error().kind != support::FileError::Kind::NotFound) {
      // A file that is there but cannot be read is left alone rather than replaced.
      return failed(path, bytes.error().text);
    }
  } else {
    auto parsed = support::parse_strict(support::as_text(*bytes));
    if (parsed && parsed->is_array()) {
      values = std::move(*parsed);
    } else {
      // Content that is no array is kept aside before the edit starts from an empty list; if that
      // fails the edit stops, as writing would destroy the only copy.
      const std::string reason = parsed ? "not a JSON array" : parsed.error().text();
      const auto aside =
          agent_core::files::keep_aside(path, reason, agent_store_fs::unix_seconds(clock_()));
      if (!aside) {
        return failed(path, "unreadable and could not be kept aside: " + aside.error());
      }
    }
  }
  change(values);
  const std::string text = support::to_pretty(values);
  if (const auto written = atomic_write(path, support::as_bytes(text)); !written) {
    return failed(path, written.error().text);
  }
  return {};
}

std::expected<void, std::string> AgentData::forget(std::string_view key) const {
  return edit_memory([key](json& values) {
    // Removes every entry with this key, duplicates included, and keeps values that are no
    // objects. The key is compared as given, while remember stores it trimmed.
    std::erase_if(values.get_ref<json::array_t&>(), [key](const json& value) {
      if (!value.is_object()) {
        return false;
      }
      const json* stored = member(value, "key");
      return stored != nullptr && stored->is_string() &&
             stored->get_ref<const std::string&>() == key;
    });
  });
}

std::expected<void, std::string> AgentData::remember(std::string_view key,
                                                     std::string_view value) const {
  const std::string_view trimmed = support::utf8::trim_white_space(key);
  // A key of white space alone counts as success and leaves the file untouched.
  if (trimmed.empty()) {
    return {};
  }
  const std::uint64_t now = agent_store_fs::unix_seconds(clock_());
  return edit_memory([&](json& values) {
    json entry = json::object();
    entry["key"] = trimmed;
    entry["value"] = value;
    entry["updated_at_unix"] = now;
    entry["provenance"] = json{{"kind", "owner"}};
    for (json& old : values) {
      if (!old.is_object()) {
        continue;
      }
      const json* stored = member(old, "key");
      if (stored == nullptr || !stored->is_string() ||
          stored->get_ref<const std::string&>() != trimmed) {
        continue;
      }
      // Members the new entry does not set are carried over from the old one: with
      // {"key":"a","value":"1","note":"x"}, the note survives and the value is replaced.
      for (auto& [name, kept] : old.items()) {
        if (!entry.contains(name)) {
          entry[name] = std::move(kept);
        }
      }
      // Replaces the first match in its place and stops there; a later duplicate of the key stays
      // as it is.
      old = std::move(entry);
      return;
    }
    values.push_back(std::move(entry));
  });
}

std::expected<void, support::FileError> atomic_write(const fs::path& path,
                                                     support::ByteView bytes) {
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) {
      return std::unexpected(support::FileError{support::FileError::Kind::Io, error.message()});
    }
  }
  // The extension is replaced, not appended: memory.json is written by way of memory.tmp. Files in
  // one folder that differ only in extension would share that name.
  fs::path temp = path.filename();
  temp.replace_extension("tmp");
  return support::write_atomically(path, bytes, support::path_to_utf8(temp));
}

}  // namespace keltopc_host_core::agent::data
