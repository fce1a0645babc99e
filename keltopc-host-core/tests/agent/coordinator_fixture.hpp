// A coordinator over a scripted executor, a push receiver and run threads the test joins.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/types.hpp"
#include "keltopc_host_core/agent/coordinator.hpp"
#include "sarvin_wire/control.hpp"
#include "support/bytes.hpp"
#include "support/oneshot.hpp"
#include "testing/runtime.hpp"

namespace agent_test {

namespace coord = keltopc_host_core::agent::coordinator;
namespace platform = keltopc_host_core::platform;
using agent_core::policy::Decision;
using agent_core::types::EventKind;
using AgentEvent = agent_core::types::TaskEvent;
using WireEvent = sarvin_wire::control::TaskEvent;

// Applies to a single wait, not to a whole test.
inline constexpr auto kWait = std::chrono::seconds(20);

// Waits on a condition another thread makes true; a wait that runs out fails the test program.
class Signal {
 public:
  // The change runs under the mutex, so a waiter cannot check its condition, miss the change and
  // then sleep through the wake-up. The callback must not use the same Signal again, since the
  // mutex is not recursive.
  void notify(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    cv_.notify_all();
  }
  // The condition is evaluated with the mutex held, so it may read the guarded state directly.
  void wait(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kWait, ready)) {
      std::fprintf(stderr, "condition not met in time\n");
      std::abort();
    }
  }
  // For plain reads and writes of the guarded state that need no wake-up.
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// What one run does.
struct Script {
  std::vector<std::string> park{};  // approval ids parked before anything is emitted
  std::vector<AgentEvent> before{};
  bool hold = false;  // then waits until the test releases it
  bool until_cancelled = false;  // then waits until the run is cancelled
  std::vector<AgentEvent> after{};
  std::int32_t rc = 0;
  std::optional<std::string> error{};  // ends the run through finish_early(rc, error)
};

// What one run was given and answered.
struct Seen {
  coord::RunRequest request;
  std::string key;
  bool cancelled_at_start = false;
  std::shared_ptr<coord::RunHandle> handle;
  // An id whose slot closed without an answer is present with an empty value.
  std::map<std::string, std::optional<Decision>> decisions;
};

inline boost::asio::awaitable<void> take_decision(support::OneshotReceiver<Decision>& receiver,
                                                  std::optional<Decision>& out) {
  auto got = co_await receiver.receive();
  if (got) {
    out = *got;
  }
}

// Runs the emitter's coroutine to its end on a private io_context, so the run thread does not go
// on before the event is out.
inline void emit_now(agent_core::agent::Emitter& emitter, AgentEvent event) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, emitter.emit(std::move(event)), boost::asio::detached);
  io.run();
}

// Stands in for a real agent run: scripts are handed out in the order runs start, and what each
// run received is kept under its start index. signal_ guards the scripts, the records and the
// release flags, which run threads and the test thread share.
class ScriptedExecutor final : public coord::RunExecutor {
 public:
  void script(Script script) {
    std::lock_guard lock(signal_.mutex());
    scripts_.push_back(std::move(script));
  }

  std::int32_t run(std::shared_ptr<coord::RunHandle> handle, coord::RunRequest request,
                   support::SecretBytes key,
                   std::unique_ptr<agent_core::agent::Emitter> emitter) override {
    Script script;
    std::size_t index = 0;
    std::vector<std::pair<std::string, support::OneshotReceiver<Decision>>> parked;
    // One critical section reserves the index, adds the record with its release flag and takes the
    // script, so both vectors stay aligned when runs start together. Without a script the run
    // emits one Done event, such as "done: hello" for the prompt "hello", and returns 0.
    signal_.notify([&] {
      index = seen_.size();
      seen_.push_back({request, std::string(support::as_text(key.span())), handle->is_cancelled(),
                       handle, {}});
      released_.push_back(false);
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      } else {
        script.before = {{EventKind::Done, "done: " + request.prompt}};
      }
      // Parked by the time the run counts as started: a test that waited for the start can
      // answer at once.
      if (!handle->is_cancelled()) {
        for (const auto& id : script.park) {
          parked.emplace_back(id, handle->park(id));
        }
      }
    });
    // A run cancelled this early has still used up its script.
    if (handle->is_cancelled()) {
      return handle->finish_early(8, "cancelled before it started");
    }
    for (auto& event : script.before) {
      emit_now(*emitter, event);
    }
    if (script.hold) {
      // Looked up by index at each check, because another run starting meanwhile may reallocate
      // the vector.
      signal_.wait([&] { return released_[index]; });
    }
    if (script.until_cancelled) {
      boost::asio::io_context io;
      handle->cancellation().async_wait(io.get_executor(), [](boost::system::error_code) {});
      // Blocks this thread until the cancellation handler has run.
      io.run();
    }
    // Collected in a local map first, so that waiting for an answer never holds the signal's
    // mutex. Map references stay valid as further ids are added.
    std::map<std::string, std::optional<Decision>> decisions;
    for (auto& [id, receiver] : parked) {
      handle->unpark(id);
      boost::asio::io_context io;
      boost::asio::co_spawn(io, take_decision(receiver, decisions[id]), boost::asio::detached);
      io.run();
    }
    signal_.notify([&] { seen_[index].decisions = decisions; });
    for (auto& event : script.after) {
      emit_now(*emitter, event);
    }
    // Cancellation wins over a scripted error or return code, though the later events have been
    // emitted by now.
    if (handle->is_cancelled()) {
      return handle->finish_early(8, "cancelled");
    }
    if (script.error) {
      return handle->finish_early(script.rc, *script.error);
    }
    return script.rc;
  }

  void wait_started(std::size_t count) {
    // Counts runs cancelled before they started too, as they are recorded as well.
    signal_.wait([&] { return seen_.size() >= count; });
  }
  void release(std::size_t index) {
    signal_.notify([&] {
      // Releasing a run that has not started has no effect, so a test waits for the start first.
      if (index < released_.size()) {
        released_[index] = true;
      }
    });
  }
  // Lets every run through, also the ones that have not started yet.
  void release_all() {
    // A run has either left its script in the queue or already owns a release flag, as both change
    // under one lock, so none slips between the two loops. Runs scripted with until_cancelled
    // still need a cancel.
    signal_.notify([&] {
      for (auto& script : scripts_) {
        script.hold = false;
      }
      // vector<bool> yields proxy objects, which a plain auto& cannot bind to.
      for (auto&& released : released_) {
        released = true;
      }
    });
  }
  [[nodiscard]] Seen seen(std::size_t index) {
    std::lock_guard lock(signal_.mutex());
    // Returned as a copy, since the vector may grow once the lock is released.
    return seen_.at(index);
  }
  [[nodiscard]] std::size_t started() {
    std::lock_guard lock(signal_.mutex());
    return seen_.size();
  }

 private:
  Signal signal_;
  std::deque<Script> scripts_;
  std::vector<Seen> seen_;
  std::vector<bool> released_;
};

inline platform::PeerId peer_of(std::uint8_t byte) {
  platform::PeerId::Bytes bytes;
  bytes.fill(byte);
  return platform::PeerId(bytes);
}

// An expires of 0 leaves the member out altogether. The id is pasted in unescaped, so it must not
// contain quotes or backslashes.
inline std::string card(std::string_view id, std::uint64_t expires = 0) {
  std::string text = R"({"class":"new_tool_server","evidence":"write a file",)";
  if (expires != 0) {
    text += R"("expires":)" + std::to_string(expires) + ",";
  }
  text += R"("id":")" + std::string(id) + R"(","tool":"fs__write","v":2})";
  return text;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  // The clock, threads, model and key lookup all come from the fixture, so a test controls time
  // through now_ and can join the run threads. The callbacks capture this, which is why TearDown
  // drops the coordinator before the fixture's members go.
  void SetUp() override {
    coord::Hooks hooks;
    hooks.now_unix = [this] { return now_.load(); };
    hooks.start_thread = [this](std::function<void()> body) {
      std::lock_guard lock(threads_mutex_);
      threads_.emplace_back(std::move(body));
    };
    coordinator_ = coord::Coordinator::new_(
        runtime_.executor(), push_, "/agent/tasks", std::nullopt,
        [this] { return model(); }, executor_, [this] { return key(); }, std::move(hooks));
  }

  // Held runs and blocked key lookups are let go first; otherwise the joins below would never
  // return.
  void TearDown() override {
    executor_->release_all();
    open_key_gate();
    // Ending runs start the queued ones: join until nothing runs and nothing waits.
    join_threads();
    wait_idle();
    join_threads();
    coordinator_.reset();
  }

  void join_threads() {
    while (true) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(threads_mutex_);
        // Swapped out so that the lock is free while joining: a run that ends may start the next
        // one, which adds its thread under this same lock. The loop goes on until no new thread
        // has turned up.
        threads.swap(threads_);
      }
      if (threads.empty()) {
        return;
      }
      for (auto& thread : threads) {
        thread.join();
      }
    }
  }

  // The key lookup: "sk-test" unless the test scripted other answers.
  std::optional<support::SecretBytes> key() {
    std::optional<bool> has_key;
    // The call is counted before the gate is waited on, so wait_key_calls can tell that a lookup
    // is blocked there. Scripted answers are used up in call order.
    key_signal_.notify([&] {
      ++key_calls_;
      if (!key_answers_.empty()) {
        has_key = key_answers_.front();
        key_answers_.pop_front();
      }
    });
    key_signal_.wait([&] { return !key_gate_closed_; });
    // True just for a scripted "no"; an empty optional does not equal false and falls through to
    // the key.
    if (has_key == false) {
      return std::nullopt;
    }
    return support::SecretBytes(support::as_bytes("sk-test"));
  }
  void close_key_gate() {
    key_signal_.notify([&] { key_gate_closed_ = true; });
  }
  void open_key_gate() {
    key_signal_.notify([&] { key_gate_closed_ = false; });
  }
  void wait_key_calls(std::size_t count) {
    key_signal_.wait([&] { return key_calls_ >= count; });
  }
  std::optional<std::string> model() { return std::string("model-x"); }

  void submit(coord::PendingRun run) { runtime_.run(coordinator_->submit(std::move(run))); }

  static coord::PendingRun pending(std::string prompt, std::string origin_id = "phone",
                                   std::uint8_t kind = 0, std::uint8_t reach = 0,
                                   std::string workspace = "") {
    coord::PendingRun run;
    run.prompt = std::move(prompt);
    run.origin_id = std::move(origin_id);
    run.origin_kind = kind;
    run.reach = reach;
    run.workspace = std::move(workspace);
    return run;
  }

  // A pending run with a reply slot; the receiver is kept in `replies_`.
  coord::PendingRun with_reply(coord::PendingRun run) {
    // Receivers are stored in call order, which gives the index that reply() takes.
    auto [sender, receiver] = support::make_oneshot<std::string>();
    run.reply.emplace(std::move(sender));
    replies_.push_back(std::move(receiver));
    return run;
  }
  // The text the reply slot got; nothing when it closed unsent.
  std::optional<std::string> reply(std::size_t index) {
    auto got = runtime_.run(replies_.at(index).receive());
    return got ? std::optional<std::string>(*got) : std::nullopt;
  }

  platform::AgentPush next_push() {
    auto got = runtime_.run(pushes_.receive());
    // A failed receive marks the test as failed and yields a blank push, so the caller can go on.
    EXPECT_TRUE(got.has_value());
    return got ? *got : platform::AgentPush{};
  }
  WireEvent next_event() {
    auto push = next_push();
    // Takes the very next push and fails if it is of another kind, so stray frames are not skipped
    // over.
    auto* event = std::get_if<WireEvent>(&push.frame);
    EXPECT_NE(event, nullptr);
    return event != nullptr ? *event : WireEvent{};
  }
  std::string snapshot() { return runtime_.run(coordinator_->snapshot_json_async()); }
  bool respond(std::string answer, std::string id, bool remember) {
    return runtime_.run(
        coordinator_->respond_pin(std::move(answer), std::move(id), remember, "Pixel"));
  }
  // Waits until the coordinator has handled the end of every run so far.
  void wait_idle() {
    // Polls until nothing is running and the queue count is 0, because a joined thread does not
    // yet mean the coordinator has processed the end of its run.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (coordinator_->running_or_queued_sync() != std::pair<bool, std::uint32_t>{false, 0}) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "coordinator still busy\n");
        std::abort();
      }
      std::this_thread::yield();
    }
  }

  // Declared first and so destroyed last, after the members whose work runs on it.
  testing::Runtime runtime_{4};
  support::BroadcastSender<platform::AgentPush> push_{256};
  // Subscribed before SetUp creates the coordinator, so its first push is not missed.
  support::BroadcastReceiver<platform::AgentPush> pushes_ = push_.subscribe();
  std::shared_ptr<ScriptedExecutor> executor_ = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<coord::Coordinator> coordinator_;
  // Atomic because the coordinator may read the clock from other threads while a test moves it.
  std::atomic<std::uint64_t> now_{1000};
  std::vector<support::OneshotReceiver<std::string>> replies_;

  // Guards the three key fields below.
  Signal key_signal_;
  std::deque<bool> key_answers_;
  std::size_t key_calls_ = 0;
  bool key_gate_closed_ = false;

  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace agent_test
