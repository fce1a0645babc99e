/*
 * Decides whether a planned step may go ahead, asking a person when the policy wants that.
 * Gate::consult has the policy judge the step and hands questions on to Gate::ask, which sends out
 * a card and waits in wait_bounded for an answer, the deadline or a cancellation. An empty outcome
 * lets the step proceed, a text tells the model why it was not done, and an error means the run
 * was cancelled. Grants given along the way are kept in granted_, so an equal request is not asked
 * again.
 */
#include "agent_core/gate.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "support/stoppable.hpp"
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

}  // namespace

// The builtin adds as if without limits and reports whether the sum fits the unsigned result, so a
// negative sum counts as overflow too. 100 and 30 give 130; 100 and -200 give 0.
std::uint64_t unix_expiry(std::chrono::system_clock::time_point now, std::chrono::seconds wait) {
  const std::int64_t now_s =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(now_s, wait.count(), &sum)) {
    return 0;
  }
  return sum;
}

// Never overflows the clock: a wait that reaches the room left before the largest time point
// yields that point, and a zero or negative wait yields now.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::seconds wait) {
  using Clock = std::chrono::steady_clock;
  if (wait <= std::chrono::seconds::zero()) {
    return now;
  }
  // Rounded down to whole seconds, so any wait below it can be added to now without passing the
  // maximum.
  const auto room = std::chrono::floor<std::chrono::seconds>(Clock::time_point::max() - now);
  return wait >= room ? Clock::time_point::max() : now + wait;
}

// Runs the question as an operation of its own and races it against the timer and the
// cancellation. The race only says that something ended; the result is then picked in a fixed
// order, so a cancellation wins even when an answer came in the same turn.
asio::awaitable<Waited> wait_bounded(asio::awaitable<policy::Decision> decision,
                                     std::chrono::steady_clock::time_point deadline,
                                     const Cancellation& cancellation) {
  const auto executor = co_await asio::this_coro::executor;
  auto question = support::Stoppable<policy::Decision>::start(executor, "approval question",
                                                              std::move(decision));
  bool timed_out = false;
  try {
    // One turn of the strand: an operation that already holds its answer ends within it, since
    // its wake-up was queued first. Only one still pending pays for the timer and the race.
    co_await asio::post(executor, asio::use_awaitable);
    if (!question.ended()) {
      asio::steady_timer timer(executor, deadline);
      auto results =
          co_await asio::experimental::make_parallel_group(
              question.async_join(executor, asio::deferred), timer.async_wait(asio::deferred),
              cancellation.async_wait(executor, asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      // The group cancels whatever has not finished, which sets an error on the timer. No error
      // therefore means that the deadline really passed.
      timed_out = !std::get<2>(results);
    }
  } catch (...) {
    // The gate's own coroutine was cancelled from outside.
    question.stop();
    throw;
  }
  // Whatever ended first, every result is read in one order: cancelled, an answer, time-out.
  // A question still open is stopped and left to end by itself: an approver that ignores the
  // stop does not hold the task.
  if (cancellation.is_cancelled()) {
    question.stop();
    co_return Waited{waited::Cancelled{}};
  }
  if (question.ended()) {
    // Rethrows what the approver threw.
    if (auto answer = question.take()) {
      co_return Waited{std::move(*answer)};
    }
  }
  question.stop();
  if (timed_out) {
    co_return Waited{waited::TimedOut{}};
  }
  // Only a cancellation that went away without cancelling (the run's end) gets here.
  throw boost::system::system_error(asio::error::operation_aborted);
}

Gate::Gate(std::chrono::seconds approval_wait, std::shared_ptr<policy::Policy> policy,
           std::shared_ptr<policy::Approver> approver, const bounds::Bounds& bounds,
           bool attended)
    : approval_wait_(approval_wait),
      policy_(std::move(policy)),
      approver_(std::move(approver)),
      bounds_(bounds),
      attended_(attended) {}

// A request without a grant key leaves nothing behind, so the next one like it is asked again.
void Gate::allow_for_this_run(const ApprovalRequest& request) {
  if (auto key = request.grant_key()) {
    granted_.insert(std::move(*key));
  }
}

asio::awaitable<Gate::Outcome> Gate::consult(const policy::StepSubject& subject,
                                             const types::Action* action, Ctx& ctx,
                                             const Cancellation& cancellation) {
  // Tells the policy beforehand whether a question can reach anyone. Gate::ask makes the same
  // check again, for a policy that answers with a question all the same.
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

// Checks first for someone to ask, then for a grant from earlier in the run, and only then sends a
// card. Each path that does not allow the step returns a text for the model, except cancellation,
// which returns an error and emits nothing further.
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

  // Wall-clock time for whoever reads the card; the wait itself runs on the steady clock below, so
  // setting the computer's clock does not stretch or shorten it.
  const std::uint64_t expires = unix_expiry(std::chrono::system_clock::now(), approval_wait_);
  // Asked before the card goes out, so an answer sent the moment the card arrives is kept.
  auto decision = approver_->decide(request);
  co_await ctx.emit(EventKind::NeedsPin, request.card_json(expires));
  // Counted from after the card was emitted, so a slow emit does not use up the person's time to
  // answer.
  const auto deadline = deadline_after(std::chrono::steady_clock::now(), approval_wait_);
  Waited waited = co_await wait_bounded(std::move(decision), deadline, cancellation);

  if (std::holds_alternative<waited::Cancelled>(waited.kind)) {
    co_return std::unexpected(types::AgentError::cancelled());
  }
  std::string reason;
  if (const auto* answer = std::get_if<policy::Decision>(&waited.kind)) {
    if (const auto* once = std::get_if<policy::decision::AllowOnce>(&answer->kind)) {
      // "Once" still covers the rest of this run: a later request with the same grant key passes
      // without a card.
      allow_for_this_run(request);
      co_await ctx.emit(EventKind::Action, fmt::format(kAllowedOnceEvent, by_text(once->by), label));
      co_return std::nullopt;
    }
    if (const auto* keep = std::get_if<policy::decision::AllowAndRemember>(&answer->kind)) {
      const std::string by = by_text(keep->by);
      // A returned value is the reason why remembering failed. The person did say yes, so the step
      // still goes ahead and the grant falls back to this run only.
      if (auto failure = policy_->remember(request, keep->by)) {
        allow_for_this_run(request);
        co_await ctx.emit(EventKind::Action,
                          fmt::format(kNotRememberedEvent, by, label, *failure));
      } else {
        co_await ctx.emit(EventKind::Action, fmt::format(kRememberedEvent, by, label));
      }
      co_return std::nullopt;
    }
    // Reached by a decision that is neither of the two ways of allowing, so anything else counts
    // as a no.
    reason = kSaidNo;
  } else {
    reason = fmt::format(kNoAnswer, approval_wait_.count());
  }
  co_await ctx.emit(EventKind::Action, fmt::format(kDeclinedEvent, label, reason));
  co_return fmt::format(kDeclinedText, label, reason);
}

}  // namespace agent_core::agent
