// Keeps the phones' views of memory, task history and the schedule list fresh: a thread watches
// the agent data folder and its task folder and, once a burst of changes has settled, pushes all
// three views to every session. Nothing is read while no session is subscribed. The loop takes
// its signals and its time from a SignalSource, so that its timing can be driven by a script.
// BrainWatcher::stop blocks until the thread has ended: call it off the runtime's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "keltopc_host_core/agent/data.hpp"
#include "keltopc_host_core/platform.hpp"
#include "support/broadcast.hpp"

namespace keltopc_host_core::agent::watch {

// How long changes are gathered after the first one before the views are pushed; later changes
// do not extend it.
inline constexpr std::chrono::milliseconds kSettleWindow{400};
// The newest tasks that a History push carries.
inline constexpr std::size_t kHistoryDepth = 30;

enum class Signal {
  Change,  // something in a watched folder changed
  Stop,    // end the watcher thread
};

// Where the watcher loop waits for signals, and its clock.
class SignalSource {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~SignalSource() = default;

  // The next signal, waiting at most until `deadline` (none: without limit); a signal already
  // waiting is returned even when the deadline has passed. Nothing when the deadline came first.
  // A source that nobody can send to any more gives Stop.
  [[nodiscard]] virtual std::optional<Signal> receive(
      std::optional<Clock::time_point> deadline) = 0;
  [[nodiscard]] virtual Clock::time_point now() = 0;
};

// An unbounded queue of signals on the steady clock. Safe from any thread; send never blocks.
class SignalQueue final : public SignalSource {
 public:
  void send(Signal signal);
  [[nodiscard]] std::optional<Signal> receive(std::optional<Clock::time_point> deadline) override;
  [[nodiscard]] Clock::time_point now() override { return Clock::now(); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Signal> signals_;
};

// Drains signals for the settle window, starting now. True when the window ran out; false on
// Stop, when the watcher must end.
[[nodiscard]] bool settle(SignalSource& source);

// Pushes Memory, History (the kHistoryDepth newest tasks) and Schedules, in that order, to every
// session, each fitted to the JSON budget. schedule.json goes as stored, or as "[]" when it
// cannot be read as UTF-8 text. Reading history prunes the task folder.
void flush(support::BroadcastSender<platform::AgentPush>& push, const data::AgentData& data,
           const std::filesystem::path& schedule_path);

// The watcher loop over `source` for the agent data folder `data_folder`: a Change with a
// session subscribed settles, then flushes if a session is still subscribed. Returns on Stop.
void watch_loop(SignalSource& source, support::BroadcastSender<platform::AgentPush> push,
                const std::filesystem::path& data_folder);

class BrainWatcher {
 public:
  // Creates the data folder and its task folder (failures ignored), watches both (a folder that
  // cannot be watched is skipped) and runs the loop on a thread of its own. Changes made after
  // this returns are seen. A thread that cannot be started costs one line on standard error;
  // the watcher then pushes nothing.
  [[nodiscard]] static BrainWatcher start(const std::filesystem::path& data_folder,
                                          support::BroadcastSender<platform::AgentPush> push);

  BrainWatcher(BrainWatcher&&) noexcept = default;
  BrainWatcher& operator=(BrainWatcher&&) noexcept;
  // Stops the thread, as stop() does.
  ~BrainWatcher();

  // Ends the watcher thread, without a flush when it is settling, and waits for it. A second
  // call does nothing. Must not be called from the watcher's own thread.
  void stop();

 private:
  BrainWatcher(std::shared_ptr<SignalQueue> signals, std::thread thread);

  std::shared_ptr<SignalQueue> signals_;
  std::thread thread_;
};

}  // namespace keltopc_host_core::agent::watch
