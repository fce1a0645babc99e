// Stand-ins for a task's policy and approver, for tests. FakePolicy answers from scripts and
// keeps a copy of every call; ScriptedApprover answers each question at once, when the test
// answers its id, or never. Both are safe for concurrent calls and hand out copies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_core/bounds.hpp"
#include "agent_core/llm.hpp"
#include "agent_core/policy.hpp"
#include "agent_core/types.hpp"
#include "support/oneshot.hpp"

namespace testing {

using agent_core::policy::ApprovalRequest;
using agent_core::policy::Decision;
using agent_core::policy::Verdict;

// Verdicts, halts and remember results are taken in call order from their queues, then from
// their standing answers (Allow, no halt, remembered).
class FakePolicy final : public agent_core::policy::Policy {
 public:
  // A copy of what evaluate() was given.
  struct Step {
    struct ToolCall {
      std::string name;
      nlohmann::json input;
      friend bool operator==(const ToolCall&, const ToolCall&) = default;
    };
    std::variant<ToolCall, agent_core::policy::subject::App, agent_core::policy::subject::NoApp>
        subject;
    std::optional<agent_core::types::Action> action;
    agent_core::bounds::Bounds bounds;
    bool can_ask = false;
  };
  struct ModelCall {
    agent_core::llm::Usage usage;
    std::string model;
  };
  struct Remembered {
    ApprovalRequest request;
    std::string by;
  };

  void push_verdict(Verdict verdict);
  void set_verdict(Verdict verdict);
  void push_halt(std::optional<std::string> halt);
  void set_halt(std::optional<std::string> halt);
  void push_remember(std::optional<std::string> failure);
  void set_remember(std::optional<std::string> failure);

  [[nodiscard]] std::vector<Step> steps() const;
  [[nodiscard]] std::vector<ModelCall> model_calls() const;
  [[nodiscard]] std::vector<Remembered> remembered() const;

  [[nodiscard]] Verdict evaluate(const agent_core::policy::PlannedStep& step) override;
  [[nodiscard]] std::optional<std::string> before_model_call(const agent_core::llm::Usage& usage,
                                                             std::string_view model) override;
  [[nodiscard]] std::optional<std::string> remember(const ApprovalRequest& request,
                                                    std::string_view by) override;

 private:
  mutable std::mutex mutex_;
  std::deque<Verdict> verdicts_;
  Verdict verdict_ = Verdict::allow();
  std::deque<std::optional<std::string>> halts_;
  std::optional<std::string> halt_;
  std::deque<std::optional<std::string>> remember_results_;
  std::optional<std::string> remember_result_;
  std::vector<Step> steps_;
  std::vector<ModelCall> model_calls_;
  std::vector<Remembered> remembered_;
};

// Each question is handled by the next plan in its queue, else by park(). A question stays
// registered under its id from decide() until its operation is destroyed, as a real approver's
// parked answer channel does.
class ScriptedApprover final : public agent_core::policy::Approver {
 public:
  ScriptedApprover();

  // The next question is answered inside decide(), before it returns.
  void answer_next(Decision decision);
  // The next question waits until answer() is called with its id.
  void park_next();
  // The next question is never answered; only the end of the wait ends it.
  void never_answer_next();
  // The next question waits until answer() is called with its id, and ignores cancellation
  // meanwhile, as a careless approver might.
  void ignore_stop_next();

  // Answers a parked question. False when no question with that id waits for an answer.
  bool answer(std::string_view id, Decision decision);
  // The ids of the questions whose operations are still alive, oldest first.
  [[nodiscard]] std::vector<std::string> registered() const;
  // Waits until no question's operation is alive: a stopped one ends by itself, after the wait
  // that stopped it. False when some are still alive after `limit`.
  [[nodiscard]] bool wait_until_withdrawn(
      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Every question asked, oldest first.
  [[nodiscard]] std::vector<ApprovalRequest> requests() const;

  [[nodiscard]] boost::asio::awaitable<Decision> decide(const ApprovalRequest& request) override;

 private:
  struct Park {};
  struct Never {};
  struct Deaf {};
  using Plan = std::variant<Decision, Park, Never, Deaf>;

  struct Question {
    std::string id;
    bool answerable = false;
    std::optional<support::OneshotSender<Decision>> sender;
  };
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable withdrawn;
    std::deque<Plan> plans;
    std::vector<ApprovalRequest> requests;
    std::vector<Question> questions;
  };
  // Withdraws the question when the operation that owns it is destroyed.
  class Registration {
   public:
    Registration(std::shared_ptr<State> state, std::string id)
        : state_(std::move(state)), id_(std::move(id)) {}
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    std::shared_ptr<State> state_;
    std::string id_;
  };

  static boost::asio::awaitable<Decision> wait(support::OneshotReceiver<Decision> receiver,
                                               [[maybe_unused]] Registration registration,
                                               bool deaf);

  std::shared_ptr<State> state_;
};

}  // namespace testing
