// How far the start of the host core has come (`HostSlot`), the task that starts it, the input
// sink that remembers which sessions injected input, the pairing link's clipboard marker, and
// the one shutdown sequence (`ShutdownCore`) that Quit and the end of the Windows session share.
// `HostSlot` and `TrackingInput` are safe from any thread. `ShutdownCore` and the marker belong
// to the UI thread: shut_down() blocks it on the runtime, each wait within `ShutdownLimits`,
// and must never run on a runtime thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "keltopc_host/logic/clipboard.hpp"
#include "keltopc_host_core/host_error.hpp"
#include "keltopc_host_core/platform.hpp"
#include "support/task.hpp"
#include "support/timeout.hpp"

namespace keltopc_host::logic::startup {

// --- Host slot -------------------------------------------------------------------------------

enum class SlotState : std::uint8_t { Starting, Running, Failed, Stopped };

// What stop() found in the slot.
struct StartInProgress {
  bool operator==(const StartInProgress&) const = default;
};
struct NothingToStop {
  bool operator==(const NothingToStop&) const = default;
};

// The state of the host core's start, shared by the tray, the start task and the shutdown.
// Every operation takes the lock for one read and write and never waits.
template <typename H>
class HostSlot {
 public:
  using Found = std::variant<H, StartInProgress, NothingToStop>;

  // Starting becomes Running with `host`. In any other state the host is handed back, for the
  // caller to shut down.
  [[nodiscard]] std::optional<H> started(H host) {
    std::lock_guard lock(mutex_);
    if (state_ != SlotState::Starting) {
      return host;
    }
    state_ = SlotState::Running;
    host_.emplace(std::move(host));
    return std::nullopt;
  }

  // Starting becomes Failed; other states stay.
  void failed() {
    std::lock_guard lock(mutex_);
    if (state_ == SlotState::Starting) {
      state_ = SlotState::Failed;
    }
  }

  // Any state becomes Stopped; returns the running host, or what else was there.
  [[nodiscard]] Found stop() {
    std::lock_guard lock(mutex_);
    const SlotState was = std::exchange(state_, SlotState::Stopped);
    if (was == SlotState::Running) {
      Found found(std::move(*host_));
      host_.reset();
      return found;
    }
    if (was == SlotState::Starting) {
      return StartInProgress{};
    }
    return NothingToStop{};
  }

  [[nodiscard]] SlotState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  SlotState state_ = SlotState::Starting;
  std::optional<H> host_;
};

// --- Host start ------------------------------------------------------------------------------

template <typename H>
using HostStarter =
    std::function<boost::asio::awaitable<std::expected<H, keltopc_host_core::HostError>>()>;
// Told the started host, or the text of the start's failure ("the host did not start: ...").
template <typename H>
using StartReport = std::function<void(std::expected<H, std::string>)>;

// The start task: runs `start` as a task of its own, then records the outcome in `slot` and
// reports it. A host that starts after the slot was stopped is shut down here and never
// reported. `H` offers `awaitable<void> shutdown()`.
template <typename H>
boost::asio::awaitable<void> start_host(std::shared_ptr<HostSlot<H>> slot, HostStarter<H> start,
                                        StartReport<H> report) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto task = support::spawn(executor, "host start", start());
  auto joined = co_await task.join();

  std::optional<std::string> failure;
  if (!joined) {
    failure = fmt::format("start panicked: {}", joined.error().code == support::TaskErrc::aborted
                                                    ? std::string("the start was cancelled")
                                                    : joined.error().message);
  } else if (!*joined) {
    failure = joined->error().text();
  }
  if (failure) {
    slot->failed();
    report(std::unexpected(fmt::format("the host did not start: {}", *failure)));
    co_return;
  }

  H host = std::move(**joined);
  std::optional<H> refused = slot->started(host);
  if (refused) {
    co_await refused->shutdown();
    co_return;
  }
  report(std::move(host));
}

// --- Held input ------------------------------------------------------------------------------

// The input sink the host core uses: forwards to the injector and remembers every session
// serial that injected since its last release, so that shutdown can release them all. The set's
// lock is never held across a call to the injector.
class TrackingInput final : public keltopc_host_core::platform::InputSink {
 public:
  explicit TrackingInput(std::shared_ptr<keltopc_host_core::platform::InputSink> injector)
      : injector_(std::move(injector)) {}

  void inject(std::uint64_t serial, const sarvin_wire::InputFrame& event,
              const keltopc_host_core::platform::DisplayGeom& geometry) override;
  void release_all(std::uint64_t serial) override;
  // Releases every remembered serial (each waits for the injector's acknowledgement) and
  // forgets them.
  void release_all_known();

 private:
  std::shared_ptr<keltopc_host_core::platform::InputSink> injector_;
  std::mutex mutex_;
  std::set<std::uint64_t> serials_;
};

// --- Pairing link on the clipboard -----------------------------------------------------------

// The clipboard's sequence number right after the pairing link was copied. When pairing or the
// application ends, the clipboard is emptied only if nobody has changed it since.
class PairingLinkMarker {
 public:
  // After a copy of the link; replaces an earlier mark.
  void set(std::uint32_t sequence) { marker_ = sequence; }
  [[nodiscard]] std::optional<std::uint32_t> value() const { return marker_; }

  // Takes the mark out and empties the clipboard (as `owner`) when it still holds the link.
  // A clipboard that cannot be read clears the mark and nothing else; errors are ignored.
  void clear_link(clipboard::ClipboardPort& port, clipboard::Window owner);

 private:
  std::optional<std::uint32_t> marker_;
};

// --- Shutdown --------------------------------------------------------------------------------

struct ShutdownLimits {
  // Each of the shutdown's waits on the host, the agent and the start task.
  std::chrono::milliseconds wait{3000};
};

namespace detail {

// Blocks the calling thread until `work` has finished on `runtime` or `limit` has passed;
// work still running then is left to end by itself. The outcome is not looked at.
void wait_on(const boost::asio::any_io_executor& runtime, std::chrono::milliseconds limit,
             boost::asio::awaitable<void> work);

// The agent host's shutdown, and the start task alongside it when there is one.
boost::asio::awaitable<void> agent_and_start(
    std::shared_ptr<keltopc_host_core::platform::AgentHost> agent,
    std::optional<support::Task<void>> start);

}  // namespace detail

// The one shutdown sequence. `H` offers `void stop_pairing()` (closing an open pairing window
// and telling the UI) and `awaitable<void> shutdown()` (which ends with the agent host's).
template <typename H>
class ShutdownCore {
 public:
  ShutdownCore(boost::asio::any_io_executor runtime, std::shared_ptr<HostSlot<H>> slot,
               std::shared_ptr<keltopc_host_core::platform::AgentHost> agent,
               std::shared_ptr<TrackingInput> input, clipboard::ClipboardPort& clipboard,
               clipboard::Window window, ShutdownLimits limits = {})
      : runtime_(std::move(runtime)),
        slot_(std::move(slot)),
        agent_(std::move(agent)),
        input_(std::move(input)),
        clipboard_(clipboard),
        window_(window),
        limits_(limits) {}

  ShutdownCore(const ShutdownCore&) = delete;
  ShutdownCore& operator=(const ShutdownCore&) = delete;

  // The task that starts the host; set once it is spawned (an earlier handle is dropped).
  void set_start_task(support::Task<void> task) { start_task_ = std::move(task); }
  [[nodiscard]] PairingLinkMarker& link_marker() { return marker_; }
  [[nodiscard]] bool done() const { return done_; }

  // Releases held input, stops the host as far as its start had come (each wait within the
  // limit), releases held input again and takes the pairing link off the clipboard. Runs once;
  // later calls return at once.
  void shut_down() {
    if (done_) {
      return;
    }
    done_ = true;
    input_->release_all_known();

    std::optional<support::Task<void>> start = std::exchange(start_task_, std::nullopt);
    auto found = slot_->stop();
    if (H* host = std::get_if<H>(&found)) {
      host->stop_pairing();
      detail::wait_on(runtime_, limits_.wait, shut_down_host(std::move(*host)));
    } else if (std::holds_alternative<StartInProgress>(found)) {
      detail::wait_on(runtime_, limits_.wait, detail::agent_and_start(agent_, std::move(start)));
    } else {
      detail::wait_on(runtime_, limits_.wait, detail::agent_and_start(agent_, std::nullopt));
    }

    input_->release_all_known();
    marker_.clear_link(clipboard_, window_);
  }

 private:
  static boost::asio::awaitable<void> shut_down_host(H host) { co_await host.shutdown(); }

  boost::asio::any_io_executor runtime_;
  std::shared_ptr<HostSlot<H>> slot_;
  std::shared_ptr<keltopc_host_core::platform::AgentHost> agent_;
  std::shared_ptr<TrackingInput> input_;
  clipboard::ClipboardPort& clipboard_;
  clipboard::Window window_;
  ShutdownLimits limits_;
  std::optional<support::Task<void>> start_task_;
  PairingLinkMarker marker_;
  bool done_ = false;
};

}  // namespace keltopc_host::logic::startup
