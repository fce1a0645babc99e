// One agent run as a host asks for it, and the shared handle through which the host follows
// it: status and outcome, cancellation, and the answers to the run's approval questions. The
// run's thread works through the handle while other threads cancel, answer and read it; every
// operation is safe from any thread. The outcome lock and the pending-approvals lock are never
// held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/bounds.hpp"
#include "agent_core/cancellation.hpp"
#include "agent_core/llm.hpp"
#include "agent_core/policy.hpp"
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

class RunHandle {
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

  [[nodiscard]] Outcome outcome() const;
  [[nodiscard]] std::optional<std::string> error() const;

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

 private:
  agent_core::agent::Cancellation cancellation_;
  std::atomic<bool> started_{false};
  mutable std::mutex outcome_mutex_;
  Outcome outcome_;
  std::mutex pending_mutex_;
  std::map<std::string, support::OneshotSender<agent_core::policy::Decision>, std::less<>>
      pending_;
};

}  // namespace sarvinmac_agent::run
