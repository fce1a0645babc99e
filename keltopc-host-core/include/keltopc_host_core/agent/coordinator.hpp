// The run coordinator: the host's agent tasks, one at a time. Phones and the schedule runner
// submit pending runs; the coordinator queues them in arrival order, starts the next one on an
// operating-system thread of its own through a RunExecutor, relays each run's progress to every
// session as task-event pushes (approval questions as cards), announces runs that could not
// start, delivers the owner's answers, stops all work on request and drops a revoked device's
// work. Its state sits behind one lock that is never held across a wait or a run; run threads
// reach it only through its message queue, and one that outlives the coordinator finds its
// messages dropped. Every operation is safe from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_core/backend.hpp"
#include "agent_core/emitter.hpp"
#include "keltopc_host_core/platform.hpp"
#include "sarvinmac_agent/lib.hpp"
#include "sarvinmac_agent/run.hpp"
#include "support/broadcast.hpp"
#include "support/channel.hpp"
#include "support/named_lock.hpp"
#include "support/oneshot.hpp"
#include "support/secret.hpp"

namespace keltopc_host_core::agent::coordinator {

using sarvinmac_agent::run::RunHandle;
using sarvinmac_agent::run::RunRequest;

// Task-event kinds, the first byte of a task-event frame.
inline constexpr std::uint8_t kKindStarted = 0;
inline constexpr std::uint8_t kKindNeedsPin = 3;
inline constexpr std::uint8_t kKindDone = 4;
inline constexpr std::uint8_t kKindError = 5;

// The capability bit of phones that show approval cards.
inline constexpr std::uint8_t kCardsCapability = 0;
// The newest events a run keeps for its snapshot.
inline constexpr std::size_t kMaxEvents = 120;
// Task-event texts above this many bytes are clipped (approval cards never are).
inline constexpr std::size_t kTaskEventLimit = 65246;
// The byte budget of one JSON reply.
inline constexpr std::size_t kSnapshotBudget = 65249;
// A prompt longer than this is clipped before events are given up for it.
inline constexpr std::size_t kSnapshotPromptLimit = 4000;

inline constexpr std::string_view kBuiltinPersona =
    "You are Orrin, the user's personal computer assistant. Be composed, precise, and dry \u2014 a "
    "capable colleague, not a cheerful chatbot. Narrate only what matters: say what you are about "
    "to do, then what happened. No filler, no apologies, no restating the request. Address the "
    "user directly. If a task is ambiguous or risky, say so in one sentence and ask rather than "
    "guess. Finish with a single line stating the outcome.";
inline constexpr std::string_view kNoKeyText = "No API key configured for the selected provider.";
inline constexpr std::string_view kQueueFullText = "Too many tasks are waiting; try again later.";
// Runs that may wait behind the current one; each holds up to a frame of prompt.
inline constexpr std::size_t kMaxQueued = 32;
inline constexpr std::string_view kStoppedText = "Stopped.";

// One queued request.
struct PendingRun {
  // Where the run's final text goes (the schedule runner's way to learn it). A run that never
  // started gets its reason here instead.
  std::optional<support::OneshotSender<std::string>> reply;
  std::string prompt;
  std::string workspace;  // empty: none
  std::string origin_id;  // the device's peer id in lower-case hex, or the schedule runner's id
  std::uint8_t origin_kind = 0;  // 0 peer, 1 schedule, 2 briefing
  std::uint8_t reach = 0;        // 0, 1 or 2
};

struct RecordedEvent {
  std::string text;
  std::uint8_t kind = 0;
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

// Executes one run to its end on the calling thread (a run thread of the coordinator) and
// returns its exit code. It reports its failures through the exit code and the handle's error,
// never by throwing. A handle cancelled before the start ends the run with 8.
class RunExecutor {
 public:
  virtual ~RunExecutor() = default;
  virtual std::int32_t run(std::shared_ptr<RunHandle> handle, RunRequest request,
                           support::SecretBytes api_key,
                           std::unique_ptr<agent_core::agent::Emitter> emitter) = 0;
};

// Makes the computer backend of one run; none lets the run make the desktop backend.
using BackendFactory = std::function<std::shared_ptr<agent_core::backend::ComputerBackend>()>;

// The executor of the host's runs: each run asks the factory for its backend and goes through
// the agent runtime's host door on the calling thread, in `environment` (the machine's own
// unless a test gives another).
class FfiExecutor final : public RunExecutor {
 public:
  explicit FfiExecutor(
      BackendFactory factory,
      sarvinmac_agent::RunEnvironment environment = sarvinmac_agent::production_environment())
      : factory_(std::move(factory)), environment_(std::move(environment)) {}

  std::int32_t run(std::shared_ptr<RunHandle> handle, RunRequest request,
                   support::SecretBytes api_key,
                   std::unique_ptr<agent_core::agent::Emitter> emitter) override;

 private:
  BackendFactory factory_;
  sarvinmac_agent::RunEnvironment environment_;
};

[[nodiscard]] std::shared_ptr<RunExecutor> default_executor(BackendFactory factory);

// The coordinator's mutable state.
struct Inner {
  std::deque<PendingRun> queue;
  std::uint64_t generation_counter = 0;
  std::optional<std::uint64_t> current_generation;
  bool running = false;
  std::optional<std::string> prompt;
  std::optional<sarvinmac_agent::run::Origin> origin;
  std::shared_ptr<RunHandle> handle;
  std::vector<RecordedEvent> events;  // oldest first
  // Approval ids of the current run awaiting an answer, with their deadline in Unix seconds
  // (0: until the run ends).
  std::map<std::string, std::uint64_t, std::less<>> card_ids;
};

// Messages from run threads.
struct EventMsg {
  std::string text;
  std::uint8_t kind = 0;
  std::uint64_t generation = 0;
};
struct FinishedMsg {
  std::optional<std::string> error;
  std::uint64_t generation = 0;
  std::int32_t exit_code = 0;
};
using CoordinatorMsg = std::variant<EventMsg, FinishedMsg>;

using ModelLookup = std::function<std::optional<std::string>()>;
using KeyLookup = std::function<std::optional<support::SecretBytes>()>;

// What the coordinator asks of its surroundings besides its collaborators.
struct Hooks {
  // Unix seconds now, for the deadlines of approval cards.
  std::function<std::uint64_t()> now_unix;
  // Runs `body` on a new operating-system thread that nobody joins. Tests give one that keeps
  // the thread to wait for it.
  std::function<void(std::function<void()> body)> start_thread;
};

// The stack of a run's thread, where the step loop, the model client with its TLS and JSON
// readers, the tool servers' clients and the policy engine run. A thread's stack is otherwise the
// executable's default on Windows, fixed when it is linked for whatever the main thread needs, and
// an overflow there ends the whole host with every phone session. 8 MiB is what a thread gets on
// Linux, where the tests run all of this under the sanitizers; Windows commits only the pages a
// thread touches, so the rest of the reserve costs address space alone.
inline constexpr std::size_t kRunThreadStack = std::size_t{8} << 20;

// The default hooks: the system clock and detached threads of kRunThreadStack bytes of stack (a
// thread that cannot be created ends the process).
[[nodiscard]] Hooks default_hooks();

// `text` when at most `limit` bytes; else cut at the last character boundary not above `limit`
// with "…" appended (limit + 3 bytes at most). Ill-formed UTF-8 is replaced first.
[[nodiscard]] std::string clip_text(std::string_view text, std::size_t limit);

// The text pushed for a run that ended with `exit_code` before it got going (3 to 7), or
// nothing.
[[nodiscard]] std::optional<std::string> announcement(std::int32_t exit_code,
                                                      const std::optional<std::string>& error);

// The queued notice for a run with `ahead` runs before it.
[[nodiscard]] std::string queued_notice(std::size_t ahead);

class Coordinator : public std::enable_shared_from_this<Coordinator> {
  struct Private {};

 public:
  // Starts the event loop on `executor`.
  [[nodiscard]] static std::shared_ptr<Coordinator> new_(
      const boost::asio::any_io_executor& executor,
      support::BroadcastSender<platform::AgentPush> push, std::string store_folder,
      std::optional<std::string> persona, ModelLookup active_model,
      std::shared_ptr<RunExecutor> run_executor, KeyLookup api_key, Hooks hooks = default_hooks());

  Coordinator(Private, const boost::asio::any_io_executor& executor,
              support::BroadcastSender<platform::AgentPush> push, std::string store_folder,
              std::optional<std::string> persona, ModelLookup active_model,
              std::shared_ptr<RunExecutor> run_executor, KeyLookup api_key, Hooks hooks);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Starts the run when nothing runs, else queues it and pushes the queued notice; with
  // kMaxQueued runs waiting already, refuses it with an error event (kQueueFullText, also its
  // reply) instead.
  [[nodiscard]] boost::asio::awaitable<void> submit(PendingRun run);
  // Empties the queue and cancels the current run.
  [[nodiscard]] boost::asio::awaitable<void> stop_all();
  // Drops the queued runs of that device and cancels its current run.
  [[nodiscard]] boost::asio::awaitable<void> peer_revoked(platform::PeerId peer);
  // Delivers the owner's answer; true when the run took it.
  [[nodiscard]] boost::asio::awaitable<bool> respond_pin(std::string answer, std::string card_id,
                                                         bool remember, std::string device);
  // Broadcasts one task event to every session, clipped unless it is an approval card.
  void push_task_event(std::uint8_t kind, std::string_view text);
  // The snapshot of the current run within the reply budget.
  [[nodiscard]] boost::asio::awaitable<std::string> snapshot_json_async();

  // (running, queued), read without the lock.
  [[nodiscard]] std::pair<bool, std::uint32_t> running_or_queued_sync() const;
  [[nodiscard]] std::shared_ptr<Coordinator> arc();

 private:
  using ReplySlot = support::NamedMutex<std::optional<support::OneshotSender<std::string>>>;
  using MessageQueue = support::Channel<CoordinatorMsg>;

  // The loop holds the coordinator only weakly, and each spawned task a strong reference.
  static boost::asio::awaitable<void> event_loop(std::weak_ptr<Coordinator> weak,
                                                 std::shared_ptr<MessageQueue> messages);
  static boost::asio::awaitable<void> run_one(std::shared_ptr<Coordinator> self, PendingRun run);
  static boost::asio::awaitable<void> drain(std::shared_ptr<Coordinator> self);
  [[nodiscard]] bool respond_locked(const std::string& answer, const std::string& card_id,
                                    bool remember, const std::string& device);
  void on_task_event(EventMsg event);
  void on_run_finished(const FinishedMsg& finished);
  void finish_generation(std::uint64_t generation);
  void poll_drain();
  void push_card(std::string_view text);
  void sync_queue_metrics(const Inner& inner);
  [[nodiscard]] RunRequest build_request(const PendingRun& run);
  void start_run_thread(std::shared_ptr<RunHandle> handle, RunRequest request,
                        support::SecretBytes key, std::shared_ptr<ReplySlot> reply,
                        std::uint64_t generation);

  boost::asio::any_io_executor executor_;
  support::BroadcastSender<platform::AgentPush> push_;
  std::string store_folder_;
  std::optional<std::string> persona_;
  ModelLookup active_model_;
  std::shared_ptr<RunExecutor> run_executor_;
  KeyLookup api_key_;
  Hooks hooks_;
  std::shared_ptr<MessageQueue> messages_;
  support::NamedMutex<Inner> inner_{"coordinator state"};
  // The queue length times two, plus one while a run is current: one word, so that a reader
  // never pairs a new queue length with an old running flag (idle between two runs).
  std::atomic<std::uint64_t> mirror_{0};
};

// The snapshot of `inner` in at most `budget` bytes (or the smallest snapshot there is): "{}"
// while nothing runs; else the prompt, the queue length and the newest events that fit, the
// prompt and then the newest event's text shortened when even one event does not fit.
[[nodiscard]] std::string snapshot_json(const Inner& inner, std::size_t budget);

// {"events":[...],"prompt":...,"queued":...,"running":true}, compact.
[[nodiscard]] std::string render_snapshot(std::string_view prompt, std::uint64_t queued,
                                          std::span<const RecordedEvent> events);

// {"kind":...,"text":...}, compact.
[[nodiscard]] std::string snapshot_event(std::uint8_t kind, std::string_view text);

}  // namespace keltopc_host_core::agent::coordinator
