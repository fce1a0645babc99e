// The approval gate: before a computer action runs or a tool is called, the task's Policy
// decides. An allowed step runs, a refused one does not and the model is told why, and a step
// that needs the owner becomes an approval card that waits for the task's Approver for at most
// the task's approval wait, watching the run's cancellation. One gate per task, owned by the
// step loop; it runs on the run's strand, one consultation at a time. Waiting polls nothing and
// starts no thread: the answer, a timer and the cancellation race in one parallel group.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "agent_core/bounds.hpp"
#include "agent_core/cancellation.hpp"
#include "agent_core/emitter.hpp"
#include "agent_core/policy.hpp"
#include "agent_core/types.hpp"

namespace agent_core::agent {

// How a bounded wait for an answer ended.
namespace waited {
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct TimedOut {
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};
}  // namespace waited

struct Waited {
  using Kind = std::variant<waited::Cancelled, policy::Decision, waited::TimedOut>;
  Kind kind;
  friend bool operator==(const Waited&, const Waited&) = default;
};

// Waits for `decision` until `deadline`, watching `cancellation`. Every result is read when the
// first of the three ends, and they count in this order: cancelled, then an answer, then the
// time-out; so an answer that is ready when the wait starts is taken even at a deadline already
// past. The decision starts at once and gets one turn of the strand; only one still pending
// then races the timer and the cancellation. This returns as soon as the deadline or the
// cancellation has won: a decision still pending then is stopped and left to end by itself, so
// it must own what it uses (as Approver::decide promises), and an approver that ignores the stop
// holds nobody up. An exception from the decision is rethrown. Must be awaited on a strand.
[[nodiscard]] boost::asio::awaitable<Waited> wait_bounded(
    boost::asio::awaitable<policy::Decision> decision,
    std::chrono::steady_clock::time_point deadline, const Cancellation& cancellation);

// The card's "expires": `now` plus `wait` in whole Unix seconds, rounded down; 0 when the sum
// is negative or does not fit in 64 bits.
[[nodiscard]] std::uint64_t unix_expiry(std::chrono::system_clock::time_point now,
                                        std::chrono::seconds wait);
// `now` plus `wait`, saturating at the clock's largest time point.
[[nodiscard]] std::chrono::steady_clock::time_point deadline_after(
    std::chrono::steady_clock::time_point now, std::chrono::seconds wait);

class Gate {
 public:
  // Nothing: the step may run. A text: it may not, and the model is told this. Or Cancelled.
  using Outcome = std::expected<std::optional<std::string>, types::AgentError>;

  // Borrows `bounds` for the life of the gate.
  Gate(std::chrono::seconds approval_wait, std::shared_ptr<policy::Policy> policy,
       std::shared_ptr<policy::Approver> approver, const bounds::Bounds& bounds, bool attended);

  // Decides one step. `action` is the computer action, null for a tool call. Events go through
  // `ctx`; an approval question ends early when `cancellation` fires.
  [[nodiscard]] boost::asio::awaitable<Outcome> consult(const policy::StepSubject& subject,
                                                        const types::Action* action, Ctx& ctx,
                                                        const Cancellation& cancellation);

  // Lets later questions with the same grant key through for the rest of the task.
  void allow_for_this_run(const policy::ApprovalRequest& request);

  [[nodiscard]] const std::set<std::string, std::less<>>& granted() const { return granted_; }

 private:
  [[nodiscard]] boost::asio::awaitable<Outcome> ask(policy::ApprovalRequest request, Ctx& ctx,
                                                    const Cancellation& cancellation);

  std::chrono::seconds approval_wait_;
  std::shared_ptr<policy::Policy> policy_;
  std::shared_ptr<policy::Approver> approver_;
  const bounds::Bounds& bounds_;
  std::set<std::string, std::less<>> granted_;
  bool attended_;
};

}  // namespace agent_core::agent
