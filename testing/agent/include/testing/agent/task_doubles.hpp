// Stand-ins for where a task's events go, for tests: an in-memory task store whose operations
// can be told to fail, and an emitter that records every event and lets a test await the next
// one of a kind. Both are safe for concurrent calls and hand out copies.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/emitter.hpp"
#include "agent_core/task.hpp"
#include "agent_core/types.hpp"
#include "support/oneshot.hpp"
#include "testing/failure_script.hpp"

namespace testing {

using agent_core::task::TaskRecord;
using agent_core::task::TaskStatus;
using agent_core::types::AgentError;
using agent_core::types::EventKind;
using agent_core::types::TaskEvent;

using AgentFailureScript = BasicFailureScript<AgentError>;

// A task history in memory. Ids are "task-1", "task-2", ... A failing operation changes
// nothing. Records are created at the time set by set_now() (Unix seconds, 0 at first).
class MemTaskStore final : public agent_core::task::TaskStore {
 public:
  enum class Op : std::uint8_t { Create, CreateWithId, Append, SetStatus, SetUsage, Get, List };

  void fail_next(Op op, const AgentError& error, std::size_t times = 1);
  void fail_always(Op op, const AgentError& error);
  void clear_failures(Op op);
  void set_now(std::uint64_t unix_seconds);

  // The record as it stands, if there is one.
  [[nodiscard]] std::optional<TaskRecord> record(const std::string& id) const;
  // Its events, oldest first; none for an unknown id.
  [[nodiscard]] std::vector<TaskEvent> events(const std::string& id) const;

  [[nodiscard]] Result<std::string> create(std::string prompt,
                                           std::optional<std::string> scope) override;
  [[nodiscard]] Result<void> create_with_id(std::string id, std::string prompt,
                                            std::optional<std::string> scope) override;
  [[nodiscard]] Result<void> append(std::string id, const TaskEvent& event) override;
  [[nodiscard]] Result<void> set_status(std::string id, TaskStatus status) override;
  [[nodiscard]] Result<void> set_usage(std::string id, const agent_core::llm::Usage& usage,
                                       std::string model) override;
  [[nodiscard]] Result<TaskRecord> get(std::string id) override;
  [[nodiscard]] Result<std::vector<TaskRecord>> list(std::size_t limit) override;

 private:
  // Under mutex_: the scripted failure of `op`, else the record `id` (an error when missing).
  std::expected<TaskRecord*, AgentError> find(Op op, const std::string& id);
  std::expected<void, AgentError> insert(std::string id, std::string prompt,
                                         std::optional<std::string> scope);

  mutable std::mutex mutex_;
  std::map<std::string, TaskRecord, std::less<>> records_;
  std::vector<std::string> order_;  // ids in creation order
  std::uint64_t next_id_ = 1;
  std::uint64_t now_ = 0;
  std::array<AgentFailureScript, 7> failures_;
};

// Records every event. next() hands out each kind's events one by one, in emission order,
// whether they were emitted before the call or arrive while it waits.
class RecordingEmitter final : public agent_core::agent::Emitter {
 public:
  boost::asio::awaitable<void> emit(TaskEvent event) override;

  [[nodiscard]] std::vector<TaskEvent> events() const;
  // The first event of `kind` that no earlier next() for that kind returned.
  [[nodiscard]] boost::asio::awaitable<TaskEvent> next(EventKind kind);

 private:
  static constexpr std::size_t kKinds = 6;

  mutable std::mutex mutex_;
  std::vector<TaskEvent> events_;
  std::array<std::size_t, kKinds> taken_{};  // per kind, how many next() returned
  std::vector<std::pair<EventKind, support::OneshotSender<TaskEvent>>> waiting_;
};

}  // namespace testing
