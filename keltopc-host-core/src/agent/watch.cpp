/*
 * Pushes the agent's memory, history and schedules to connected receivers when files in the data
 * folder or its task folder change. Folder callbacks put Change signals into a shared queue, and
 * one thread takes them out, lets a burst settle and then sends one frame of each kind. Stopping
 * uses the same queue: a Stop signal ends the loop, after which the thread is joined. The queue is
 * held through a shared pointer by the watcher object, the callbacks and the thread, so it
 * outlives whichever of them goes first.
 */
#include "keltopc_host_core/agent/watch.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "keltopc_host_core/budget.hpp"
#include "support/files.hpp"
#include "support/folder_watch.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::agent::watch {
namespace {

namespace fs = std::filesystem;
using platform::AgentPush;

constexpr std::string_view kScheduleFile = "schedule.json";
constexpr std::string_view kTaskFolder = "tasks";
constexpr std::string_view kNoSchedules = "[]";
constexpr std::string_view kNoThreadFormat =
    "agent data: the folder watcher could not start ({}); file changes are not pushed\n";

// A file that cannot be read and one that is not valid UTF-8 both come out as an empty list, so
// the receivers still get a Schedules frame.
std::string schedule_text(const fs::path& path) {
  const auto bytes = support::read_file(path);
  if (!bytes) {
    return std::string(kNoSchedules);
  }
  const std::string_view text = support::as_text(*bytes);
  if (!support::utf8::is_valid(text)) {
    return std::string(kNoSchedules);
  }
  return std::string(text);
}

void push_all(support::BroadcastSender<AgentPush>& push, sarvin_wire::ControlFrame frame) {
  AgentPush to_all;
  to_all.frame = std::move(frame);
  (void)push.send(to_all);  // nobody listening is no error
}

}  // namespace

void SignalQueue::send(Signal signal) {
  {
    std::lock_guard lock(mutex_);
    signals_.push_back(signal);
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  ready_.notify_one();
}

// Without a deadline this blocks until a signal comes; with one, nothing is returned when the
// queue is still empty at that time. The predicate is checked before waiting, so a signal sent
// earlier is not lost, and again after each spurious wake-up.
std::optional<Signal> SignalQueue::receive(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  const auto waiting = [this] { return !signals_.empty(); };
  if (deadline) {
    if (!ready_.wait_until(lock, *deadline, waiting)) {
      return std::nullopt;
    }
  } else {
    ready_.wait(lock, waiting);
  }
  const Signal signal = signals_.front();
  signals_.pop_front();
  return signal;
}

bool settle(SignalSource& source) {
  // Fixed once, so further changes are swallowed without pushing the deadline back: a folder that
  // keeps changing still gets its flush.
  const auto deadline = source.now() + kSettleWindow;
  for (;;) {
    const auto signal = source.receive(deadline);
    if (!signal) {
      return true;
    }
    if (*signal == Signal::Stop) {
      return false;
    }
  }
}

void flush(support::BroadcastSender<AgentPush>& push, const data::AgentData& data,
           const fs::path& schedule_path) {
  using budget::fit_json;
  using budget::kJsonBudget;
  push_all(push, sarvin_wire::control::Memory{fit_json(data.memory_json(), kJsonBudget)});
  push_all(push,
           sarvin_wire::control::History{fit_json(data.history_json(kHistoryDepth), kJsonBudget)});
  push_all(push,
           sarvin_wire::control::Schedules{fit_json(schedule_text(schedule_path), kJsonBudget)});
}

void watch_loop(SignalSource& source, support::BroadcastSender<AgentPush> push,
                const fs::path& data_folder) {
  const data::AgentData data(data_folder);
  const fs::path schedule_path = data_folder / kScheduleFile;
  for (;;) {
    // The thread sleeps here while nothing changes. A source that returns nothing even without a
    // deadline counts as stopped, which keeps the loop from spinning.
    if (source.receive(std::nullopt).value_or(Signal::Stop) == Signal::Stop) {
      return;
    }
    // With nobody to push to, the files are not even read.
    if (push.receiver_count() == 0) {
      continue;
    }
    if (!settle(source)) {
      return;
    }
    // Asked again because the last receiver may have left during the settle window.
    if (push.receiver_count() != 0) {
      flush(push, data, schedule_path);
    }
  }
}

BrainWatcher::BrainWatcher(std::shared_ptr<SignalQueue> signals, std::thread thread)
    : signals_(std::move(signals)), thread_(std::move(thread)) {}

BrainWatcher& BrainWatcher::operator=(BrainWatcher&& other) noexcept {
  if (this != &other) {
    // The old thread has to be joined first: assigning to a std::thread that is still joinable
    // terminates the program.
    stop();
    signals_ = std::move(other.signals_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

BrainWatcher::~BrainWatcher() {
  stop();
}

BrainWatcher BrainWatcher::start(const fs::path& data_folder,
                                 support::BroadcastSender<AgentPush> push) {
  std::error_code ignored;
  fs::create_directories(data_folder / kTaskFolder, ignored);

  auto signals = std::make_shared<SignalQueue>();
  // Watching starts here rather than on the thread, so that a change made as soon as start
  // returns is not missed.
  std::vector<support::FolderWatcher> folders;
  for (const fs::path& folder : {data_folder, data_folder / kTaskFolder}) {
    auto watcher = support::FolderWatcher::start(
        folder, [signals](std::expected<support::FolderEvent, support::FolderWatchError> event) {
          // Error events are dropped; the content of a change does not matter either, since a
          // flush reads everything again.
          if (event) {
            signals->send(Signal::Change);
          }
        });
    if (watcher) {
      folders.push_back(std::move(*watcher));
    }
  }

  std::thread thread;
  try {
    thread = std::thread(
        [signals, push = std::move(push), data_folder, folders = std::move(folders)]() mutable {
          watch_loop(*signals, std::move(push), data_folder);
          // The thread owns the folder watchers, so they are gone before the join in stop returns.
          folders.clear();
        });
  } catch (const std::system_error& error) {
    const std::string line = fmt::format(kNoThreadFormat, error.what());
    std::fputs(line.c_str(), stderr);
  }
  return BrainWatcher(std::move(signals), std::move(thread));
}

void BrainWatcher::stop() {
  // The pointer is null in a moved-from object. The joinable check covers that case, a second stop
  // and a thread that never started.
  if (signals_) {
    signals_->send(Signal::Stop);
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace keltopc_host_core::agent::watch
