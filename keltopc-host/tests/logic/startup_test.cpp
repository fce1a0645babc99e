/*
 * Covers how the host is started in the background and how the program shuts down, whatever stage
 * the start has reached. A slot shared by both sides decides who owns the host: start_host puts it
 * in, shutdown takes it out, and a host that arrives too late is handed back to be shut down.
 * ShutdownCore then waits for the host or the agent up to a limit, releasing held input before and
 * after the wait, and removes a copied pairing link from the clipboard. Fakes record the calls,
 * and holds keep a coroutine at a chosen point, so the order of events does not depend on timing.
 */
#include "keltopc_host/logic/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "keltopc_host_core/host.hpp"
#include "support/broadcast.hpp"
#include "testing/desktop_ports.hpp"
#include "testing/fake_platform.hpp"
#include "testing/hold.hpp"
#include "testing/runtime.hpp"

// The tray uses these with the real host.
template class keltopc_host::logic::startup::HostSlot<keltopc_host_core::host::Host>;
// The tests below run on FakeHost. Instantiating the templates explicitly compiles their members
// for the real host too, so a mismatch with its interface breaks the build here.
template class keltopc_host::logic::startup::ShutdownCore<keltopc_host_core::host::Host>;
template boost::asio::awaitable<void> keltopc_host::logic::startup::start_host(
    std::shared_ptr<keltopc_host::logic::startup::HostSlot<keltopc_host_core::host::Host>>,
    keltopc_host::logic::startup::HostStarter<keltopc_host_core::host::Host>,
    keltopc_host::logic::startup::StartReport<keltopc_host_core::host::Host>);

namespace {

namespace asio = boost::asio;
namespace su = keltopc_host::logic::startup;
namespace platform = keltopc_host_core::platform;
using keltopc_host_core::HostError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Locked because the calls are logged on the runtime's threads while the test reads them on its
// own.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy, so a matcher can go through the list without holding the lock.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A host as shutdown sees it: it records what it is asked.
struct FakeHost {
  // Shared, so a host that is copied or moved through the slot still writes to the log the test
  // reads.
  std::shared_ptr<CallLog> log;
  std::string name;

  void stop_pairing() const { log->add(name + " stop_pairing"); }
  // An awaitable does nothing until it is awaited, so this entry proves that the shutdown really
  // ran and was not merely created.
  [[nodiscard]] asio::awaitable<void> shutdown() const {
    log->add(name + " shutdown");
    co_return;
  }
};

// An agent host whose shutdown runs a test's hook and can be held until the test lets go.
class ScriptedAgent final : public platform::AgentHost {
 public:
  // Runs on a runtime thread before the hold is reached. A test uses it to act at a moment when
  // shutdown is known to be waiting.
  std::function<void()> on_shutdown;
  testing::Hold hold;

  // Counted on entry, so a call that is stuck in the hold is included.
  [[nodiscard]] std::size_t shutdown_calls() const { return shutdown_calls_.load(); }

  // The members from here to set_paused only satisfy the interface; the shutdown tests need
  // nothing from them.
  asio::awaitable<std::vector<sarvin_wire::ControlFrame>> handle(platform::PeerCtx,
                                                                 sarvin_wire::ControlFrame) override {
    co_return std::vector<sarvin_wire::ControlFrame>{};
  }
  support::BroadcastReceiver<platform::AgentPush> subscribe() override { return pushes_.subscribe(); }
  asio::awaitable<void> peer_revoked(platform::PeerId) override { co_return; }
  platform::AgentStatus status() override { return {}; }
  void set_paused(bool) override {}
  asio::awaitable<void> shutdown() override {
    ++shutdown_calls_;
    if (on_shutdown) {
      on_shutdown();
    }
    // Kept in a named variable so that what pass() returns lives until the coroutine ends.
    auto call = co_await hold.pass();
  }

 private:
  // Atomic because it is raised on a runtime thread and read by the test's thread.
  std::atomic<std::size_t> shutdown_calls_{0};
  support::BroadcastSender<platform::AgentPush> pushes_{4};
};

sarvin_wire::InputFrame key_down() { return sarvin_wire::input::HidKeyDown{0x04, 0}; }

// --- HostSlot --------------------------------------------------------------------------------

TEST(HostSlotTest, TransitionsFollowTheStart) {
  auto log = std::make_shared<CallLog>();
  {
    // Normal life of a slot: started returns nothing when it takes the host and returns the host
    // when it refuses it, so the caller knows who has to shut it down.
    su::HostSlot<FakeHost> slot;
    EXPECT_EQ(slot.state(), su::SlotState::Starting);
    EXPECT_FALSE(slot.started(FakeHost{log, "a"}).has_value());
    EXPECT_EQ(slot.state(), su::SlotState::Running);
    slot.failed();  // too late to fail
    EXPECT_EQ(slot.state(), su::SlotState::Running);
    auto refused = slot.started(FakeHost{log, "b"});  // a second host is handed back
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->name, "b");
    auto found = slot.stop();
    ASSERT_TRUE(std::holds_alternative<FakeHost>(found));
    EXPECT_EQ(std::get<FakeHost>(found).name, "a");
    EXPECT_EQ(slot.state(), su::SlotState::Stopped);
    // The host was moved out by the first stop, so a second one finds nothing and cannot shut it
    // down twice.
    EXPECT_TRUE(std::holds_alternative<su::NothingToStop>(slot.stop()));
  }
  {
    su::HostSlot<FakeHost> slot;
    // Stopping during the start moves the slot to Stopped at once. The host that arrives
    // afterwards is therefore refused, and a late failure does not change the state either.
    EXPECT_TRUE(std::holds_alternative<su::StartInProgress>(slot.stop()));
    auto late = slot.started(FakeHost{log, "late"});
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(slot.state(), su::SlotState::Stopped);
    slot.failed();
    EXPECT_EQ(slot.state(), su::SlotState::Stopped);
  }
  {
    su::HostSlot<FakeHost> slot;
    slot.failed();
    EXPECT_EQ(slot.state(), su::SlotState::Failed);
    // A failed slot is final for the start as well: a host that turns up later is handed back.
    EXPECT_TRUE(slot.started(FakeHost{log, "late"}).has_value());
    EXPECT_EQ(slot.state(), su::SlotState::Failed);
    // There is nothing to stop after a failure, yet the state still moves on to Stopped.
    EXPECT_TRUE(std::holds_alternative<su::NothingToStop>(slot.stop()));
    EXPECT_EQ(slot.state(), su::SlotState::Stopped);
  }
  // The slot only passes hosts around. Calling shutdown on a host is left to whoever receives it.
  EXPECT_THAT(log->calls(), IsEmpty());
}

// --- start_host ------------------------------------------------------------------------------

class StartHostTest : public ::testing::Test {
 protected:
  using Outcome = std::expected<FakeHost, std::string>;

  // Runs one start to its end and returns what was reported; an empty result means that the report
  // was never called. The callback writes to a local by reference, which works because run returns
  // only after the coroutine is done.
  std::optional<Outcome> run(su::HostStarter<FakeHost> start) {
    std::optional<Outcome> reported;
    runtime_.run(su::start_host<FakeHost>(slot_, std::move(start),
                                          [&](Outcome outcome) { reported = std::move(outcome); }));
    return reported;
  }

  testing::Runtime runtime_{2};
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<su::HostSlot<FakeHost>> slot_ = std::make_shared<su::HostSlot<FakeHost>>();
};

TEST_F(StartHostTest, AStartedHostIsReportedAndRuns) {
  // Copied to a local so that the lambda can capture the pointer itself instead of the fixture.
  auto log = log_;
  auto reported = run([log]() -> asio::awaitable<std::expected<FakeHost, HostError>> {
    co_return FakeHost{log, "host"};
  });
  ASSERT_TRUE(reported && reported->has_value());
  EXPECT_EQ((*reported)->name, "host");
  EXPECT_EQ(slot_->state(), su::SlotState::Running);
}

TEST_F(StartHostTest, FailuresAndCrashesAreReportedAsTheHostNotStarting) {
  auto reported = run([]() -> asio::awaitable<std::expected<FakeHost, HostError>> {
    co_return std::unexpected(HostError::failed("could not bind the LAN listener"));
  });
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(*reported, std::unexpected(std::string(
                           "the host did not start: could not bind the LAN listener")));
  EXPECT_EQ(slot_->state(), su::SlotState::Failed);

  // The co_return that is never reached makes this lambda a coroutine. Without it the exception
  // would leave the call itself instead of the awaiting of its result.
  auto crashed = run([]() -> asio::awaitable<std::expected<FakeHost, HostError>> {
    throw std::runtime_error("peers.dat vanished");
    co_return std::unexpected(HostError::failed("unreachable"));
  });
  ASSERT_TRUE(crashed.has_value());
  // The slot is already Failed from the first start, and the second problem is reported all the
  // same, with the exception's text behind the prefix.
  EXPECT_EQ(*crashed, std::unexpected(std::string(
                          "the host did not start: start panicked: peers.dat vanished")));
}

TEST_F(StartHostTest, AHostStartedAfterTheSlotStoppedIsShutDownUnreported) {
  (void)slot_->stop();
  auto log = log_;
  auto reported = run([log]() -> asio::awaitable<std::expected<FakeHost, HostError>> {
    co_return FakeHost{log, "late"};
  });
  // No report at all, neither success nor failure: the program is already stopping, and the log
  // shows that the host was still shut down.
  EXPECT_FALSE(reported.has_value());
  EXPECT_THAT(log_->calls(), ElementsAre("late shutdown"));
}

// --- ShutdownCore ----------------------------------------------------------------------------

class ShutdownTest : public ::testing::Test {
 protected:
  static constexpr keltopc_host::logic::clipboard::Window kWindow = 0x1234;

  // Far beyond what the waits take: only the test that means its limit to pass sets a short one.
  su::ShutdownCore<FakeHost> core(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // Built on request from the fixture's parts, so a test can prepare the slot, agent and input
    // first.
    return su::ShutdownCore<FakeHost>(runtime_.executor(), slot_, agent_, input_, clipboard_,
                                      kWindow, su::ShutdownLimits{limit});
  }

  testing::Runtime runtime_{2};
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<su::HostSlot<FakeHost>> slot_ = std::make_shared<su::HostSlot<FakeHost>>();
  std::shared_ptr<ScriptedAgent> agent_ = std::make_shared<ScriptedAgent>();
  std::shared_ptr<testing::FakeInputSink> injector_ = std::make_shared<testing::FakeInputSink>();
  // Wraps injector_, so it must be declared after it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<su::TrackingInput> input_ = std::make_shared<su::TrackingInput>(injector_);
  testing::FakeClipboardPort clipboard_;
};

TEST_F(ShutdownTest, ARunningHostStopsPairingAndShutsDownBetweenTwoReleases) {
  ASSERT_FALSE(slot_->started(FakeHost{log_, "host"}).has_value());
  // Two sessions hold a key. Session 9 releases its own, so shutdown has only session 7 left to
  // release.
  input_->inject(7, key_down(), {});
  input_->inject(9, key_down(), {});
  input_->release_all(9);  // a session that ended released its own input

  auto shutdown = core();
  shutdown.shut_down();
  EXPECT_THAT(log_->calls(), ElementsAre("host stop_pairing", "host shutdown"));
  EXPECT_EQ(agent_->shutdown_calls(), 0U);  // the host's own shutdown ends with the agent's
  // 9 comes from the test's own call and 7 from shutdown. Each appears once although shutdown
  // releases twice, so a session already released is not released again.
  EXPECT_THAT(injector_->released(), ElementsAre(9, 7));
  EXPECT_EQ(slot_->state(), su::SlotState::Stopped);
  EXPECT_TRUE(shutdown.done());

  shutdown.shut_down();  // once only
  EXPECT_EQ(log_->calls().size(), 2U);
}

TEST_F(ShutdownTest, AStartEndingInsideTheWaitShutsItsHostDown) {
  // Keeps the start pending. The lambda below captures a copy, and releasing this one lets that
  // copy pass, so both share one state.
  testing::Hold start_gate;
  start_gate.hold();
  std::vector<std::string> reports;
  auto log = log_;
  su::HostStarter<FakeHost> start = [log, start_gate]() mutable
      -> asio::awaitable<std::expected<FakeHost, HostError>> {
    auto call = co_await start_gate.pass();
    co_return FakeHost{log, "late"};
  };
  // Started as a separate task, as the shutdown has to meet a start that is still running.
  auto task = support::spawn(runtime_.executor(), "start",
                             su::start_host<FakeHost>(slot_, std::move(start),
                                                      [&](std::expected<FakeHost, std::string> r) {
                                                        reports.push_back(r ? r->name : r.error());
                                                      }));
  // The start finishes only once shutdown has begun waiting.
  agent_->on_shutdown = [&] { start_gate.release(); };

  auto shutdown = core();
  // Must come before shut_down: this is the task it waits for when the slot says that a start is
  // in progress.
  shutdown.set_start_task(std::move(task));
  shutdown.shut_down();
  // No host was running to stop the agent as part of its own shutdown, so the agent is asked
  // directly.
  EXPECT_EQ(agent_->shutdown_calls(), 1U);
  // There is no stop_pairing entry: the late host never ran in the slot, and start_host just shuts
  // it down.
  EXPECT_THAT(log_->calls(), ElementsAre("late shutdown"));
  EXPECT_THAT(reports, IsEmpty());
  EXPECT_EQ(slot_->state(), su::SlotState::Stopped);
}

TEST_F(ShutdownTest, AnAgentThatNeverStopsIsLeftBehindAtTheLimit) {
  // With no host in the slot, the wait is for the agent alone.
  slot_->failed();
  agent_->hold.hold();
  // A session still injecting while shutdown waits.
  input_->inject(1, key_down(), {});
  std::vector<std::uint64_t> released_during_wait;
  agent_->on_shutdown = [&] {
    // Copied inside the wait, which separates the release made before it from the one made after
    // it.
    released_during_wait = injector_->released();
    // Arrives after the first release. Without a second one, this key would stay down once the
    // program is gone.
    input_->inject(2, key_down(), {});
  };
  const std::string link = "https://pair.example/#k=1";
  // The returned sequence number identifies this copy on the clipboard, and the marker below
  // remembers it.
  auto sequence = keltopc_host::logic::clipboard::copy_private_text(clipboard_, kWindow, link);
  ASSERT_TRUE(sequence.has_value());

  // Short because here the limit is meant to run out; the agent is held and would never finish in
  // time.
  auto shutdown = core(std::chrono::milliseconds(50));
  shutdown.link_marker().set(*sequence);
  shutdown.shut_down();
  EXPECT_EQ(agent_->shutdown_calls(), 1U);
  EXPECT_EQ(agent_->hold.waiting(), 1U);  // still inside: shutdown went on without it
  EXPECT_THAT(released_during_wait, ElementsAre(1));
  // 1 was released before the wait and 2 after it, and 1 is not repeated.
  EXPECT_THAT(injector_->released(), ElementsAre(1, 2));
  EXPECT_TRUE(clipboard_.contents().empty());  // the link was still there: removed
  EXPECT_FALSE(shutdown.link_marker().value().has_value());
  // Lets the parked coroutine finish, so it is not left waiting when the fixture is torn down.
  agent_->hold.release();
}

TEST_F(ShutdownTest, TheClipboardIsLeftAloneOnceSomethingElseWasCopied) {
  (void)slot_->stop();  // nothing to stop: only the agent is awaited
  auto sequence = keltopc_host::logic::clipboard::copy_private_text(clipboard_, kWindow, "link");
  ASSERT_TRUE(sequence.has_value());
  auto shutdown = core();
  shutdown.link_marker().set(*sequence);
  // Replaces the link with other content, so the clipboard no longer matches the remembered
  // sequence number.
  clipboard_.put_text_units(std::u16string(u"mine") + u'\0');

  shutdown.shut_down();
  EXPECT_EQ(agent_->shutdown_calls(), 1U);
  EXPECT_FALSE(clipboard_.contents().empty());
  // The mark is dropped even though nothing was removed, so a later call cannot act on an outdated
  // number.
  EXPECT_FALSE(shutdown.link_marker().value().has_value());
}

TEST(PairingLinkMarkerTest, OnlyTheLastCopyCounts) {
  testing::FakeClipboardPort clipboard;
  su::PairingLinkMarker marker;
  // The same text is copied twice, so the two copies can only be told apart by their sequence
  // numbers.
  auto first = keltopc_host::logic::clipboard::copy_private_text(clipboard, 1, "link");
  auto second = keltopc_host::logic::clipboard::copy_private_text(clipboard, 1, "link");
  ASSERT_TRUE(first && second);
  marker.set(*first);
  marker.set(*second);
  EXPECT_EQ(marker.value(), *second);
  // Empties the clipboard because the mark belongs to the latest copy, then forgets the mark.
  marker.clear_link(clipboard, 1);
  EXPECT_TRUE(clipboard.contents().empty());
  EXPECT_EQ(clipboard.last_owner(), 1U);

  // No mark: nothing is emptied.
  ASSERT_TRUE(keltopc_host::logic::clipboard::copy_private_text(clipboard, 1, "link"));
  // The mark went with the first call, so this one leaves the clipboard alone although it holds
  // the same text again.
  marker.clear_link(clipboard, 1);
  EXPECT_FALSE(clipboard.contents().empty());
}

}  // namespace
