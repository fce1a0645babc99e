#include "keltopc_host/logic/startup.hpp"

#include <vector>

namespace keltopc_host::logic::startup {

void TrackingInput::inject(std::uint64_t serial, const sarvin_wire::InputFrame& event,
                           const keltopc_host_core::platform::DisplayGeom& geometry) {
  {
    std::lock_guard lock(mutex_);
    serials_.insert(serial);
  }
  injector_->inject(serial, event, geometry);
}

void TrackingInput::release_all(std::uint64_t serial) {
  injector_->release_all(serial);
  std::lock_guard lock(mutex_);
  serials_.erase(serial);
}

void TrackingInput::release_all_known() {
  std::set<std::uint64_t> serials;
  {
    std::lock_guard lock(mutex_);
    serials.swap(serials_);
  }
  for (const std::uint64_t serial : serials) {
    injector_->release_all(serial);
  }
}

void PairingLinkMarker::clear_link(clipboard::ClipboardPort& port, clipboard::Window owner) {
  const std::optional<std::uint32_t> now = clipboard::sequence_number(port);
  const std::optional<std::uint32_t> marked = std::exchange(marker_, std::nullopt);
  if (now && marked == now) {
    // Nobody has copied anything since the link: it is still there.
    (void)clipboard::empty(port, owner);
  }
}

namespace detail {

namespace {

boost::asio::awaitable<void> bounded(std::chrono::milliseconds limit,
                                     boost::asio::awaitable<void> work) {
  try {
    (void)co_await support::run_with_timeout(limit, "shutdown step", std::move(work));
  } catch (...) {
    // A step that fails is as finished as one that succeeds: shutdown goes on.
  }
}

boost::asio::awaitable<void> agent_shutdown(
    std::shared_ptr<keltopc_host_core::platform::AgentHost> agent) {
  co_await agent->shutdown();
}

}  // namespace

void wait_on(const boost::asio::any_io_executor& runtime, std::chrono::milliseconds limit,
             boost::asio::awaitable<void> work) {
  auto waiter = support::spawn(runtime, "shutdown wait", bounded(limit, std::move(work)));
  (void)waiter.wait();
}

boost::asio::awaitable<void> agent_and_start(
    std::shared_ptr<keltopc_host_core::platform::AgentHost> agent,
    std::optional<support::Task<void>> start) {
  // Side by side: the start task shuts down a host that finishes starting meanwhile.
  auto executor = co_await boost::asio::this_coro::executor;
  auto agent_done = support::spawn(executor, "agent shutdown", agent_shutdown(std::move(agent)));
  if (start) {
    (void)co_await start->join();
  }
  (void)co_await agent_done.join();
}

}  // namespace detail

}  // namespace keltopc_host::logic::startup
