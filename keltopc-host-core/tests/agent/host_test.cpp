#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "keltopc_host_core/agent/schedule.hpp"

namespace agent_test {
namespace {

namespace control = sarvin_wire::control;
namespace schedule = keltopc_host_core::agent::schedule;
using nlohmann::json;

platform::AgentStatus status(bool running, std::uint64_t queued, bool paused,
                             std::string provider) {
  platform::AgentStatus status;
  status.available = true;
  status.running = running;
  status.queued = queued;
  status.paused = paused;
  status.provider = std::move(provider);
  return status;
}

// The provider and model are read when a run starts, not when the host was made.
TEST(LocalAgentHost, StatusCountsTheCurrentRunAndTheQueued) {
  HostRig rig;
  EXPECT_EQ(rig.host_->status(), status(false, 0, false, "claude"));

  HostRig::put(rig.data() / "provider.json", R"({"provider":"claude","model":"m-1"})");
  rig.start_held_run("first");
  EXPECT_EQ(rig.executor_->seen(0).request.model, std::optional<std::string>("m-1"));
  EXPECT_EQ(rig.executor_->seen(0).key, "sk-ant-test");
  EXPECT_TRUE(rig.handle(control::RunTask{"second", false, "", 0}).empty());
  EXPECT_TRUE(rig.handle(control::RunTask{"third", false, "", 0}).empty());
  EXPECT_EQ(rig.host_->status(), status(true, 2, false, "claude"));

  HostRig::put(rig.data() / "provider.json", R"({"provider":"grok"})");
  EXPECT_EQ(rig.host_->status(), status(true, 2, false, "grok"));
}

TEST(LocalAgentHost, PauseFollowsThePolicySettings) {
  struct Case {
    const char* name;
    const char* file;  // policy.json; none: missing
    bool paused;
  };
  const Case cases[] = {
      {"missing", nullptr, false},
      {"paused", R"({"paused":true})", true},
      {"not paused", R"({"paused":false,"approval_timeout_s":60})", false},
      {"not JSON", "{", false},
      {"an unknown setting", R"({"paused":true,"colour":"red"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRig rig;
    if (c.file != nullptr) {
      HostRig::put(rig.data() / "policy.json", c.file);
    }
    EXPECT_EQ(rig.host_->status().paused, c.paused);
  }
}

TEST(LocalAgentHost, SetPausedWritesThePolicyAndStatusFollows) {
  HostRig rig;
  HostRig::put(rig.data() / "policy.json", R"({"paused":true,"approval_timeout_s":60})");
  EXPECT_TRUE(rig.host_->status().paused);

  rig.host_->set_paused(false);
  auto settings = json::parse(HostRig::read(rig.data() / "policy.json"));
  EXPECT_EQ(settings.at("paused"), false);
  EXPECT_EQ(settings.at("approval_timeout_s"), 60);
  EXPECT_FALSE(rig.host_->status().paused);

  rig.host_->set_paused(true);
  settings = json::parse(HostRig::read(rig.data() / "policy.json"));
  EXPECT_EQ(settings.at("paused"), true);
  EXPECT_TRUE(rig.host_->status().paused);
}

// A daily entry due a minute before the rig's clock.
schedule::ScheduleEntry due_entry() {
  schedule::ScheduleEntry due;
  due.id = "due";
  due.prompt = "Water the plants";
  due.cadence = schedule::Cadence{schedule::Cadence::Daily{9, 0}};
  due.enabled = true;
  due.next_run_unix = kHostNow - 60;
  return due;
}

// The scheduled run is held on its thread: shutdown cancels it and returns without it, and the
// stopped schedule runner records nothing of it once it ends. A runner that was stopped starts
// afresh, with a first tick at once, when the background work starts again.
TEST(LocalAgentHost, ShutdownDoesNotWaitForTheCancelledRun) {
  HostRig rig;
  const schedule::ScheduleEntry due = due_entry();
  HostRig::put(rig.data() / "schedule.json", schedule::render_entries(std::vector{due}));
  rig.executor_->script({.hold = true});

  rig.runtime_.run(rig.host_->start_background());
  // The runner's first tick comes at once.
  rig.executor_->wait_started(1);
  const auto seen = rig.executor_->seen(0);
  EXPECT_EQ(seen.request.prompt, "Water the plants");
  EXPECT_EQ(seen.request.origin.kind, sarvinmac_agent::run::OriginKind::Schedule);

  rig.runtime_.run(rig.host_->shutdown());
  EXPECT_TRUE(seen.handle->is_cancelled());
  EXPECT_EQ(rig.host_->status(), status(false, 0, false, "claude"));

  rig.executor_->release_all();
  rig.join_threads();
  rig.wait_idle();
  const auto stored = schedule::ScheduleRunner::load_static(rig.data() / "schedule.json");
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0], due);

  rig.runtime_.run(rig.host_->start_background());
  rig.executor_->wait_started(2);
  EXPECT_EQ(rig.executor_->seen(1).request.prompt, "Water the plants");
}

// The schedule runner stops before the runs do: the scheduled run ends as soon as it is
// cancelled, and nothing of it is recorded in schedule.json.
TEST(LocalAgentHost, ShutdownStopsTheRunnerBeforeItCancelsTheScheduledRun) {
  HostRig rig;
  const std::string stored = schedule::render_entries(std::vector{due_entry()});
  HostRig::put(rig.data() / "schedule.json", stored);
  rig.executor_->script({.until_cancelled = true});

  rig.runtime_.run(rig.host_->start_background());
  rig.executor_->wait_started(1);
  rig.runtime_.run(rig.host_->shutdown());
  EXPECT_TRUE(rig.executor_->seen(0).handle->is_cancelled());
  // The run's thread ends by itself, without a release.
  rig.join_threads();
  rig.wait_idle();
  // Whatever the runtime still had to do with the run's end is done.
  rig.runtime_.run(rig.host_->coordinator()->snapshot_json_async());
  EXPECT_EQ(HostRig::read(rig.data() / "schedule.json"), stored);
}

// Background work that writes to `log`, when it is stopped, whether the run was stopped by then.
class RecordingWork final : public host::BackgroundWork {
 public:
  RecordingWork(std::string name, std::shared_ptr<std::vector<std::string>> log)
      : name_(std::move(name)), log_(std::move(log)) {}

  // What tells whether the runs were stopped: set once the host has its run.
  std::function<bool()> runs_stopped;

  boost::asio::awaitable<void> start() override { co_return; }
  boost::asio::awaitable<void> stop() override {
    log_->push_back(name_ + (runs_stopped() ? " after" : " before") + " the runs");
    co_return;
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

// The shutdown stops the schedule runner's ticks, then the watcher, each while the run is still
// going, and only then the runs: a run the runner started could otherwise be recorded as
// cancelled, and the watcher would push the files the stopped run leaves behind.
TEST(LocalAgentHost, ShutdownStopsTheBackgroundWorkBeforeTheRuns) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto ticks = std::make_shared<RecordingWork>("schedule ticks", log);
  auto watch = std::make_shared<RecordingWork>("folder watch", log);
  HostRig rig([&](host::LocalAgentHostConfig& config) {
    config.schedule_ticks = ticks;
    config.folder_watch = watch;
  });
  rig.start_held_run();
  const auto handle = rig.executor_->seen(0).handle;
  ticks->runs_stopped = watch->runs_stopped = [handle] { return handle->is_cancelled(); };
  rig.runtime_.run(rig.host_->start_background());
  rig.runtime_.run(rig.host_->shutdown());
  EXPECT_EQ(*log, (std::vector<std::string>{"schedule ticks before the runs",
                                            "folder watch before the runs"}));
  EXPECT_TRUE(handle->is_cancelled());
}

// The watcher runs once the background work has started: a change in the data folder reaches
// every session as the three views.
TEST(LocalAgentHost, TheBackgroundWorkWatchesTheDataFolder) {
  HostRig rig;
  rig.runtime_.run(rig.host_->start_background());
  auto pushes = rig.host_->subscribe();
  HostRig::put(rig.data() / "memory.json", R"([{"key":"k","value":"v"}])");
  std::vector<sarvin_wire::ControlOpcode> kinds;
  for (int i = 0; i < 3; ++i) {
    const auto got = rig.runtime_.run(pushes.receive());
    ASSERT_TRUE(got.has_value());
    kinds.push_back(got->frame.opcode());
  }
  EXPECT_EQ(kinds,
            (std::vector{sarvin_wire::ControlOpcode::Memory, sarvin_wire::ControlOpcode::History,
                         sarvin_wire::ControlOpcode::Schedules}));
  rig.runtime_.run(rig.host_->shutdown());
}

TEST(LocalAgentHost, ARevokedDeviceLosesItsRun) {
  HostRig rig;
  rig.start_held_run();
  rig.runtime_.run(rig.host_->peer_revoked(peer_of(8)));
  EXPECT_TRUE(rig.host_->status().running);
  rig.runtime_.run(rig.host_->peer_revoked(peer_of(7)));
  EXPECT_FALSE(rig.host_->status().running);
  EXPECT_TRUE(rig.executor_->seen(0).handle->is_cancelled());
}

TEST(LocalAgentHost, ASubscriberSeesOnlyLaterPushes) {
  HostRig rig;
  auto early = rig.host_->subscribe();
  const ControlFrame first = control::Memory{"[1]"};
  const ControlFrame second = control::Memory{"[2]"};
  rig.host_->push_list(first);
  auto late = rig.host_->subscribe();
  rig.host_->push_list(second);
  EXPECT_EQ(rig.pushes_until_marker(early), (std::vector{first, second}));
  EXPECT_EQ(rig.pushes_until_marker(late), std::vector{second});
}

}  // namespace
}  // namespace agent_test
