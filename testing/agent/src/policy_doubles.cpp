#include "testing/agent/policy_doubles.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

namespace testing {

namespace policy = agent_core::policy;

namespace {

// The front of `queue`, else `standing`.
template <typename T>
T next_of(std::deque<T>& queue, const T& standing) {
  if (queue.empty()) {
    return standing;
  }
  T value = std::move(queue.front());
  queue.pop_front();
  return value;
}

}  // namespace

// ---- FakePolicy ----------------------------------------------------------------------------

void FakePolicy::push_verdict(Verdict verdict) {
  std::lock_guard lock(mutex_);
  verdicts_.push_back(std::move(verdict));
}

void FakePolicy::set_verdict(Verdict verdict) {
  std::lock_guard lock(mutex_);
  verdict_ = std::move(verdict);
}

void FakePolicy::push_halt(std::optional<std::string> halt) {
  std::lock_guard lock(mutex_);
  halts_.push_back(std::move(halt));
}

void FakePolicy::set_halt(std::optional<std::string> halt) {
  std::lock_guard lock(mutex_);
  halt_ = std::move(halt);
}

void FakePolicy::push_remember(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  remember_results_.push_back(std::move(failure));
}

void FakePolicy::set_remember(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  remember_result_ = std::move(failure);
}

std::vector<FakePolicy::Step> FakePolicy::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

std::vector<FakePolicy::ModelCall> FakePolicy::model_calls() const {
  std::lock_guard lock(mutex_);
  return model_calls_;
}

std::vector<FakePolicy::Remembered> FakePolicy::remembered() const {
  std::lock_guard lock(mutex_);
  return remembered_;
}

Verdict FakePolicy::evaluate(const policy::PlannedStep& step) {
  Step copy{.subject = policy::subject::NoApp{},
            .action = step.action ? std::optional(*step.action) : std::nullopt,
            .bounds = step.bounds,
            .can_ask = step.can_ask};
  if (const auto* call = std::get_if<policy::subject::ToolCall>(&step.subject.kind)) {
    copy.subject = Step::ToolCall{std::string(call->name), call->input};
  } else if (const auto* app = std::get_if<policy::subject::App>(&step.subject.kind)) {
    copy.subject = *app;
  }
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(copy));
  return next_of(verdicts_, verdict_);
}

std::optional<std::string> FakePolicy::before_model_call(const agent_core::llm::Usage& usage,
                                                         std::string_view model) {
  std::lock_guard lock(mutex_);
  model_calls_.push_back({usage, std::string(model)});
  return next_of(halts_, halt_);
}

std::optional<std::string> FakePolicy::remember(const ApprovalRequest& request,
                                                std::string_view by) {
  std::lock_guard lock(mutex_);
  remembered_.push_back({request, std::string(by)});
  return next_of(remember_results_, remember_result_);
}

// ---- ScriptedApprover ----------------------------------------------------------------------

ScriptedApprover::ScriptedApprover() : state_(std::make_shared<State>()) {}

ScriptedApprover::Registration::~Registration() {
  if (!state_) {
    return;  // moved from
  }
  std::optional<support::OneshotSender<Decision>> sender;
  {
    std::lock_guard lock(state_->mutex);
    auto& questions = state_->questions;
    auto it = std::find_if(questions.begin(), questions.end(),
                           [&](const Question& q) { return q.id == id_; });
    if (it != questions.end()) {
      sender = std::move(it->sender);
      questions.erase(it);
    }
  }
  state_->withdrawn.notify_all();
  // `sender` is dropped here, outside the lock.
}

void ScriptedApprover::answer_next(Decision decision) {
  std::lock_guard lock(state_->mutex);
  state_->plans.emplace_back(std::move(decision));
}

void ScriptedApprover::park_next() {
  std::lock_guard lock(state_->mutex);
  state_->plans.emplace_back(Park{});
}

void ScriptedApprover::never_answer_next() {
  std::lock_guard lock(state_->mutex);
  state_->plans.emplace_back(Never{});
}

void ScriptedApprover::ignore_stop_next() {
  std::lock_guard lock(state_->mutex);
  state_->plans.emplace_back(Deaf{});
}

bool ScriptedApprover::wait_until_withdrawn(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->withdrawn.wait_for(lock, limit, [&] { return state_->questions.empty(); });
}

bool ScriptedApprover::answer(std::string_view id, Decision decision) {
  std::optional<support::OneshotSender<Decision>> sender;
  {
    std::lock_guard lock(state_->mutex);
    for (Question& q : state_->questions) {
      if (q.id == id && q.answerable && q.sender) {
        sender = std::move(q.sender);
        q.sender.reset();
        break;
      }
    }
  }
  return sender && std::move(*sender).send(std::move(decision)).has_value();
}

std::vector<std::string> ScriptedApprover::registered() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> ids;
  for (const Question& q : state_->questions) {
    ids.push_back(q.id);
  }
  return ids;
}

std::vector<ApprovalRequest> ScriptedApprover::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

boost::asio::awaitable<Decision> ScriptedApprover::decide(const ApprovalRequest& request) {
  auto [sender, receiver] = support::make_oneshot<Decision>();
  std::optional<Decision> at_once;
  bool deaf = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->requests.push_back(request);
    const Plan plan = next_of(state_->plans, Plan(Park{}));
    deaf = std::holds_alternative<Deaf>(plan);
    Question question{
        .id = request.id, .answerable = std::holds_alternative<Park>(plan) || deaf, .sender = {}};
    if (const auto* decision = std::get_if<Decision>(&plan)) {
      at_once = *decision;
    } else {
      question.sender.emplace(std::move(sender));
    }
    state_->questions.push_back(std::move(question));
  }
  if (at_once) {
    (void)std::move(sender).send(std::move(*at_once));
  }
  return wait(std::move(receiver), Registration(state_, request.id), deaf);
}

boost::asio::awaitable<Decision> ScriptedApprover::wait(support::OneshotReceiver<Decision> receiver,
                                                        [[maybe_unused]] Registration registration,
                                                        bool deaf) {
  if (deaf) {
    co_await boost::asio::this_coro::reset_cancellation_state(
        [](boost::asio::cancellation_type) { return boost::asio::cancellation_type::none; });
  }
  auto answer = co_await receiver.receive();
  // A question dropped without an answer counts as a no, as the run's own approver reads a
  // vanished answer channel.
  co_return answer ? std::move(*answer) : Decision::decline();
}

}  // namespace testing
