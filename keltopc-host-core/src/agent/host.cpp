#include "keltopc_host_core/agent/host.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

#include "sarvinmac_agent/host.hpp"
#include "sarvinmac_agent/lib.hpp"
#include "support/blocking.hpp"
#include "support/files.hpp"

namespace keltopc_host_core::agent::host {

namespace {

constexpr std::string_view kPauseUpdate = R"({"op":"pause"})";
constexpr std::string_view kResumeUpdate = R"({"op":"resume"})";
constexpr std::string_view kNoPolicy = "{}";

// Stopping joins the watcher's thread: off the runtime's threads. The work owns the watcher, so
// that a caller that stops waiting leaves nothing half stopped behind.
boost::asio::awaitable<void> stop_watcher(watch::BrainWatcher watcher) {
  auto owned = std::make_shared<watch::BrainWatcher>(std::move(watcher));
  auto stop = [owned] { owned->stop(); };
  co_await support::run_blocking(std::move(stop));
}

// The schedule runner's ticks, behind the host's lock of the runner.
class ScheduleTicks final : public BackgroundWork {
 public:
  ScheduleTicks(support::AsyncMutex& lock, schedule::ScheduleRunner& runner)
      : lock_(lock), runner_(runner) {}

  boost::asio::awaitable<void> start() override {
    auto guard = co_await lock_.lock();
    co_await runner_.start();
  }
  boost::asio::awaitable<void> stop() override {
    auto guard = co_await lock_.lock();
    runner_.stop();
  }

 private:
  support::AsyncMutex& lock_;
  schedule::ScheduleRunner& runner_;
};

// The agent-folder watcher, which pushes the views that change.
class FolderWatch final : public BackgroundWork {
 public:
  FolderWatch(std::filesystem::path folder, support::BroadcastSender<platform::AgentPush> push)
      : folder_(std::move(folder)), push_(std::move(push)) {}

  boost::asio::awaitable<void> start() override {
    auto guard = co_await lock_.lock();
    if (watcher_) {
      co_await stop_watcher(std::move(*watcher_));
      watcher_.reset();
    }
    // Starting makes the folders and their watches: file work too.
    auto start = [folder = folder_, push = push_]() -> std::optional<watch::BrainWatcher> {
      return watch::BrainWatcher::start(folder, push);
    };
    watcher_ = co_await support::run_blocking(std::move(start));
  }
  boost::asio::awaitable<void> stop() override {
    auto guard = co_await lock_.lock();
    if (watcher_) {
      co_await stop_watcher(std::move(*watcher_));
      watcher_.reset();
    }
  }

 private:
  std::filesystem::path folder_;
  support::BroadcastSender<platform::AgentPush> push_;
  support::AsyncMutex lock_;
  std::optional<watch::BrainWatcher> watcher_;
};

}  // namespace

std::shared_ptr<LocalAgentHost> LocalAgentHost::new_(LocalAgentHostConfig config) {
  return std::make_shared<LocalAgentHost>(Private{}, std::move(config));
}

LocalAgentHost::LocalAgentHost(Private, LocalAgentHostConfig config)
    : executor_(std::move(config.executor)),
      data_folder_(std::move(config.data_folder)),
      clock_(std::move(config.clock)),
      data_(data_folder_, clock_),
      store_dir_(data_.store_dir()),
      store_folder_(support::path_to_utf8(store_dir_)),
      providers_(std::make_shared<providers::ProviderStore>(data_folder_, std::move(config.secrets),
                                                            std::move(config.machine))),
      push_(kPushCapacity),
      backend_factory_(std::move(config.backend_factory)) {
  // Each lookup asks its own copy of the store at the moment the coordinator asks it, so a
  // provider chosen since the last run takes effect at the next.
  coordinator::ModelLookup active_model = [store = *providers_] { return store.active_model(); };
  coordinator::KeyLookup api_key = [store = *providers_] {
    return store.resolved_key_for_active_provider();
  };
  coordinator_ = coordinator::Coordinator::new_(
      executor_, push_, store_folder_, std::move(config.persona), std::move(active_model),
      std::move(config.run_executor), std::move(api_key), std::move(config.hooks));
  schedules_ = std::make_unique<schedule::ScheduleRunner>(data_folder_, coordinator_,
                                                          std::move(config.utc_offset), store_dir_,
                                                          std::move(config.notify), clock_);
  schedule_ticks_ = config.schedule_ticks
                        ? std::move(config.schedule_ticks)
                        : std::make_shared<ScheduleTicks>(schedules_lock_, *schedules_);
  folder_watch_ = config.folder_watch ? std::move(config.folder_watch)
                                      : std::make_shared<FolderWatch>(data_folder_, push_);
}

LocalAgentHost::~LocalAgentHost() = default;

boost::asio::awaitable<void> LocalAgentHost::start_background() {
  const auto self = shared_from_this();
  co_await schedule_ticks_->start();
  co_await folder_watch_->start();
}

void LocalAgentHost::push_list(sarvin_wire::ControlFrame frame) {
  platform::AgentPush push;
  push.target = platform::AgentPush::All{};
  push.frame = std::move(frame);
  (void)push_.send(push);  // nobody subscribed is not an error
}

std::string LocalAgentHost::policy_json() const {
  auto snapshot = sarvinmac_agent::host::policy_snapshot(store_dir_);
  return snapshot ? std::move(*snapshot) : std::string(kNoPolicy);
}

support::BroadcastReceiver<platform::AgentPush> LocalAgentHost::subscribe() {
  return push_.subscribe();
}

boost::asio::awaitable<void> LocalAgentHost::peer_revoked(platform::PeerId peer) {
  const auto self = shared_from_this();
  co_await coordinator_->peer_revoked(peer);
}

platform::AgentStatus LocalAgentHost::status() {
  platform::AgentStatus status;
  status.available = true;
  const auto [running, queued] = coordinator_->running_or_queued_sync();
  status.running = running;
  status.queued = queued;
  // The settings alone carry the pause; the whole policy would read the task records too.
  const auto settings = sarvinmac_agent::policy_store(store_dir_).read_settings();
  status.paused = settings && settings->paused;
  status.provider = providers_->active_id();
  return status;
}

void LocalAgentHost::set_paused(bool paused) {
  (void)sarvinmac_agent::host::policy_update(store_dir_, paused ? kPauseUpdate : kResumeUpdate);
}

boost::asio::awaitable<void> LocalAgentHost::shutdown() {
  const auto self = shared_from_this();
  // What starts runs and records them goes first: once the runs are stopped, the runner would
  // record the cancelled run (and could start the next due one), and the watcher would push the
  // files it leaves behind.
  co_await schedule_ticks_->stop();
  co_await folder_watch_->stop();
  co_await coordinator_->stop_all();
  // A run started after stop_all keeps the coordinator busy; wait for it a bounded while. The
  // run threads are never joined: a cancelled run ends on its own thread.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int check = 1; coordinator_->running_or_queued_sync().first; ++check) {
    if (check == kIdleChecks) {
      break;
    }
    timer.expires_after(kIdleCheckPeriod);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace keltopc_host_core::agent::host
