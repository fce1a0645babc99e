#include "testing/agent/task_doubles.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace testing {

using agent_core::task::is_valid_task_id;

// ---- MemTaskStore --------------------------------------------------------------------------

void MemTaskStore::fail_next(Op op, const AgentError& error, std::size_t times) {
  std::lock_guard lock(mutex_);
  failures_[static_cast<std::size_t>(op)].fail_next(error, times);
}

void MemTaskStore::fail_always(Op op, const AgentError& error) {
  std::lock_guard lock(mutex_);
  failures_[static_cast<std::size_t>(op)].fail_always(error);
}

void MemTaskStore::clear_failures(Op op) {
  std::lock_guard lock(mutex_);
  failures_[static_cast<std::size_t>(op)].clear();
}

void MemTaskStore::set_now(std::uint64_t unix_seconds) {
  std::lock_guard lock(mutex_);
  now_ = unix_seconds;
}

std::optional<TaskRecord> MemTaskStore::record(const std::string& id) const {
  std::lock_guard lock(mutex_);
  if (auto it = records_.find(id); it != records_.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::vector<TaskEvent> MemTaskStore::events(const std::string& id) const {
  std::lock_guard lock(mutex_);
  if (auto it = records_.find(id); it != records_.end()) {
    return it->second.events;
  }
  return {};
}

std::expected<TaskRecord*, AgentError> MemTaskStore::find(Op op, const std::string& id) {
  if (auto failure = failures_[static_cast<std::size_t>(op)].take()) {
    return std::unexpected(std::move(*failure));
  }
  auto it = records_.find(id);
  if (it == records_.end()) {
    return std::unexpected(AgentError::store(fmt::format("no task '{}'", id)));
  }
  return &it->second;
}

std::expected<void, AgentError> MemTaskStore::insert(std::string id, std::string prompt,
                                                     std::optional<std::string> scope) {
  if (!is_valid_task_id(id)) {
    return std::unexpected(AgentError::store(fmt::format("'{}' is not a usable task id", id)));
  }
  if (records_.contains(id)) {
    return std::unexpected(AgentError::store(fmt::format("task '{}' already exists", id)));
  }
  TaskRecord record;
  record.id = id;
  record.prompt = std::move(prompt);
  record.created_at_unix = now_;
  record.scope = std::move(scope);
  order_.push_back(id);
  records_.emplace(std::move(id), std::move(record));
  return {};
}

MemTaskStore::Result<std::string> MemTaskStore::create(std::string prompt,
                                                       std::optional<std::string> scope) {
  std::lock_guard lock(mutex_);
  if (auto failure = failures_[static_cast<std::size_t>(Op::Create)].take()) {
    co_return std::unexpected(std::move(*failure));
  }
  std::string id;
  do {
    id = fmt::format("task-{}", next_id_++);
  } while (records_.contains(id));
  auto inserted = insert(id, std::move(prompt), std::move(scope));
  if (!inserted) {
    co_return std::unexpected(std::move(inserted.error()));
  }
  co_return id;
}

MemTaskStore::Result<void> MemTaskStore::create_with_id(std::string id, std::string prompt,
                                                        std::optional<std::string> scope) {
  std::lock_guard lock(mutex_);
  if (auto failure = failures_[static_cast<std::size_t>(Op::CreateWithId)].take()) {
    co_return std::unexpected(std::move(*failure));
  }
  co_return insert(std::move(id), std::move(prompt), std::move(scope));
}

MemTaskStore::Result<void> MemTaskStore::append(std::string id, const TaskEvent& event) {
  std::lock_guard lock(mutex_);
  auto record = find(Op::Append, id);
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  (*record)->events.push_back(event);
  co_return std::expected<void, AgentError>();
}

MemTaskStore::Result<void> MemTaskStore::set_status(std::string id, TaskStatus status) {
  std::lock_guard lock(mutex_);
  auto record = find(Op::SetStatus, id);
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  (*record)->status = status;
  co_return std::expected<void, AgentError>();
}

MemTaskStore::Result<void> MemTaskStore::set_usage(std::string id,
                                                   const agent_core::llm::Usage& usage,
                                                   std::string model) {
  std::lock_guard lock(mutex_);
  auto record = find(Op::SetUsage, id);
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  (*record)->usage = usage;
  (*record)->model = std::move(model);
  co_return std::expected<void, AgentError>();
}

MemTaskStore::Result<TaskRecord> MemTaskStore::get(std::string id) {
  std::lock_guard lock(mutex_);
  auto record = find(Op::Get, id);
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  co_return **record;
}

MemTaskStore::Result<std::vector<TaskRecord>> MemTaskStore::list(std::size_t limit) {
  std::lock_guard lock(mutex_);
  if (auto failure = failures_[static_cast<std::size_t>(Op::List)].take()) {
    co_return std::unexpected(std::move(*failure));
  }
  std::vector<TaskRecord> out;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    out.push_back(records_.at(*it));
  }
  std::stable_sort(out.begin(), out.end(), [](const TaskRecord& a, const TaskRecord& b) {
    return a.created_at_unix > b.created_at_unix;
  });
  if (out.size() > limit) {
    out.resize(limit);
  }
  co_return out;
}

// ---- RecordingEmitter ----------------------------------------------------------------------

boost::asio::awaitable<void> RecordingEmitter::emit(TaskEvent event) {
  std::optional<support::OneshotSender<TaskEvent>> waiter;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const auto& w) { return w.first == event.kind; });
    if (it != waiting_.end()) {
      ++taken_[static_cast<std::size_t>(event.kind)];
      waiter.emplace(std::move(it->second));
      waiting_.erase(it);
    }
  }
  if (waiter) {
    (void)std::move(*waiter).send(std::move(event));
  }
  co_return;
}

std::vector<TaskEvent> RecordingEmitter::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

boost::asio::awaitable<TaskEvent> RecordingEmitter::next(EventKind kind) {
  std::optional<support::OneshotReceiver<TaskEvent>> receiver;
  {
    std::lock_guard lock(mutex_);
    std::size_t& taken = taken_[static_cast<std::size_t>(kind)];
    std::size_t seen = 0;
    for (const TaskEvent& event : events_) {
      if (event.kind == kind && seen++ == taken) {
        ++taken;
        co_return event;
      }
    }
    auto [sender, rx] = support::make_oneshot<TaskEvent>();
    waiting_.emplace_back(kind, std::move(sender));
    receiver.emplace(std::move(rx));
  }
  auto event = co_await receiver->receive();
  if (!event) {
    throw std::logic_error("RecordingEmitter dropped a waiter");
  }
  co_return std::move(*event);
}

}  // namespace testing
