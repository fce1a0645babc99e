/*
 * Checks the path of a task event through a context: it is appended to the task's record first and
 * then handed to the host's emitter. The store and the emitter are both held by the test, so each
 * side can be compared after the run. A failed append loses the event from the record only; the
 * host still gets it, in order.
 */
#include "agent_core/emitter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/agent/task_doubles.hpp"
#include "testing/runtime.hpp"

namespace {

namespace asio = boost::asio;
using agent_core::agent::Ctx;
using agent_core::types::AgentError;
using agent_core::types::EventKind;
using agent_core::types::TaskEvent;
using testing::MemTaskStore;
using testing::RecordingEmitter;

// Sees, for every event it is handed, what the task's record already holds.
class RecordWatchingEmitter final : public agent_core::agent::Emitter {
 public:
  RecordWatchingEmitter(MemTaskStore& store, std::string id) : store_(store), id_(std::move(id)) {}

  asio::awaitable<void> emit(TaskEvent event) override {
    // Reads the record's length at the moment of delivery; looking after the run could not tell
    // which of the two came first.
    recorded_when_emitted.push_back(store_.events(id_).size());
    emitted.push_back(std::move(event));
    co_return;
  }

  std::vector<std::size_t> recorded_when_emitted;
  std::vector<TaskEvent> emitted;

 private:
  MemTaskStore& store_;
  std::string id_;
};

TEST(Ctx, RecordsEachEventBeforeTheHostSeesItInOrder) {
  testing::Runtime runtime;
  MemTaskStore store;
  const std::string id = runtime.run(store.create("open the mail", std::nullopt)).value();
  RecordWatchingEmitter emitter(store, id);
  Ctx ctx(id, store, emitter);
  runtime.run([&]() -> asio::awaitable<void> {
    co_await ctx.emit(EventKind::Started, "open the mail");
    co_await ctx.emit(EventKind::Thinking, "Opening Mail.");
    co_await ctx.emit(EventKind::Action, "took a screenshot");
  }());
  const std::vector<TaskEvent> expected{{EventKind::Started, "open the mail"},
                                        {EventKind::Thinking, "Opening Mail."},
                                        {EventKind::Action, "took a screenshot"}};
  EXPECT_EQ(emitter.emitted, expected);
  EXPECT_EQ(store.events(id), expected);
  // One entry at the first event, two at the second: each event was already in the record when it
  // was delivered.
  EXPECT_THAT(emitter.recorded_when_emitted, ::testing::ElementsAre(1u, 2u, 3u));
}

TEST(Ctx, AFailingAppendStillEmitsAndKeepsTheOrder) {
  testing::Runtime runtime;
  MemTaskStore store;
  const std::string id = runtime.run(store.create("p", std::nullopt)).value();
  RecordingEmitter emitter;
  Ctx ctx(id, store, emitter);
  // Only the next append fails, so "first" is lost from the record while "second" is stored as
  // usual.
  store.fail_next(MemTaskStore::Op::Append, AgentError::store("disk full"));
  runtime.run([&]() -> asio::awaitable<void> {
    co_await ctx.emit(EventKind::Started, "first");
    co_await ctx.emit(EventKind::Action, "second");
  }());
  EXPECT_EQ(emitter.events(), (std::vector<TaskEvent>{{EventKind::Started, "first"},
                                                      {EventKind::Action, "second"}}));
  EXPECT_EQ(store.events(id), (std::vector<TaskEvent>{{EventKind::Action, "second"}}));

  // A task whose record is gone still reaches the host.
  Ctx orphan("task-404", store, emitter);
  // No record was created under this id, yet the event must still arrive at the emitter.
  runtime.run(orphan.emit(EventKind::Done, "third"));
  EXPECT_EQ(emitter.events().back(), (TaskEvent{EventKind::Done, "third"}));
}

}  // namespace
