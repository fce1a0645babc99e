#include "testing/agent/task_doubles.hpp"

#include <gtest/gtest.h>

#include "testing/runtime.hpp"

namespace {

namespace asio = boost::asio;
using agent_core::types::AgentError;
using agent_core::types::EventKind;
using agent_core::types::TaskEvent;
using testing::MemTaskStore;
using Op = MemTaskStore::Op;
using testing::TaskStatus;

TEST(MemTaskStore, ScriptedFailuresChangeNothingAndRunOut) {
  testing::Runtime runtime;
  MemTaskStore store;
  store.set_now(50);
  const std::string first = runtime.run(store.create("one", "blog")).value();
  store.set_now(60);
  const std::string second = runtime.run(store.create("two", std::nullopt)).value();
  EXPECT_NE(first, second);

  store.fail_next(Op::SetStatus, AgentError::store("locked"), 2);
  EXPECT_EQ(runtime.run(store.set_status(first, TaskStatus::Running)),
            std::unexpected(AgentError::store("locked")));
  EXPECT_FALSE(runtime.run(store.set_status(first, TaskStatus::Running)).has_value());
  EXPECT_EQ(store.record(first)->status, TaskStatus::Queued);
  EXPECT_TRUE(runtime.run(store.set_status(first, TaskStatus::Running)).has_value());
  EXPECT_EQ(store.record(first)->status, TaskStatus::Running);

  store.fail_always(Op::Append, AgentError::store("disk full"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(runtime.run(store.append(first, {EventKind::Started, "x"})).has_value());
  }
  store.clear_failures(Op::Append);
  EXPECT_TRUE(runtime.run(store.append(first, {EventKind::Started, "x"})).has_value());
  EXPECT_EQ(store.events(first).size(), 1u);

  EXPECT_FALSE(runtime.run(store.append("task-404", {EventKind::Done, "x"})).has_value());
  EXPECT_FALSE(runtime.run(store.create_with_id("../x", "p", std::nullopt)).has_value());
  EXPECT_FALSE(runtime.run(store.create_with_id(first, "p", std::nullopt)).has_value());

  const auto listed = runtime.run(store.list(10)).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, second) << "newest first";
  EXPECT_EQ(listed[1].scope, "blog");
  EXPECT_EQ(runtime.run(store.list(1)).value().size(), 1u);
}

TEST(RecordingEmitter, NextHandsOutEachKindInOrderWhetherEarlyOrLate) {
  testing::Runtime runtime;
  testing::RecordingEmitter emitter;
  runtime.run(emitter.emit({EventKind::Action, "a1"}));
  runtime.run(emitter.emit({EventKind::NeedsPin, "card"}));
  runtime.run(emitter.emit({EventKind::Action, "a2"}));
  runtime.run([&]() -> asio::awaitable<void> {
    // Bound to locals first: g++ 12 miscompiles a co_await inside a condition.
    const TaskEvent first = co_await emitter.next(EventKind::Action);
    const TaskEvent second = co_await emitter.next(EventKind::Action);
    const TaskEvent card = co_await emitter.next(EventKind::NeedsPin);
    EXPECT_EQ(first.text, "a1");
    EXPECT_EQ(second.text, "a2");
    EXPECT_EQ(card.text, "card");
  }());
  auto later = asio::co_spawn(asio::make_strand(runtime.executor()),
                              emitter.next(EventKind::Action), asio::use_future);
  runtime.run(emitter.emit({EventKind::Done, "d"}));
  runtime.run(emitter.emit({EventKind::Action, "a3"}));
  EXPECT_EQ(later.get().text, "a3");
  EXPECT_EQ(emitter.events().size(), 5u);
}

}  // namespace
