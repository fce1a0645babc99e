// Task history: one record per agent run (what was asked, its status, every event, the tokens
// spent and the model) and the store interface the agent loop writes records through. A store
// is a shared object usable from any thread; it hands out copies, and only its operations
// change what it holds. Every failure is AgentError::Store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/llm.hpp"
#include "agent_core/types.hpp"

namespace agent_core::task {

using llm::Usage;
using types::AgentError;
using types::TaskEvent;

enum class TaskStatus : std::uint8_t { Queued = 0, Running = 1, Done = 2, Failed = 3, Cancelled = 4 };

// "queued", "running", "done", "failed", "cancelled".
[[nodiscard]] std::string_view status_name(TaskStatus status);
// Exactly one of the five names, case-sensitive.
[[nodiscard]] std::optional<TaskStatus> status_from_name(std::string_view name);

// Fields in the order of the record file's members.
struct TaskRecord {
  std::string id;
  std::string prompt;
  TaskStatus status = TaskStatus::Queued;
  std::uint64_t created_at_unix = 0;
  std::vector<TaskEvent> events;  // oldest first
  std::optional<std::string> scope;
  Usage usage;  // the running totals last reported
  std::optional<std::string> model;

  // All eight members in field order, "scope" and "model" null when none.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // "scope", "usage" and "model" may be absent (none, zero, none); the others are required;
  // unknown members are ignored.
  [[nodiscard]] static std::expected<TaskRecord, std::string> from_json(
      const nlohmann::json& value);
  // The same for a record that is `document`'s value, each problem placed where it was found:
  // a missing member at its object's closing brace, a bad value at its last byte.
  [[nodiscard]] static std::expected<TaskRecord, std::string> from_json(
      const nlohmann::json& value, const support::LocatedJson& document);
  // The same from a record file's text; every error ends with the line and column it was
  // found at.
  [[nodiscard]] static std::expected<TaskRecord, std::string> parse(std::string_view text);

  friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", not starting with ".".
[[nodiscard]] bool is_valid_task_id(std::string_view id);

class TaskStore {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, AgentError>>;

  virtual ~TaskStore() = default;

  // A new record (queued, created now, no events, zero usage, no model) under a fresh id.
  [[nodiscard]] virtual Result<std::string> create(std::string prompt,
                                                   std::optional<std::string> scope) = 0;
  // The same under `id`; fails for an invalid id or one already used, changing nothing.
  [[nodiscard]] virtual Result<void> create_with_id(std::string id, std::string prompt,
                                                    std::optional<std::string> scope) = 0;
  [[nodiscard]] virtual Result<void> append(std::string id, const TaskEvent& event) = 0;
  [[nodiscard]] virtual Result<void> set_status(std::string id, TaskStatus status) = 0;
  // Replaces the usage whole and sets the model.
  [[nodiscard]] virtual Result<void> set_usage(std::string id, const Usage& usage,
                                               std::string model) = 0;
  [[nodiscard]] virtual Result<TaskRecord> get(std::string id) = 0;
  // Up to `limit` records, newest first; equal times keep the store's own order.
  [[nodiscard]] virtual Result<std::vector<TaskRecord>> list(std::size_t limit) = 0;
};

}  // namespace agent_core::task
