// The task history as files: one pretty-printed JSON record per task, "<id>.json" in the task
// folder, replaced whole on every change. Each operation runs its read-modify-write on the
// blocking pool under this store's lock, so operations of one store never interleave; two
// stores over one folder do not exclude each other, but every record file stays whole for any
// reader. The store keeps no cache.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "agent_core/task.hpp"
#include "agent_store_fs/clock.hpp"
#include "support/named_lock.hpp"

namespace agent_store_fs {

// Whether a file name in the task folder names a record: "<stem>.json", where the extension is
// what follows the last dot of a name with something before that dot, compared exactly
// ("a.json.tmp" and ".json" are not records). A name that is not well-formed Unicode (invalid
// UTF-8, or on Windows an unpaired surrogate) is none: no task id makes one.
[[nodiscard]] bool is_record_name(const std::filesystem::path& name);

class FsTaskStore final : public agent_core::task::TaskStore,
                          public std::enable_shared_from_this<FsTaskStore> {
 public:
  using TaskRecord = agent_core::task::TaskRecord;
  using TaskStatus = agent_core::task::TaskStatus;
  using AgentError = agent_core::types::AgentError;

  // Creates the folder and its missing parents.
  [[nodiscard]] static std::expected<std::shared_ptr<FsTaskStore>, AgentError> new_(
      const std::filesystem::path& folder, Clock clock = system_clock());

  // Every operation refuses an id that is_valid_task_id rejects, before touching a file.
  Result<std::string> create(std::string prompt, std::optional<std::string> scope) override;
  // Fails when the record exists, also when another store creates it at the same moment: the
  // record appears by a rename that never replaces.
  Result<void> create_with_id(std::string id, std::string prompt,
                              std::optional<std::string> scope) override;
  Result<void> append(std::string id, const agent_core::types::TaskEvent& event) override;
  Result<void> set_status(std::string id, TaskStatus status) override;
  Result<void> set_usage(std::string id, const agent_core::llm::Usage& usage,
                         std::string model) override;
  Result<TaskRecord> get(std::string id) override;
  // Records that cannot be read are left out; a folder that cannot be listed lists nothing.
  Result<std::vector<TaskRecord>> list(std::size_t limit) override;

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // The synchronous forms, for callers already off the runtime's threads.
  [[nodiscard]] std::expected<void, AgentError> create_with_id_now(
      const std::string& id, std::string prompt, std::optional<std::string> scope);
  [[nodiscard]] std::expected<TaskRecord, AgentError> get_now(const std::string& id);
  [[nodiscard]] std::vector<TaskRecord> list_now(std::size_t limit);

  // A fresh id: the clock in nanoseconds and a process-wide counter, both in hexadecimal.
  [[nodiscard]] std::string new_id() const;

 private:
  FsTaskStore(std::filesystem::path folder, Clock clock);

  template <typename Change>
  std::expected<void, AgentError> update(const std::string& id, Change change);
  [[nodiscard]] std::expected<TaskRecord, AgentError> read_rec(const std::string& id) const;
  [[nodiscard]] std::expected<void, AgentError> write_rec(const std::string& id,
                                                          const TaskRecord& record) const;
  [[nodiscard]] std::filesystem::path record_path(std::string_view id) const;

  const std::filesystem::path folder_;
  const Clock clock_;
  // Serialises this store's read-modify-write cycles; it guards the files, not a value.
  support::NamedMutex<std::monostate> lock_{"task store"};
};

}  // namespace agent_store_fs
