#include "agent_core/gate.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "support/detail/wait_list.hpp"
#include "support/utf8.hpp"

namespace agent_core::agent {

namespace {

namespace asio = boost::asio;
using policy::ApprovalRequest;
using types::EventKind;

// The texts the owner and the model read. The dash is U+2014 with a blank on each side.
constexpr std::string_view kRefusedEvent = "Refused \u2014 {}";
constexpr std::string_view kRefusedText =
    "This computer's policy refused that action: {}. Do not try to do the same thing another "
    "way.";
constexpr std::string_view kUnattendedEvent = "Refused \u2014 {}: nobody is there to approve it";
constexpr std::string_view kUnattendedText =
    "That action {} and needs a person's approval, and this task is running without anyone to "
    "ask. It was not done.";
constexpr std::string_view kLabel = "{} ({})";
constexpr std::string_view kAllowedOnceEvent = "Allowed once{} \u2014 {}";
constexpr std::string_view kRememberedEvent = "Allowed{} and remembered \u2014 {}";
constexpr std::string_view kNotRememberedEvent = "Allowed once{} \u2014 {} (not remembered: {})";
constexpr std::string_view kSaidNo = "the user said no";
constexpr std::string_view kNoAnswer = "nobody answered within {} s";
constexpr std::string_view kDeclinedEvent = "Declined \u2014 {}: {}";
constexpr std::string_view kDeclinedText =
    "The user declined this action ({}; {}). It was not done. Do not try to do the same thing "
    "another way; carry on with the rest of the task if you can, or say what you could not do.";

bool is_quiet(const bounds::Bounds& bounds) {
  return bounds.reach == bounds::Reach::Quiet;
}

// " by {note}" when the note says anything, else nothing.
std::string by_text(std::string_view by) {
  const bool says_something =
      !support::utf8::is_valid(by) || !support::utf8::trim_white_space(by).empty();
  return says_something ? fmt::format(" by {}", by) : std::string();
}

// The approver's operation, started on the strand as the wait begins. Touched on the strand
// only: it ends there (co_spawn hands its result to the strand) and is asked there.
class StartedDecision : public std::enable_shared_from_this<StartedDecision> {
 public:
  static std::shared_ptr<StartedDecision> start(const asio::any_io_executor& executor,
                                                asio::awaitable<policy::Decision> decision) {
    auto self = std::make_shared<StartedDecision>();
    asio::co_spawn(executor, std::move(decision),
                   asio::bind_cancellation_slot(
                       self->stop_.slot(),
                       [self](std::exception_ptr error, policy::Decision answer) {
                         self->end(std::move(error), std::move(answer));
                       }));
    return self;
  }

  [[nodiscard]] bool ended() const { return ended_; }
  [[nodiscard]] std::optional<policy::Decision> take_answer() {
    return std::exchange(answer_, std::nullopt);
  }
  [[nodiscard]] std::exception_ptr error() const { return error_; }

  // Completes on `executor` once the operation has ended. Cancelling this wait cancels the
  // operation; the wait still completes only when it has ended, so nothing outlives the
  // caller's wait. The executor is explicit because a parallel group's branch handler has
  // none: its completion would otherwise go through Asio's system pool.
  template <typename Token>
  auto async_wait(const asio::any_io_executor& executor, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this(), executor](auto unbound) {
          auto slot = asio::get_associated_cancellation_slot(unbound);
          auto handler = asio::bind_executor(executor, std::move(unbound));
          if (self->ended_) {
            support::detail::Parked<>(std::move(handler)).complete({});
            return;
          }
          if (slot.is_connected()) {
            self->waiter_slot_ = slot;
            slot.assign([weak = self->weak_from_this()](asio::cancellation_type_t type) {
              if (auto still = weak.lock(); still && !still->ended_) {
                still->stop_.emit(type);
              }
            });
          }
          self->waiter_.emplace(std::move(handler));
        },
        token);
  }

 private:
  void end(std::exception_ptr error, policy::Decision answer) {
    ended_ = true;
    error_ = std::move(error);
    if (!error_) {
      answer_.emplace(std::move(answer));
    }
    if (auto waiter = std::exchange(waiter_, std::nullopt)) {
      if (waiter_slot_.is_connected()) {
        waiter_slot_.clear();
      }
      waiter->complete({});
    }
  }

  asio::cancellation_signal stop_;
  std::optional<support::detail::Parked<>> waiter_;
  asio::cancellation_slot waiter_slot_;
  std::optional<policy::Decision> answer_;
  std::exception_ptr error_;
  bool ended_ = false;
};

}  // namespace

std::uint64_t unix_expiry(std::chrono::system_clock::time_point now, std::chrono::seconds wait) {
  const std::int64_t now_s =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(now_s, wait.count(), &sum)) {
    return 0;
  }
  return sum;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::seconds wait) {
  using Clock = std::chrono::steady_clock;
  if (wait <= std::chrono::seconds::zero()) {
    return now;
  }
  const auto room = std::chrono::floor<std::chrono::seconds>(Clock::time_point::max() - now);
  return wait >= room ? Clock::time_point::max() : now + wait;
}

asio::awaitable<Waited> wait_bounded(asio::awaitable<policy::Decision> decision,
                                     std::chrono::steady_clock::time_point deadline,
                                     const Cancellation& cancellation) {
  const auto executor = co_await asio::this_coro::executor;
  const auto started = StartedDecision::start(executor, std::move(decision));
  // One turn of the strand: an operation that already holds its answer ends within it, since
  // its wake-up was queued first. Only one still pending pays for the timer and the race.
  co_await asio::post(executor, asio::use_awaitable);
  bool timed_out = false;
  if (!started->ended()) {
    asio::steady_timer timer(executor, deadline);
    auto results = co_await asio::experimental::make_parallel_group(
                       started->async_wait(executor, asio::deferred), timer.async_wait(asio::deferred),
                       cancellation.async_wait(executor, asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    timed_out = !std::get<2>(results);
  }
  // Whatever ended first, every result is read in one order: cancelled, an answer, time-out.
  if (cancellation.is_cancelled()) {
    co_return Waited{waited::Cancelled{}};
  }
  if (auto answer = started->take_answer()) {
    co_return Waited{std::move(*answer)};
  }
  if (timed_out) {
    co_return Waited{waited::TimedOut{}};
  }
  // Only an approver that broke its contract, or a wait cancelled from outside, gets here.
  std::rethrow_exception(started->error());
}

Gate::Gate(std::chrono::seconds approval_wait, std::shared_ptr<policy::Policy> policy,
           std::shared_ptr<policy::Approver> approver, const bounds::Bounds& bounds,
           bool attended)
    : approval_wait_(approval_wait),
      policy_(std::move(policy)),
      approver_(std::move(approver)),
      bounds_(bounds),
      attended_(attended) {}

void Gate::allow_for_this_run(const ApprovalRequest& request) {
  if (auto key = request.grant_key()) {
    granted_.insert(std::move(*key));
  }
}

asio::awaitable<Gate::Outcome> Gate::consult(const policy::StepSubject& subject,
                                             const types::Action* action, Ctx& ctx,
                                             const Cancellation& cancellation) {
  const bool can_ask = attended_ && !is_quiet(bounds_);
  policy::Verdict verdict = policy_->evaluate(policy::PlannedStep{
      .subject = subject, .action = action, .bounds = bounds_, .can_ask = can_ask});
  if (auto* refuse = std::get_if<policy::verdict::Refuse>(&verdict.kind)) {
    co_await ctx.emit(EventKind::Action, fmt::format(kRefusedEvent, refuse->reason));
    co_return fmt::format(kRefusedText, refuse->reason);
  }
  if (auto* ask = std::get_if<policy::verdict::Ask>(&verdict.kind)) {
    Outcome outcome = co_await this->ask(std::move(ask->request), ctx, cancellation);
    co_return outcome;
  }
  co_return std::nullopt;
}

asio::awaitable<Gate::Outcome> Gate::ask(ApprovalRequest request, Ctx& ctx,
                                         const Cancellation& cancellation) {
  const std::string label =
      fmt::format(kLabel, policy::description(request.class_), request.target());
  if (!attended_ || is_quiet(bounds_)) {
    co_await ctx.emit(EventKind::Action, fmt::format(kUnattendedEvent, label));
    co_return fmt::format(kUnattendedText, label);
  }
  if (const auto key = request.grant_key(); key && granted_.contains(*key)) {
    co_return std::nullopt;
  }

  const std::uint64_t expires = unix_expiry(std::chrono::system_clock::now(), approval_wait_);
  // Asked before the card goes out, so an answer sent the moment the card arrives is kept.
  auto decision = approver_->decide(request);
  co_await ctx.emit(EventKind::NeedsPin, request.card_json(expires));
  const auto deadline = deadline_after(std::chrono::steady_clock::now(), approval_wait_);
  Waited waited = co_await wait_bounded(std::move(decision), deadline, cancellation);

  if (std::holds_alternative<waited::Cancelled>(waited.kind)) {
    co_return std::unexpected(types::AgentError::cancelled());
  }
  std::string reason;
  if (const auto* answer = std::get_if<policy::Decision>(&waited.kind)) {
    if (const auto* once = std::get_if<policy::decision::AllowOnce>(&answer->kind)) {
      allow_for_this_run(request);
      co_await ctx.emit(EventKind::Action, fmt::format(kAllowedOnceEvent, by_text(once->by), label));
      co_return std::nullopt;
    }
    if (const auto* keep = std::get_if<policy::decision::AllowAndRemember>(&answer->kind)) {
      const std::string by = by_text(keep->by);
      if (auto failure = policy_->remember(request, keep->by)) {
        allow_for_this_run(request);
        co_await ctx.emit(EventKind::Action,
                          fmt::format(kNotRememberedEvent, by, label, *failure));
      } else {
        co_await ctx.emit(EventKind::Action, fmt::format(kRememberedEvent, by, label));
      }
      co_return std::nullopt;
    }
    reason = kSaidNo;
  } else {
    reason = fmt::format(kNoAnswer, approval_wait_.count());
  }
  co_await ctx.emit(EventKind::Action, fmt::format(kDeclinedEvent, label, reason));
  co_return fmt::format(kDeclinedText, label, reason);
}

}  // namespace agent_core::agent
