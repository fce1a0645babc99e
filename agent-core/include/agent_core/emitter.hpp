// How a task's progress events leave it: each event is appended to the task's record, then
// handed to the host through the run's Emitter, so the record never lags behind what the host
// was told. The step loop and the approval gate both emit through one Ctx, one event at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "agent_core/task.hpp"
#include "agent_core/types.hpp"

namespace agent_core::agent {

// The run's event sink: the host's coordinator channel or a host program's C callback. Shared;
// any thread of the run may call it.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // Hands one event to the host.
  virtual boost::asio::awaitable<void> emit(types::TaskEvent event) = 0;
};

// A task's event context. Borrows the store and the emitter for the life of the task.
class Ctx {
 public:
  Ctx(std::string task_id, task::TaskStore& store, Emitter& emitter)
      : task_id_(std::move(task_id)), store_(store), emitter_(emitter) {}

  [[nodiscard]] const std::string& task_id() const { return task_id_; }

  // Appends the event to the task's record (a failure is ignored: the task goes on), then
  // emits it.
  boost::asio::awaitable<void> emit(types::EventKind kind, std::string text);

 private:
  std::string task_id_;
  task::TaskStore& store_;
  Emitter& emitter_;
};

}  // namespace agent_core::agent
