// One agent run as a host asks for it, and the shared handle through which the host follows
// it: status and outcome, cancellation, and the answers to the run's approval questions. The
// run's thread works through the handle while other threads cancel, answer and read it; every
// operation is safe from any thread. The outcome lock and the pending-approvals lock are never
// held together.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/agent.hpp"
#include "agent_core/backend.hpp"
#include "agent_core/bounds.hpp"
#include "agent_core/cancellation.hpp"
#include "agent_core/emitter.hpp"
#include "agent_core/llm.hpp"
#include "agent_core/memory.hpp"
#include "agent_core/policy.hpp"
#include "agent_core/task.hpp"
#include "agent_core/tool.hpp"
#include "support/oneshot.hpp"

namespace sarvinmac_agent::run {

enum class OriginKind : std::uint8_t { Peer = 0, Schedule = 1, Briefing = 2, Mcp = 3 };

// "peer", "schedule", "briefing", "mcp".
[[nodiscard]] std::string_view origin_kind_name(OriginKind kind);

// Who asked for a run: a phone by its peer id in hex, the schedule runner by its own id.
struct Origin {
  OriginKind kind = OriginKind::Peer;
  std::string id;
  friend bool operator==(const Origin&, const Origin&) = default;
};

struct RunRequest {
  std::string prompt;
  std::string store_dir;  // the task folder; the run's configuration is read from its parent
  Origin origin;
  std::optional<std::string> persona;
  std::optional<std::string> scope;  // the workspace's slug
  std::optional<std::vector<std::string>> allowed_tools;
  bool headless = false;
  bool attended = false;
  std::optional<std::string> model;
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::string> task_id;
  std::optional<agent_core::bounds::Reach> reach;

  // Reads a request from JSON text: unknown, repeated and missing keys are refused at both
  // levels, null is an absent optional value. Every error begins "request_json: " and names
  // the place it was found at; then the prompt, the task folder and the task id are checked.
  [[nodiscard]] static std::expected<RunRequest, std::string> parse(std::string_view text);

  // The run's loop settings for the model the provider chose. A run that the schedule or the
  // briefing asked for is never attended, whatever the request says.
  [[nodiscard]] agent_core::agent::AgentConfig config(std::string model) const;

  friend bool operator==(const RunRequest&, const RunRequest&) = default;
};

enum class Status : std::uint8_t {
  New = 0,
  Running = 1,
  Done = 2,
  Failed = 3,
  Cancelled = 4,
  Refused = 5,
  Halted = 6,
};

// Exit codes of a run.
inline constexpr std::int32_t kRcDone = 0;
inline constexpr std::int32_t kRcFailed = 1;
inline constexpr std::int32_t kRcBadRequest = 2;
inline constexpr std::int32_t kRcBackend = 3;
inline constexpr std::int32_t kRcTaskStore = 4;
inline constexpr std::int32_t kRcRuntime = 5;
inline constexpr std::int32_t kRcProvider = 6;
inline constexpr std::int32_t kRcRefused = 7;
inline constexpr std::int32_t kRcCancelled = 8;
inline constexpr std::int32_t kRcHalted = 9;
inline constexpr std::int32_t kRcInternal = 11;

// "new", "running", "done", "failed", "cancelled", "refused", "halted".
[[nodiscard]] std::string_view status_name(Status status);

struct Outcome {
  Status status = Status::New;
  std::optional<std::int32_t> rc;
  std::string text;
  std::optional<std::string> error;
  agent_core::llm::Usage usage;
  std::optional<std::string> model;
  std::optional<Origin> origin;
  std::optional<std::string> task_id;
};

// The services a run works with, assembled before its loop starts. Every client, pipe and tool
// goes before the loop and the pool whose threads serve them.
struct RunParts {
  // The pool that runs the model client's I/O.
  std::unique_ptr<boost::asio::thread_pool> pool;
  // Runs the loop and the tools set up for it; only the thread in execute() runs it.
  std::unique_ptr<boost::asio::io_context> loop;
  std::string model;
  std::chrono::seconds approval_wait{120};
  std::shared_ptr<agent_core::backend::ComputerBackend> backend;
  std::shared_ptr<agent_core::task::TaskStore> store;
  std::shared_ptr<agent_core::policy::Policy> policy;
  std::shared_ptr<agent_core::memory::Memory> memory;  // may be null
  std::shared_ptr<agent_core::llm::LlmClient> llm;
  std::unique_ptr<agent_core::tool::ToolRegistry> tools;

  RunParts() = default;
  RunParts(RunParts&&) noexcept = default;
  RunParts& operator=(RunParts&&) noexcept = default;
  ~RunParts() { shut_down(); }

  // Releases the services, then lets the loop finish what their release started (a tool
  // server's client ends its process there), then joins the pool. Idempotent.
  void shut_down();
};

class RunHandle : public std::enable_shared_from_this<RunHandle> {
 public:
  RunHandle() = default;
  RunHandle(const RunHandle&) = delete;
  RunHandle& operator=(const RunHandle&) = delete;

  [[nodiscard]] static std::shared_ptr<RunHandle> new_() { return std::make_shared<RunHandle>(); }

  // Notes the request's origin and task id in the outcome.
  void note_request(const RunRequest& request);
  // Ends a run that never reached the agent loop: refused for 7, cancelled for 8, failed
  // otherwise; the message is both its text and its error. Returns `rc`.
  std::int32_t finish_early(std::int32_t rc, std::string message);

  // Runs the agent loop to its end on an io_context that only the calling thread runs, so
  // the emitter is called on this thread; the model client's I/O runs on the parts' pool,
  // which is joined before this returns. Returns the exit code: 0 done, 1 failed, 8
  // cancelled, 9 halted. A fault inside the loop is rethrown here after the run's services
  // have been stopped; the outcome then stays running.
  std::int32_t execute(const RunRequest& request, RunParts parts,
                       std::shared_ptr<agent_core::agent::Emitter> emitter);

  [[nodiscard]] Outcome outcome() const;
  [[nodiscard]] std::optional<std::string> error() const;
  // Compact JSON, keys sorted at every level: model, origin, rc, status, taskId, text, usage.
  [[nodiscard]] std::string summary_json() const;
  // Adds one model reply's counters to the outcome's usage.
  void add_usage(const agent_core::llm::Usage& usage);

  // Sets the cancelled flag once and wakes everything waiting for it.
  void cancel() { cancellation_.cancel(); }
  [[nodiscard]] bool is_cancelled() const { return cancellation_.is_cancelled(); }
  [[nodiscard]] const agent_core::agent::Cancellation& cancellation() const {
    return cancellation_;
  }

  // Set by whoever starts the run; true when it had been set before (the run may not start).
  [[nodiscard]] bool mark_started() { return started_.exchange(true); }

  // Parks an approval question under `id` until respond() answers it or the receiver is gone.
  [[nodiscard]] support::OneshotReceiver<agent_core::policy::Decision> park(std::string id);
  // Withdraws a parked question; nothing when it is not parked.
  void unpark(std::string_view id);
  // Delivers `decision` to the question parked under `id`: false when none is parked there or
  // its waiter has gone.
  [[nodiscard]] bool respond(std::string_view id, agent_core::policy::Decision decision);
  // Withdraws every parked question; their waiters see the channel closed.
  void unpark_all();

 private:
  agent_core::agent::Cancellation cancellation_;
  std::atomic<bool> started_{false};
  mutable std::mutex outcome_mutex_;
  Outcome outcome_;
  std::mutex pending_mutex_;
  std::map<std::string, support::OneshotSender<agent_core::policy::Decision>, std::less<>> pending_;
};

// A one-shot run in the process-wide list that cancel_legacy_runs() cancels; leaving the list
// when it goes.
class LegacyRun {
 public:
  [[nodiscard]] static LegacyRun register_(std::shared_ptr<RunHandle> handle);
  LegacyRun(LegacyRun&& other) noexcept : handle_(std::move(other.handle_)) {}
  LegacyRun& operator=(LegacyRun&&) = delete;
  ~LegacyRun();

 private:
  explicit LegacyRun(std::shared_ptr<RunHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<RunHandle> handle_;
};

// Cancels every registered one-shot run.
void cancel_legacy_runs();

// Removes its approval id from the handle's parked questions when it goes.
class Parked {
 public:
  Parked(std::string id, std::shared_ptr<RunHandle> handle)
      : id_(std::move(id)), handle_(std::move(handle)) {}
  Parked(Parked&& other) noexcept = default;
  Parked& operator=(Parked&&) = delete;
  ~Parked() {
    if (handle_) {
      handle_->unpark(id_);
    }
  }

 private:
  std::string id_;
  std::shared_ptr<RunHandle> handle_;
};

// The approver of a run: each question is parked on the handle, under its id, when decide() is
// called (before the returned operation starts), and waits there for respond(). A question whose
// answer channel closes is declined. It has no time limit of its own: the gate bounds the wait.
class ChannelApprover final : public agent_core::policy::Approver {
 public:
  explicit ChannelApprover(std::shared_ptr<RunHandle> handle) : handle_(std::move(handle)) {}

  [[nodiscard]] boost::asio::awaitable<agent_core::policy::Decision> decide(
      const agent_core::policy::ApprovalRequest& request) override;

 private:
  std::shared_ptr<RunHandle> handle_;
};

// The run's model client: the inner client's calls run on `io` (the run's pool) while the
// caller waits on its own executor; the handle's cancellation stops a call and ends it as
// cancelled, and wins when both are ready. The call borrows the request, so the caller's wait
// ends only with it. Usage of every successful reply that is not cancelled is added to the
// handle's outcome.
class CancellableLlm final : public agent_core::llm::LlmClient {
 public:
  CancellableLlm(std::shared_ptr<agent_core::llm::LlmClient> inner,
                 std::shared_ptr<RunHandle> handle, boost::asio::any_io_executor io)
      : inner_(std::move(inner)), handle_(std::move(handle)), io_(std::move(io)) {}

  [[nodiscard]] boost::asio::awaitable<
      std::expected<agent_core::llm::LlmResponse, agent_core::types::AgentError>>
  complete(const agent_core::llm::LlmRequest& request) override;

  [[nodiscard]] std::optional<std::size_t> max_tools() const override {
    return inner_->max_tools();
  }
  [[nodiscard]] std::size_t sent_tool_bytes(const nlohmann::json& definition) const override {
    return inner_->sent_tool_bytes(definition);
  }

 private:
  std::shared_ptr<agent_core::llm::LlmClient> inner_;
  std::shared_ptr<RunHandle> handle_;
  boost::asio::any_io_executor io_;
};

}  // namespace sarvinmac_agent::run

namespace sarvinmac_agent {

// A C caller's event callback: the event kind's name and its text, both NUL-terminated UTF-8
// valid only during the call, and the caller's own pointer.
using EventCallback = void (*)(const char* kind, const char* text, void* user_data);

// Hands each event to a C callback, synchronously, on the thread that runs the loop. NUL bytes
// in the text become spaces. A null callback sees nothing.
class CallbackEmitter final : public agent_core::agent::Emitter {
 public:
  CallbackEmitter(EventCallback callback, void* user_data)
      : callback_(callback), user_data_(user_data) {}

  boost::asio::awaitable<void> emit(agent_core::types::TaskEvent event) override;

 private:
  EventCallback callback_;
  void* user_data_;
};

}  // namespace sarvinmac_agent
