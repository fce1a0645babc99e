// The host's agent: the sessions hand it the phones' agent frames, subscribe to its pushes, ask
// for its status and tell it about revoked devices. It owns the run coordinator, the provider
// store, the schedule runner, the agent-folder watcher and the broadcast of agent pushes. The
// tray application makes it once at start-up, starts its background work and hands it to the
// host core; the host's shutdown ends it. Frames handled after the shutdown still act on the
// coordinator and the stores.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_store_fs/clock.hpp"
#include "keltopc_host_core/agent/coordinator.hpp"
#include "keltopc_host_core/agent/data.hpp"
#include "keltopc_host_core/agent/providers.hpp"
#include "keltopc_host_core/agent/schedule.hpp"
#include "keltopc_host_core/agent/watch.hpp"
#include "keltopc_host_core/platform.hpp"
#include "sarvin_wire/control.hpp"
#include "support/async_mutex.hpp"
#include "support/broadcast.hpp"

namespace keltopc_host_core::agent::host {

// Pushes a session may fall behind by before it lags.
inline constexpr std::size_t kPushCapacity = 256;
// The shutdown's wait for the coordinator to go idle: this many checks, this far apart.
inline constexpr int kIdleChecks = 50;
inline constexpr std::chrono::milliseconds kIdleCheckPeriod{100};

// One piece of the host's background work: the schedule runner's ticks, or the agent-folder
// watcher. start_background starts each; the shutdown stops each before it stops the runs.
class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
  // Starts the work, afresh when it ran before.
  [[nodiscard]] virtual boost::asio::awaitable<void> start() = 0;
  // Stops it: once this has completed, the work starts no run and records and pushes nothing.
  [[nodiscard]] virtual boost::asio::awaitable<void> stop() = 0;
};

// What the tray application gives the agent host.
struct LocalAgentHostConfig {
  // The host's runtime: the coordinator's loop, the schedule ticks and the background start run
  // there.
  boost::asio::any_io_executor executor;
  std::filesystem::path data_folder;
  // None: runs get the built-in persona.
  std::optional<std::string> persona;
  std::shared_ptr<platform::SecretStore> secrets;
  // Already wrapped into `run_executor`; kept here, never called.
  coordinator::BackendFactory backend_factory;
  std::shared_ptr<coordinator::RunExecutor> run_executor;
  // The local offset from UTC in seconds, for the schedule runner.
  schedule::UtcOffset utc_offset;
  // Shows a notification (title, body), for the schedule runner.
  schedule::Notifier notify;

  // What tests replace: the machine the provider store probes, the coordinator's clock and
  // threads, the clock of the schedules and the owner's facts, and the background work (none:
  // the schedule runner's ticks and the agent-folder watcher).
  providers::Machine machine = providers::Machine::real();
  coordinator::Hooks hooks = coordinator::default_hooks();
  agent_store_fs::Clock clock = agent_store_fs::system_clock();
  std::shared_ptr<BackgroundWork> schedule_ticks;
  std::shared_ptr<BackgroundWork> folder_watch;
};

class LocalAgentHost final : public platform::AgentHost,
                             public std::enable_shared_from_this<LocalAgentHost> {
  struct Private {};

 public:
  // Touches no file and starts nothing but the coordinator's loop.
  [[nodiscard]] static std::shared_ptr<LocalAgentHost> new_(LocalAgentHostConfig config);

  LocalAgentHost(Private, LocalAgentHostConfig config);
  ~LocalAgentHost() override;
  LocalAgentHost(const LocalAgentHost&) = delete;
  LocalAgentHost& operator=(const LocalAgentHost&) = delete;

  // Starts the schedule runner, then the agent-folder watcher (replacing one already there).
  // Completes once both run; the tray application spawns it and does not wait.
  [[nodiscard]] boost::asio::awaitable<void> start_background();

  // Sends `frame` to every session, with no capability bit and no fallback; no session is not
  // an error.
  void push_list(sarvin_wire::ControlFrame frame);
  // The approval policy with the day's spend as compact JSON, or "{}" when it cannot be read.
  // Blocking file work.
  [[nodiscard]] std::string policy_json() const;

  [[nodiscard]] const data::AgentData& data() const { return data_; }
  // The task folder as text (invalid characters replaced).
  [[nodiscard]] const std::string& store_folder() const { return store_folder_; }
  [[nodiscard]] const std::shared_ptr<coordinator::Coordinator>& coordinator() const {
    return coordinator_;
  }

  // The reply frames for one agent frame of a phone, in order (zero or one).
  [[nodiscard]] boost::asio::awaitable<std::vector<sarvin_wire::ControlFrame>> handle(
      platform::PeerCtx peer, sarvin_wire::ControlFrame frame) override;
  [[nodiscard]] support::BroadcastReceiver<platform::AgentPush> subscribe() override;
  [[nodiscard]] boost::asio::awaitable<void> peer_revoked(platform::PeerId peer) override;
  // Lock-free apart from reading the policy settings file.
  [[nodiscard]] platform::AgentStatus status() override;
  // Writes the pause into the policy; a failure is not reported.
  void set_paused(bool paused) override;
  // Stops the schedule runner and the watcher, then all runs, then waits (bounded) for the
  // coordinator to go idle. A cancelled run ends on its own thread; it is not waited for.
  [[nodiscard]] boost::asio::awaitable<void> shutdown() override;

 private:
  boost::asio::any_io_executor executor_;
  std::filesystem::path data_folder_;
  agent_store_fs::Clock clock_;
  data::AgentData data_;
  // The task folder as a path for the file work; the text form is for the run requests.
  std::filesystem::path store_dir_;
  std::string store_folder_;
  std::shared_ptr<providers::ProviderStore> providers_;
  support::BroadcastSender<platform::AgentPush> push_;
  std::shared_ptr<coordinator::Coordinator> coordinator_;
  coordinator::BackendFactory backend_factory_;
  // Held over every use of the runner; the watcher has a lock of its own, and nothing holds both.
  support::AsyncMutex schedules_lock_;
  std::unique_ptr<schedule::ScheduleRunner> schedules_;
  std::shared_ptr<BackgroundWork> schedule_ticks_;
  std::shared_ptr<BackgroundWork> folder_watch_;
};

}  // namespace keltopc_host_core::agent::host
