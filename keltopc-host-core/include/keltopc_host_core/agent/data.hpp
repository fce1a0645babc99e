// The agent data folder as the phone sees it: memory, task history and workspaces as JSON
// texts, the owner's edits of memory, and the task folder's place. Files are read as generic
// JSON, so that an entry or record the agent's stores would refuse still shows, with defaults
// for what it lacks. An unreadable file reads as empty; an edit of memory that could not be made
// says why. Every operation does blocking file work: call it off the runtime's threads.
// Safe from any thread; memory edits hold memory.json's file lock.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent_store_fs/clock.hpp"
#include "support/bytes.hpp"
#include "support/files.hpp"

namespace keltopc_host_core::agent::data {

// Record files the task folder keeps; older ones go when history is read.
inline constexpr std::size_t kMaxTaskFiles = 200;
// Byte limits of a history entry's texts.
inline constexpr std::size_t kPromptLimit = 1500;
inline constexpr std::size_t kOutcomeLimit = 180;

class AgentData {
 public:
  // `clock` stamps the owner's facts.
  explicit AgentData(std::filesystem::path data_folder,
                     agent_store_fs::Clock clock = agent_store_fs::system_clock());

  // The facts of memory.json, most recently updated first (stable; a value without a
  // non-negative integer "updated_at_unix" counts as 0), compact; "[]" when there are none.
  [[nodiscard]] std::string memory_json() const;
  // Prunes the task folder to its newest record files, then the newest `limit` records as
  // history entries, compact; "[]" when there are none.
  [[nodiscard]] std::string history_json(std::size_t limit) const;
  // workspaces.json as it is (without a leading UTF-8 byte order mark), or {"workspaces":[]}
  // when it is missing, unreadable, not UTF-8 (UTF-16 included) or empty.
  [[nodiscard]] std::string workspaces_json() const;
  // Removes every fact stored under exactly `key`; or why memory.json was left as it was.
  [[nodiscard]] std::expected<void, std::string> forget(std::string_view key) const;
  // Stores the owner's fact under the trimmed key (nothing for a blank key); an existing fact
  // under it keeps its place and the members this write does not set, such as its scope. Or
  // why memory.json was left as it was ("memory.json.lock: the lock stayed held by another
  // writer for 10000 ms").
  [[nodiscard]] std::expected<void, std::string> remember(std::string_view key,
                                                          std::string_view value) const;
  // The task folder: "tasks" in the data folder.
  [[nodiscard]] std::filesystem::path store_dir() const;

 private:
  template <typename Change>
  [[nodiscard]] std::expected<void, std::string> edit_memory(Change change) const;

  std::filesystem::path folder_;
  agent_store_fs::Clock clock_;
};

// One record file's value as a history entry: {"createdAt","id","outcome","prompt","status",
// "steps"}, each from the record when it has the right type, else its default.
[[nodiscard]] nlohmann::json history_entry(const nlohmann::json& record);

// Deletes the record files of `folder` beyond the newest kMaxTaskFiles by modification time (a
// time that cannot be read counts as oldest); failures are ignored.
void prune_task_files(const std::filesystem::path& folder);

// Writes `bytes` over `path` through a temporary file beside it whose name has the extension
// replaced by "tmp" (memory.json is written as memory.tmp), creating missing folders first.
[[nodiscard]] std::expected<void, support::FileError> atomic_write(
    const std::filesystem::path& path, support::ByteView bytes);

}  // namespace keltopc_host_core::agent::data
