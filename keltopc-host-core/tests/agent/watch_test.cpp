/*
 * Tests the folder watcher at three levels: its loop on a scripted clock, a single flush called
 * directly, and the real thread with files on disk. A script of timed steps replaces the signal
 * source, so settle windows pass without real waiting. Before each wait the fixture polls a
 * recording session and stamps new pushes with the script time reached. The tests then check when
 * flushes come, that each pushes Memory, History and Schedules in this order, and that nothing is
 * read while no session listens.
 */
#include "keltopc_host_core/agent/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "agent_folder.hpp"
#include "keltopc_host_core/budget.hpp"
#include "sarvin_wire/control.hpp"
#include "support/files.hpp"
#include "testing/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace watch = keltopc_host_core::agent::watch;
namespace data = keltopc_host_core::agent::data;
using agent_test::AgentFolder;
using keltopc_host_core::platform::AgentPush;
using nlohmann::json;
using sarvin_wire::ControlOpcode;
using std::chrono::milliseconds;
using watch::Signal;
using namespace std::chrono_literals;

struct Pushed {
  milliseconds at;  // on the script's clock
  ControlOpcode opcode;
  std::string json;
};

// The cast hands std::visit the variant that the frame derives from. Kinds without a `json` member
// take the other branch at compile time and read as an empty string.
std::string json_of(const sarvin_wire::ControlFrame& frame) {
  return std::visit(
      [](const auto& kind) -> std::string {
        if constexpr (requires { kind.json; }) {
          return kind.json;
        } else {
          return {};
        }
      },
      static_cast<const sarvin_wire::control::Kinds&>(frame));
}

// One moment of a script: something happens, and it may send a signal.
struct Step {
  // Counted from the start of the script. Steps are taken in list order and not sorted, so they
  // should be listed by rising time.
  milliseconds at;
  // May return nothing, to change the fixture in the middle of a wait without waking the loop.
  std::function<std::optional<Signal>()> happen;
};

Step send(milliseconds at, Signal signal) {
  return {at, [signal] { return signal; }};
}

// Plays a script on a clock of its own: a wait ends at the next step due by its deadline, or
// else at the deadline, at once. Once the script is over, a wait without deadline reads Stop, as
// a channel without senders does. Before every wait it lets `before_wait` look around.
class ScriptedSource final : public watch::SignalSource {
 public:
  ScriptedSource(std::vector<Step> script, std::function<void(milliseconds)> before_wait)
      : script_(std::move(script)), before_wait_(std::move(before_wait)) {}

  std::optional<Signal> receive(std::optional<Clock::time_point> deadline) override {
    // Runs before the clock moves, so whatever the loop pushed since its last wait is stamped with
    // the time at which it was pushed.
    before_wait_(elapsed());
    while (next_ < script_.size()) {
      const Clock::time_point at = start_ + script_[next_].at;
      // A step exactly at the deadline still counts as due: with a deadline of 400 ms, a change at
      // 400 ms is delivered before the timeout.
      if (deadline && at > *deadline) {
        break;
      }
      // Keeps the clock from running backwards when a step's time has already passed.
      now_ = std::max(now_, at);
      // The index moves on before the result is looked at, so each step happens once. A step
      // without a signal leaves the loop inside the same wait.
      if (auto signal = script_[next_++].happen()) {
        return signal;
      }
    }
    // Reached only when the script is used up, as without a deadline no step is put off. Stop is
    // what lets watch_loop return.
    if (!deadline) {
      return Signal::Stop;
    }
    // The wait timed out: the clock jumps to the deadline and the empty result tells the loop so.
    now_ = std::max(now_, *deadline);
    return std::nullopt;
  }

  Clock::time_point now() override { return now_; }

  [[nodiscard]] milliseconds elapsed() const {
    return std::chrono::duration_cast<milliseconds>(now_ - start_);
  }

 private:
  std::vector<Step> script_;
  std::function<void(milliseconds)> before_wait_;
  std::size_t next_ = 0;
  // The real clock is read only here. This member must stay above `now_`, which is initialised
  // from it.
  const Clock::time_point start_ = Clock::now();
  Clock::time_point now_ = start_;
};

// A data folder, the push broadcast and an optional session that records what it is pushed,
// with the script time it had reached when the push showed up.
class WatchFixture {
 public:
  WatchFixture() { subscribe(); }

  void subscribe() {
    // The receiver must be in place before the coroutine starts, because `record` keeps a
    // reference to it.
    session_.emplace(push_.subscribe());
    boost::asio::co_spawn(io_, record(*session_), boost::asio::detached);
    pump();  // parks the session's first receive
  }
  void unsubscribe() {
    session_.reset();
    // Gives the coroutine that was parked on the receiver its turn to end.
    pump();
  }

  // Runs the loop over `script` to its end; returns the pushes seen.
  std::vector<Pushed> play(std::vector<Step> script) {
    ScriptedSource source(std::move(script), [this](milliseconds at) { take(at); });
    watch::watch_loop(source, push_, folder_.data());
    // Collects what was pushed after the last wait began; no later wait would pick it up.
    take(source.elapsed());
    return std::move(pushed_);
  }

  // What was pushed since the last look.
  std::vector<Pushed> take_pushed() {
    // A flush called directly has no script behind it, so its pushes are stamped 0.
    take(0ms);
    return std::move(pushed_);
  }

  // Task files of distinct ages, the newest last.
  void put_tasks(int count) const {
    // Starting a day back and adding a minute per file keeps the times in the past for the counts
    // used here.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (int i = 0; i < count; ++i) {
      const fs::path path = folder_.tasks() / ("task-" + std::to_string(i) + ".json");
      AgentFolder::put(path, json{{"id", std::to_string(i)}, {"created_at_unix", 1000 + i}}.dump());
      // Set by hand, since files written in quick succession could share a time and leave the
      // oldest undefined. task-0 is the oldest.
      fs::last_write_time(path, base + std::chrono::minutes(i));
    }
  }
  [[nodiscard]] std::set<std::string> task_files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.tasks())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  [[nodiscard]] const AgentFolder& folder() const { return folder_; }
  support::BroadcastSender<AgentPush>& push() { return push_; }

 private:
  boost::asio::awaitable<void> record(support::BroadcastReceiver<AgentPush>& session) {
    try {
      for (;;) {
        auto got = co_await session.receive();
        if (!got) {
          // Falling behind would mean lost pushes and wrong flush counts, so it fails the test;
          // another error just ends the recording.
          EXPECT_NE(got.error().kind, support::BroadcastError::Kind::lagged);
          co_return;
        }
        // `at_` is read when the coroutine resumes, which is why `take` sets it before pumping.
        pushed_.push_back({at_, got->frame.opcode(), json_of(got->frame)});
        EXPECT_EQ(got->caps, std::nullopt);
        EXPECT_EQ(got->target, AgentPush::Target(AgentPush::All{}));
        EXPECT_EQ(got->fallback, std::nullopt);
      }
    } catch (const std::system_error&) {
      // the session went away
    }
  }

  void take(milliseconds at) {
    at_ = at;
    pump();
  }
  void pump() {
    // An io_context that has run out of work stays stopped, and poll would then return at once
    // without running anything.
    io_.restart();
    // Runs only the handlers that are ready and does not block, so a session parked in receive
    // does not hold up the test.
    io_.poll();
  }

  AgentFolder folder_;
  boost::asio::io_context io_;
  // Large enough that a script's few flushes of three pushes cannot make the session lag.
  support::BroadcastSender<AgentPush> push_{256};
  std::optional<support::BroadcastReceiver<AgentPush>> session_;
  milliseconds at_{0};
  std::vector<Pushed> pushed_;
};

// The script times of the flushes, checking that each is Memory, History, Schedules in order.
std::vector<milliseconds> flush_times(const std::vector<Pushed>& pushed) {
  // Reads the pushes in groups of three. An incomplete group at the end fails the size check and
  // is then left out, so no index runs past the end.
  std::vector<milliseconds> times;
  EXPECT_EQ(pushed.size() % 3, 0U);
  for (std::size_t i = 0; i + 2 < pushed.size(); i += 3) {
    EXPECT_EQ(pushed[i].opcode, ControlOpcode::Memory);
    EXPECT_EQ(pushed[i + 1].opcode, ControlOpcode::History);
    EXPECT_EQ(pushed[i + 2].opcode, ControlOpcode::Schedules);
    // Equal stamps show that the loop did not wait between the first and the last push of a flush.
    EXPECT_EQ(pushed[i].at, pushed[i + 2].at);
    times.push_back(pushed[i].at);
  }
  return times;
}

TEST(BrainWatcherLoop, FlushesOnceASettleWindowAfterTheFirstChangeOfABurst) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::vector<milliseconds> flushes;
  };
  // The expected times follow from a window of 400 ms opened by the first change. With changes at
  // 0, 300, 500 and 700 ms, the window to 400 takes in the second; the one at 500 opens another,
  // which ends at 900 and takes in the last.
  const auto change = Signal::Change;
  const Case cases[] = {
      {"one change", {send(0ms, change)}, {400ms}},
      {"a burst over 300 ms: the deadline is not pushed back",
       {send(0ms, change), send(100ms, change), send(250ms, change), send(300ms, change)},
       {400ms}},
      {"a change at the deadline belongs to the burst",
       {send(0ms, change), send(400ms, change)},
       {400ms}},
      {"a later change flushes again a window after it",
       {send(0ms, change), send(300ms, change), send(500ms, change), send(700ms, change)},
       {400ms, 900ms}},
      {"a change after a quiet spell", {send(0ms, change), send(5000ms, change)}, {400ms, 5400ms}},
      {"Stop while settling ends without a flush",
       {send(0ms, change), send(200ms, Signal::Stop), send(300ms, change)},
       {}},
      {"Stop while waiting",
       {send(0ms, change), send(1000ms, Signal::Stop), send(1100ms, change)},
       {400ms}},
      {"no change, no flush", {}, {}},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case, so that no push or clock reading carries over.
    WatchFixture fixture;
    EXPECT_EQ(flush_times(fixture.play(c.script)), c.flushes) << c.name;
  }
}

// A flush prunes the task folder, so reading it shows in the files left.
TEST(BrainWatcherLoop, ReadsNoFileWithoutASubscribedSession) {
  // Three files more than pruning leaves, so a single read of the folder would show as a smaller
  // count.
  constexpr int kTasks = static_cast<int>(data::kMaxTaskFiles) + 3;
  {
    WatchFixture fixture;
    fixture.put_tasks(kTasks);
    // The fixture subscribes in its constructor, so the case without a session has to undo that
    // first.
    fixture.unsubscribe();
    (void)fixture.play(
        {send(0ms, Signal::Change), send(100ms, Signal::Change), send(1000ms, Signal::Change)});
    EXPECT_EQ(fixture.task_files().size(), static_cast<std::size_t>(kTasks)) << "no session";
  }
  {
    WatchFixture fixture;
    fixture.put_tasks(kTasks);
    (void)fixture.play({send(0ms, Signal::Change), {200ms, [&fixture] {
                                                      // At 200 ms the window opened at 0 is still running.
                                                      // The loop must therefore look for a session when
                                                      // the window ends at 400 ms, not only when the
                                                      // change arrives.
                                                      fixture.unsubscribe();
                                                      return std::nullopt;
                                                    }}});
    EXPECT_EQ(fixture.task_files().size(), static_cast<std::size_t>(kTasks))
        << "the session left while settling";
  }
  {
    // A change while nobody listened is not made up for when a session comes.
    WatchFixture fixture;
    fixture.unsubscribe();
    // Had the change at 0 opened a window, its flush at 400 ms would reach the session that joined
    // at 100 ms and show up here.
    const auto pushed = fixture.play({send(0ms, Signal::Change), {100ms, [&fixture] {
                                                                    fixture.subscribe();
                                                                    return std::nullopt;
                                                                  }}});
    EXPECT_TRUE(pushed.empty()) << "a session came while the change was ignored";
  }
}

TEST(BrainWatcherLoop, TheFlushCausedByPruningEndsTheChain) {
  WatchFixture fixture;
  fixture.put_tasks(static_cast<int>(data::kMaxTaskFiles) + 5);
  // Stands in for the folder watcher: a change whenever the task folder differs from last look.
  auto seen = fixture.task_files();
  // The flush at 400 ms deletes five files, so the look at 1000 ms reports a change and causes the
  // flush at 1400 ms. That one finds nothing to prune, and the looks at 2000 and 3000 ms stay
  // silent.
  auto look = [&fixture, &seen]() -> std::optional<Signal> {
    auto now = fixture.task_files();
    if (now == seen) {
      return std::nullopt;
    }
    seen = std::move(now);
    return Signal::Change;
  };
  const auto pushed =
      fixture.play({send(0ms, Signal::Change), {1000ms, look}, {2000ms, look}, {3000ms, look}});
  EXPECT_EQ(flush_times(pushed), (std::vector<milliseconds>{400ms, 1400ms}));
  EXPECT_EQ(fixture.task_files().size(), data::kMaxTaskFiles);
  EXPECT_FALSE(fixture.task_files().contains("task-0.json"));
  // Two flushes of three pushes; the indexes below depend on it. Entries 1 and 4 are the two
  // History pushes.
  ASSERT_EQ(pushed.size(), 6U);
  EXPECT_EQ(json::parse(pushed[1].json).size(), watch::kHistoryDepth);
  // Pruning removed only files beyond the depth shown, so the second flush repeats the same
  // history.
  EXPECT_EQ(pushed[1].json, pushed[4].json);
}

TEST(BrainWatcherFlush, PushesTheThreeViewsFittedToTheBudget) {
  // 2000 prompts of 40 characters make 80,000 bytes before any keys or ids are counted.
  const std::string big_schedule = [] {
    json entries = json::array();
    for (int i = 0; i < 2000; ++i) {
      entries.push_back({{"id", "entry-" + std::to_string(i)}, {"prompt", std::string(40, 'p')}});
    }
    return entries.dump(1);
  }();
  // Without this the "too big" case could pass although nothing had to be cut.
  ASSERT_GT(big_schedule.size(), keltopc_host_core::budget::kJsonBudget);
  struct Case {
    const char* name;
    std::optional<std::string> schedule;  // none: no schedule.json
    std::string pushed;
  };
  // The second case keeps its odd spacing and final newline, which shows that a fitting file is
  // passed on as text and not written anew. The last takes its expected value from fit_json
  // itself, so it checks that the fitting is applied, not how it cuts.
  const Case cases[] = {
      {"no schedule file", std::nullopt, "[]"},
      {"the file as stored", std::string("[ {\"id\": \"a\"} ]\n"), "[ {\"id\": \"a\"} ]\n"},
      {"not UTF-8", std::string("[\"\xff\"]"), "[]"},
      {"too big", big_schedule,
       keltopc_host_core::budget::fit_json(big_schedule, keltopc_host_core::budget::kJsonBudget)},
  };
  for (const Case& c : cases) {
    WatchFixture fixture;
    const fs::path schedule = fixture.folder().data() / "schedule.json";
    if (c.schedule) {
      AgentFolder::put(schedule, *c.schedule);
    }
    AgentFolder::put(fixture.folder().data() / "memory.json",
                     R"({"facts":[{"key":"k","value":"v","updated_at_unix":5}]})");
    fixture.put_tasks(2);
    const data::AgentData agent_data(fixture.folder().data());
    // Runs on the test's own thread without a loop, so there is no window to wait for and the
    // pushes are ready for the next look.
    watch::flush(fixture.push(), agent_data, schedule);
    const auto pushed = fixture.take_pushed();
    ASSERT_EQ(flush_times(pushed).size(), 1U) << c.name;
    // The expected views are read from the same folder after the flush, so they reflect the files
    // as the flush left them.
    EXPECT_EQ(pushed[0].json, agent_data.memory_json()) << c.name;
    EXPECT_EQ(pushed[1].json, agent_data.history_json(watch::kHistoryDepth)) << c.name;
    EXPECT_EQ(pushed[2].json, c.pushed) << c.name;
    EXPECT_LE(pushed[2].json.size(), keltopc_host_core::budget::kJsonBudget) << c.name;
  }
}

boost::asio::awaitable<std::vector<AgentPush>> receive_all(
    support::BroadcastReceiver<AgentPush>& session) {
  // Gathers pushes until receive reports an error, which is how the closing of the channel ends
  // the loop. The session is held by reference and must outlive the run.
  std::vector<AgentPush> got;
  for (;;) {
    auto next = co_await session.receive();
    if (!next) {
      co_return got;
    }
    got.push_back(std::move(*next));
  }
}

TEST(BrainWatcherThread, AFileWrittenIntoTheDataFolderGivesOneFlush) {
  AgentFolder folder;
  testing::Runtime runtime(1);
  // Held in an optional so that the test can drop its sender before the end; the session closes
  // only when no sender is left.
  std::optional<support::BroadcastSender<AgentPush>> push(std::in_place, 64);
  // Subscribed before the watcher starts, because a change that finds no session is ignored and
  // not made up for later.
  auto session = push->subscribe();
  auto watcher = watch::BrainWatcher::start(folder.data(), *push);

  ASSERT_TRUE(support::write_atomically(folder.data() / "schedule.json",
                                        support::as_bytes(R"([{"id":"x"}])"), "schedule.tmp"));
  // This runs in real time: the limit has to cover the file notification and the settle window.
  auto first = runtime.run(session.receive(), 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame.opcode(), ControlOpcode::Memory);

  // Once the watcher and the test's sender are gone, the session drains what is left and closes.
  watcher.stop();
  // The second call checks that stopping an already stopped watcher is accepted.
  watcher.stop();
  push.reset();
  const auto rest = runtime.run(receive_all(session), 10s);
  // One push of the flush was taken above, so two remain. A second flush caused by the same write
  // would leave five.
  ASSERT_EQ(rest.size(), 2U);
  EXPECT_EQ(rest[0].frame.opcode(), ControlOpcode::History);
  EXPECT_EQ(rest[1].frame.opcode(), ControlOpcode::Schedules);
  EXPECT_EQ(json_of(rest[1].frame), "[{\"id\":\"x\"}]");
}

TEST(BrainWatcherThread, StartCreatesTheFoldersAndStopJoinsWhileSettling) {
  AgentFolder folder;
  const fs::path data_folder = folder.data() / "fresh";
  support::BroadcastSender<AgentPush> push(4);
  // Not read, but needed: without a session the loop would ignore the change and no window could
  // be open when stop is called.
  auto session = push.subscribe();
  auto watcher = watch::BrainWatcher::start(data_folder, push);
  // Start is given a path below the data folder and has to create it together with its tasks
  // folder before returning.
  EXPECT_TRUE(fs::is_directory(data_folder / "tasks"));
  AgentFolder::put(data_folder / "settings.json", "{}");
  watcher.stop();  // joins whether or not the change reached the loop first
}

}  // namespace
