/*
 * Drives the gate that each planned step is put to before it is carried out. The policy's verdict
 * lets the step through, refuses it or asks; a question goes to the host as a card, and the gate
 * then waits for the approver, the deadline or a cancel. The outcome is empty when the step may go
 * on, a text when it may not, and an error when the task was cancelled. Verdicts and answers are
 * scripted on the fakes before the consultation starts.
 */
#include "agent_core/gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <ranges>
#include <set>
#include <thread>

#include "support/json.hpp"
#include "testing/agent/policy_doubles.hpp"
#include "testing/agent/task_doubles.hpp"
#include "testing/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace policy = agent_core::policy;
namespace bounds = agent_core::bounds;
using agent_core::agent::Cancellation;
using agent_core::agent::Ctx;
using agent_core::agent::Gate;
using agent_core::types::AgentError;
using agent_core::types::EventKind;
using agent_core::types::TaskEvent;
using policy::AppIdentity;
using policy::ApprovalClass;
using policy::ApprovalRequest;
using policy::Decision;
using policy::Verdict;
using namespace std::chrono_literals;

const AppIdentity kNotepad{"com.example.notepad", "Notepad"};
const nlohmann::json kInput = {{"q", "x"}};
// Has to stay below kInput: objects at namespace scope in one file are initialised in the order
// written, and this one reads kInput.
const policy::StepSubject kToolCall{policy::subject::ToolCall{"notes__search", kInput}};

constexpr std::string_view kServerLabel =
    "uses a tool server for the first time (notes__search)";
constexpr std::string_view kAppLabel = "uses an app for the first time (Notepad)";

// Builds a question about a tool. The name decides both the target shown in the label and the
// server, if there is one, that a grant is kept for.
Verdict ask_server(std::string tool = "notes__search") {
  return Verdict::ask(ApprovalRequest::new_(ApprovalClass::NewToolServer, std::nullopt,
                                            std::move(tool), "notes__search"));
}
Verdict ask_app(ApprovalClass c = ApprovalClass::NewApp) {
  return Verdict::ask(ApprovalRequest::new_(c, kNotepad, std::nullopt, "left_click"));
}

bounds::Bounds bounds_with(std::optional<bounds::Reach> reach) {
  bounds::Bounds b;
  b.reach = reach;
  return b;
}

// "kind: text", with a card shown as its kind alone (its bytes are checked on their own).
std::vector<std::string> describe(const std::vector<TaskEvent>& events) {
  std::vector<std::string> out;
  for (const TaskEvent& e : events) {
    const std::string kind(agent_core::types::event_kind_name(e.kind));
    // A card carries an id and an expiry time that differ from run to run, so its text cannot be
    // compared with a fixed string.
    out.push_back(e.kind == EventKind::NeedsPin ? kind : kind + ": " + e.text);
  }
  return out;
}

std::string action(std::string_view text) {
  return "action: " + std::string(text);
}

// One task's gate over the fakes.
class GateTest : public ::testing::Test {
 protected:
  // The record has to exist first, because the context is built from the id that create() returns.
  void SetUp() override {
    task_id_ = runtime_.run(store_.create("the task", std::nullopt)).value();
    ctx_.emplace(task_id_, store_, emitter_);
  }

  // Uses the policy, approver and bounds as they stand at the call, so a test that replaces them
  // must do so before making its gate.
  Gate make_gate(std::chrono::seconds wait = 120s, bool attended = true) {
    return Gate(wait, policy_, approver_, bounds_, attended);
  }

  // Passes no action, which the policy sees as an empty one, and uses the fixture's own
  // cancellation; tests that need a separate one call the gate directly.
  Gate::Outcome consult(Gate& gate, const policy::StepSubject& subject = kToolCall) {
    return runtime_.run(gate.consult(subject, nullptr, *ctx_, cancellation_));
  }

  // The card of the latest question, parsed.
  nlohmann::json last_card() {
    // Searches from the newest event, since the emitter keeps the cards of earlier questions in
    // the same test.
    for (const TaskEvent& e : std::views::reverse(emitter_.events())) {
      if (e.kind == EventKind::NeedsPin) {
        return support::parse_strict(e.text).value();
      }
    }
    ADD_FAILURE() << "no card";
    return nullptr;
  }

  testing::Runtime runtime_;
  testing::MemTaskStore store_;
  testing::RecordingEmitter emitter_;
  std::shared_ptr<testing::FakePolicy> policy_ = std::make_shared<testing::FakePolicy>();
  std::shared_ptr<testing::ScriptedApprover> approver_ =
      std::make_shared<testing::ScriptedApprover>();
  Cancellation cancellation_;
  bounds::Bounds bounds_;
  std::string task_id_;
  // Empty until SetUp() knows the task id. Declared last so that it is destroyed before the store
  // and emitter it was built with.
  std::optional<Ctx> ctx_;
};

// An earlier question put to the same gate, used to see what its answer leaves behind for the next
// one.
struct Earlier {
  Decision answer;
  std::optional<std::string> remember_failure = std::nullopt;
};

// One consultation with its setting and what should come of it. The defaults describe a step that
// passes quietly: no events, no text, no grants and nothing remembered, so a row names only what
// differs.
struct Row {
  std::string_view name;
  Verdict verdict;
  bool attended = true;
  std::optional<bounds::Reach> reach = std::nullopt;
  std::optional<Decision> answer = std::nullopt;  // given inside decide(); none: nobody is asked
  std::optional<std::string> remember_failure = std::nullopt;
  // A question about notes__list (same server) answered before the row's own.
  std::optional<Earlier> earlier = std::nullopt;

  std::vector<std::string> events = {};
  std::optional<std::string> text = std::nullopt;
  std::set<std::string> granted = {};
  // The names handed to the policy for remembering, listed even when the policy then reports a
  // failure.
  std::vector<std::string> remembered_by = {};
};

// The exact text returned for a declined step. The reason is the only part that tells a spoken no
// from a wait that ran out.
std::string declined_text(std::string_view label, std::string_view reason) {
  return fmt::format(
      "The user declined this action ({}; {}). It was not done. Do not try to do the same thing "
      "another way; carry on with the rest of the task if you can, or say what you could not "
      "do.",
      label, reason);
}

// The exact text returned when a question is needed but cannot be put to a person, either because
// the task is unattended or because its reach is quiet.
std::string unattended_text(std::string_view label) {
  return fmt::format(
      "That action {} and needs a person's approval, and this task is running without anyone "
      "to ask. It was not done.",
      label);
}

TEST_F(GateTest, Consultations) {
  // The key comes from the part of the tool name before the double underscore, so notes__search
  // and notes__list share this grant, while the plain name "search" has no server and yields none.
  const std::string tool_grant = "tool_server:notes";
  // The rows follow the verdict first and then the answer. A grant for the run is kept after
  // "allow once", or when remembering fails, and only for a class that is not asked about every
  // time. A successful remember leaves the run's grants empty because the policy now holds the
  // approval.
  const Row rows[] = {
      {.name = "allowed", .verdict = Verdict::allow()},
      {.name = "allowed with nobody there", .verdict = Verdict::allow(), .attended = false},
      {.name = "refused",
       .verdict = Verdict::refuse("the agent is paused on this computer"),
       .events = {action("Refused \u2014 the agent is paused on this computer")},
       .text = "This computer's policy refused that action: the agent is paused on this "
               "computer. Do not try to do the same thing another way."},
      {.name = "unattended",
       .verdict = ask_app(),
       .attended = false,
       .events = {action(fmt::format("Refused \u2014 {}: nobody is there to approve it",
                                     kAppLabel))},
       .text = unattended_text(kAppLabel)},
      {.name = "attended but reach quiet",
       .verdict = ask_app(),
       .reach = bounds::Reach::Quiet,
       .events = {action(fmt::format("Refused \u2014 {}: nobody is there to approve it",
                                     kAppLabel))},
       .text = unattended_text(kAppLabel)},
      {.name = "allowed once, note empty",
       .verdict = ask_server(),
       .reach = bounds::Reach::Tools,
       .answer = Decision::allow_once(""),
       .events = {"needs_pin", action(fmt::format("Allowed once \u2014 {}", kServerLabel))},
       .granted = {tool_grant}},
      {.name = "allowed once, note only white space",
       .verdict = ask_server(),
       .answer = Decision::allow_once(" \t\u00a0\u3000"),
       .events = {"needs_pin", action(fmt::format("Allowed once \u2014 {}", kServerLabel))},
       .granted = {tool_grant}},
      {.name = "allowed once by someone, note as given",
       .verdict = ask_server(),
       .answer = Decision::allow_once(" Ana's phone"),
       .events = {"needs_pin",
                  action(fmt::format("Allowed once by  Ana's phone \u2014 {}", kServerLabel))},
       .granted = {tool_grant}},
      {.name = "allowed once in an app, keyed by bundle",
       .verdict = ask_app(),
       .answer = Decision::allow_once("Ana"),
       .events = {"needs_pin", action(fmt::format("Allowed once by Ana \u2014 {}", kAppLabel))},
       .granted = {"app:com.example.notepad"}},
      {.name = "allowed once, asked-every-time class keeps no grant",
       .verdict = ask_app(ApprovalClass::SensitiveApp),
       .answer = Decision::allow_once(""),
       .events = {"needs_pin",
                  action("Allowed once \u2014 acts in an app that guards settings or secrets "
                         "(Notepad)")}},
      {.name = "allowed once, tool without a server keeps no grant",
       .verdict = ask_server("search"),
       .answer = Decision::allow_once(""),
       .events = {"needs_pin",
                  action("Allowed once \u2014 uses a tool server for the first time (search)")}},
      {.name = "remembered: the run's grants stay untouched",
       .verdict = ask_server(),
       .answer = Decision::allow_and_remember("Ana"),
       .events = {"needs_pin",
                  action(fmt::format("Allowed by Ana and remembered \u2014 {}", kServerLabel))},
       .remembered_by = {"Ana"}},
      {.name = "not remembered: the grant holds for the run",
       .verdict = ask_server(),
       .answer = Decision::allow_and_remember("  "),
       .remember_failure = "the approvals file is read-only",
       .events = {"needs_pin",
                  action(fmt::format(
                      "Allowed once \u2014 {} (not remembered: the approvals file is read-only)",
                      kServerLabel))},
       .granted = {tool_grant},
       .remembered_by = {"  "}},
      {.name = "declined",
       .verdict = ask_server(),
       .answer = Decision::decline(),
       .events = {"needs_pin",
                  action(fmt::format("Declined \u2014 {}: the user said no", kServerLabel))},
       .text = declined_text(kServerLabel, "the user said no")},
      {.name = "nothing named targets this computer",
       .verdict = Verdict::ask(
           ApprovalRequest::new_(ApprovalClass::ExternalSend, std::nullopt, std::nullopt, "x")),
       .answer = Decision::decline(),
       .events = {"needs_pin",
                  action("Declined \u2014 sends something outside this computer (this "
                         "computer): the user said no")},
       .text = declined_text("sends something outside this computer (this computer)",
                             "the user said no")},
      {.name = "second question about a server allowed once: no card",
       .verdict = ask_server(),
       .earlier = Earlier{Decision::allow_once("")},
       .granted = {tool_grant}},
      {.name = "second question after a failed remember: no card",
       .verdict = ask_server(),
       .earlier = Earlier{Decision::allow_and_remember(""), "no room"},
       .granted = {tool_grant},
       .remembered_by = {""}},
      {.name = "second question after a remembered grant is asked again",
       .verdict = ask_server(),
       .answer = Decision::allow_once(""),
       .earlier = Earlier{Decision::allow_and_remember("")},
       .events = {"needs_pin", action(fmt::format("Allowed once \u2014 {}", kServerLabel))},
       .granted = {tool_grant},
       .remembered_by = {""}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // New fakes for each row, so no unused script or recorded request carries over. The store and
    // emitter are kept, which is why events are counted from a starting point below.
    policy_ = std::make_shared<testing::FakePolicy>();
    approver_ = std::make_shared<testing::ScriptedApprover>();
    bounds_ = bounds_with(row.reach);
    Gate gate = make_gate(120s, row.attended);
    std::size_t questions = 0;

    // Goes through the same gate as the row's own question, because grants live in the gate. It
    // names notes__list, so a later pass without a card shows that the grant covers the server and
    // not just the tool.
    if (row.earlier) {
      policy_->push_verdict(ask_server("notes__list"));
      approver_->answer_next(row.earlier->answer);
      policy_->push_remember(row.earlier->remember_failure);
      ASSERT_TRUE(consult(gate).has_value());
      ++questions;
    }
    // Taken after the earlier question, so that only the events of the row's own consultation are
    // compared.
    const std::size_t events_before = emitter_.events().size();

    policy_->push_verdict(row.verdict);
    // Queued for each row; an empty value means that remembering succeeds. It must be in place
    // before consult(), which may ask the policy to remember during the call.
    policy_->push_remember(row.remember_failure);
    if (row.answer) {
      approver_->answer_next(*row.answer);
      ++questions;
    }
    // The two clock readings bracket the moment at which the gate computes the expiry, which the
    // test cannot observe directly.
    const auto now_before = std::chrono::system_clock::now();
    const Gate::Outcome outcome = consult(gate);
    const auto now_after = std::chrono::system_clock::now();

    ASSERT_TRUE(outcome.has_value()) << outcome.error().display_text();
    EXPECT_EQ(*outcome, row.text);
    const auto events = emitter_.events();
    EXPECT_EQ(describe({events.begin() + static_cast<std::ptrdiff_t>(events_before),
                        events.end()}),
              row.events);
    // Both sides have collected events since the first row, so the full lists are compared, not
    // just this row's part.
    EXPECT_EQ(store_.events(task_id_), events) << "the record holds what the host was told";
    EXPECT_EQ(std::set<std::string>(gate.granted().begin(), gate.granted().end()), row.granted);
    std::vector<std::string> by;
    for (const auto& r : policy_->remembered()) {
      by.push_back(r.by);
    }
    EXPECT_EQ(by, row.remembered_by);
    // A row without an answer adds nothing to the count, so a question asked where none was due
    // shows up here.
    EXPECT_EQ(approver_->requests().size(), questions);
    // Once the consultation is over, no question may stay open with the approver.
    EXPECT_THAT(approver_->registered(), ::testing::IsEmpty());

    const auto steps = policy_->steps();
    ASSERT_FALSE(steps.empty());
    // The policy is told in advance whether a question could be put to anyone: the task must be
    // attended and its reach must not be quiet.
    EXPECT_EQ(steps.back().can_ask, row.attended && row.reach != bounds::Reach::Quiet);

    if (row.answer) {
      const auto card = last_card();
      const auto& asked = std::get<policy::verdict::Ask>(row.verdict.kind).request;
      EXPECT_EQ(card["id"], approver_->requests().back().id);
      EXPECT_EQ(card["class"], policy::json_name(asked.class_));
      // Rounds down to whole seconds, as the expiry does. With readings of 1000.9 s and 1001.2 s,
      // a 120 s wait allows 1120 or 1121.
      const auto unix_s = [](auto t) {
        return static_cast<std::uint64_t>(
            std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
      };
      EXPECT_GE(card["expires"].get<std::uint64_t>(), unix_s(now_before) + 120);
      EXPECT_LE(card["expires"].get<std::uint64_t>(), unix_s(now_after) + 120);
    }
  }
}

TEST_F(GateTest, ThePlannedStepCarriesTheSubjectActionAndBounds) {
  // Set before make_gate(), which passes the bounds on to the gate.
  bounds_ = bounds_with(bounds::Reach::ScreenOnly);
  bounds_.allowed = std::vector<std::string>{"computer", "remember"};
  Gate gate = make_gate();
  const agent_core::types::Action click{agent_core::types::action::LeftClick{{10, 20}, {}}};
  const policy::StepSubject in_app{policy::subject::App{kNotepad}};
  ASSERT_TRUE(runtime_.run(gate.consult(in_app, &click, *ctx_, cancellation_)).has_value());
  ASSERT_TRUE(consult(gate).has_value());

  const auto steps = policy_->steps();
  // Stops the test here if a step was not recorded, since the lines below index both.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(std::get<policy::subject::App>(steps[0].subject).app, kNotepad);
  EXPECT_EQ(steps[0].action, click);
  EXPECT_EQ(steps[0].bounds, bounds_);
  EXPECT_TRUE(steps[0].can_ask);
  EXPECT_EQ(std::get<testing::FakePolicy::Step::ToolCall>(steps[1].subject),
            (testing::FakePolicy::Step::ToolCall{"notes__search", kInput}));
  EXPECT_EQ(steps[1].action, std::nullopt);
}

// ---- The bounded wait ----------------------------------------------------------------------

TEST_F(GateTest, NoAnswerWithinTheWaitIsADecline) {
  Gate gate = make_gate(1s);
  policy_->push_verdict(ask_server());
  approver_->never_answer_next();
  const Gate::Outcome outcome = consult(gate);
  ASSERT_TRUE(outcome.has_value());
  // The configured wait appears in the reason, so changing the 1 s above changes this text too.
  EXPECT_EQ(*outcome, declined_text(kServerLabel, "nobody answered within 1 s"));
  EXPECT_THAT(describe(emitter_.events()),
              ::testing::ElementsAre(
                  "needs_pin", action(fmt::format("Declined \u2014 {}: nobody answered within 1 s",
                                                  kServerLabel))));
  // The approver's operation may wind down after consult() has returned, so its end is waited for
  // and not just looked up.
  EXPECT_TRUE(approver_->wait_until_withdrawn());
  EXPECT_THAT(gate.granted(), ::testing::IsEmpty());
}

TEST_F(GateTest, CancellingWhileNobodyAnswersEndsTheWaitWithoutAnEvent) {
  Gate gate = make_gate(120s);
  policy_->push_verdict(ask_server());
  approver_->never_answer_next();
  const Gate::Outcome outcome = runtime_.run([&]() -> asio::awaitable<Gate::Outcome> {
    const auto ex = co_await asio::this_coro::executor;
    auto canceller = [&]() -> asio::awaitable<void> {
      // Waits for the card first, so the cancel arrives when the question has already been put to
      // the host.
      co_await emitter_.next(EventKind::NeedsPin);
      // Cancels from a different thread, as a host might. The join holds this coroutine up until
      // cancel() returns, so cancel() must not depend on this coroutine going on.
      std::thread([&] { cancellation_.cancel(); }).join();
    };
    // Both coroutines are run to their end: wait_for_all() does not stop one when the other
    // finishes, so the consultation has to end through the cancellation alone.
    auto results =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, gate.consult(kToolCall, nullptr, *ctx_, cancellation_),
                           asio::deferred),
            asio::co_spawn(ex, canceller(), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto& [order, consult_error, outcome, cancel_error] = results;
    (void)order;
    EXPECT_FALSE(consult_error);
    EXPECT_FALSE(cancel_error);
    co_return outcome;
  }());
  // A cancel is reported as an error, not as a declined step with a text for the model.
  EXPECT_EQ(outcome, std::unexpected(AgentError::cancelled()));
  EXPECT_THAT(describe(emitter_.events()), ::testing::ElementsAre("needs_pin"));
  EXPECT_TRUE(approver_->wait_until_withdrawn());
}

// The wait ends when the deadline or the cancellation wins, even while the approver's
// operation, stopped, goes on waiting for an answer; a late answer still ends it.
TEST_F(GateTest, AnApproverThatIgnoresTheStopHoldsNobodyUp) {
  struct Case {
    std::string_view name;
    std::chrono::seconds wait;
    bool cancelled;
    Gate::Outcome expected;
  };
  // The first case has a deadline that is due at once; the second has 120 s left, so only the
  // cancel can end its wait early.
  const Case cases[] = {
      {"the deadline passes", 0s, false, declined_text(kServerLabel, "nobody answered within 0 s")},
      {"the task is cancelled", 120s, true, std::unexpected(AgentError::cancelled())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto approver = std::make_shared<testing::ScriptedApprover>();
    auto policy = std::make_shared<testing::FakePolicy>();
    Cancellation cancellation;
    Gate gate(c.wait, policy, approver, bounds_, true);
    policy->push_verdict(ask_server());
    approver->ignore_stop_next();
    if (c.cancelled) {
      cancellation.cancel();
    }
    const Gate::Outcome outcome =
        runtime_.run(gate.consult(kToolCall, nullptr, *ctx_, cancellation), 10s);
    EXPECT_EQ(outcome, c.expected);
    // The question is still open although the gate has returned, which shows that the gate did not
    // wait for the approver's operation to finish.
    const auto open = approver->registered();
    ASSERT_EQ(open.size(), 1u) << "the approver ignored the stop";
    // A true result means that the question was still there to be answered. The answer also lets
    // the leftover operation end before this case's objects go out of scope.
    EXPECT_TRUE(approver->answer(open.front(), Decision::allow_once("late")));
    EXPECT_TRUE(approver->wait_until_withdrawn());
  }
}

// Threads of this process; -1 where that cannot be counted.
int thread_count() {
#ifdef __linux__
  // Linux lists one entry per thread of the process in this directory.
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
#else
  // Elsewhere both readings are -1, so the comparison of counts before and after holds without
  // saying anything.
  return -1;
#endif
}

TEST_F(GateTest, AnAnswerFromAnotherThreadWhileWaitingIsTaken) {
  Gate gate = make_gate(120s);
  policy_->push_verdict(ask_server());
  // Leaves the question open until answer() is called with its id, instead of taking an answer
  // scripted beforehand.
  approver_->park_next();
  int threads_before = 0;
  const Gate::Outcome outcome = runtime_.run([&]() -> asio::awaitable<Gate::Outcome> {
    const auto ex = co_await asio::this_coro::executor;
    // Read inside the run, when the runtime's own threads are already up, so that they are part of
    // the baseline. The answering thread below is joined and does not add to the later count.
    threads_before = thread_count();
    auto owner = [&]() -> asio::awaitable<void> {
      const TaskEvent card = co_await emitter_.next(EventKind::NeedsPin);
      const std::string id = support::parse_strict(card.text).value()["id"];
      bool answered = false;
      // The join comes before "answered" is read, so the write on the other thread is finished and
      // visible.
      std::thread([&] { answered = approver_->answer(id, Decision::allow_once("Ana")); }).join();
      EXPECT_TRUE(answered);
    };
    auto results =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, gate.consult(kToolCall, nullptr, *ctx_, cancellation_),
                           asio::deferred),
            asio::co_spawn(ex, owner(), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto& [order, consult_error, outcome, owner_error] = results;
    (void)order;
    EXPECT_FALSE(consult_error);
    EXPECT_FALSE(owner_error);
    co_return outcome;
  }());
  ASSERT_TRUE(outcome.has_value());
  // An empty value inside a successful outcome means that the step may go on.
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_THAT(describe(emitter_.events()),
              ::testing::ElementsAre("needs_pin", action(fmt::format("Allowed once by Ana \u2014 {}",
                                                                     kServerLabel))));
  EXPECT_THAT(approver_->registered(), ::testing::IsEmpty());
  // The wait completed on the gate's own executor: no pool of Asio's started for it.
  EXPECT_EQ(thread_count(), threads_before);
}

// Answers the question the moment its card is handed to the host, before the gate waits.
class AnsweringEmitter final : public agent_core::agent::Emitter {
 public:
  AnsweringEmitter(testing::ScriptedApprover& approver, testing::RecordingEmitter& inner)
      : approver_(approver), inner_(inner) {}

  asio::awaitable<void> emit(TaskEvent event) override {
    if (event.kind == EventKind::NeedsPin) {
      const std::string id = support::parse_strict(event.text).value()["id"];
      // The answer is accepted only if the approver already knows this id, so the gate has to
      // start the approver's operation before it emits the card.
      EXPECT_TRUE(approver_.answer(id, Decision::decline()));
    }
    // Forwarded after the answer was given, so the decision is in place before emit() returns to
    // the gate.
    co_await inner_.emit(std::move(event));
  }

 private:
  testing::ScriptedApprover& approver_;
  testing::RecordingEmitter& inner_;
};

TEST_F(GateTest, AnAnswerSentTheMomentTheCardArrivesIsKept) {
  AnsweringEmitter answering(*approver_, emitter_);
  // The fixture's context delivers straight to emitter_, so a second one is needed, for the same
  // task and store, to put the answering emitter in between.
  Ctx ctx(task_id_, store_, answering);
  Gate gate = make_gate(120s);
  policy_->push_verdict(ask_server());
  approver_->park_next();
  const Gate::Outcome outcome = runtime_.run(gate.consult(kToolCall, nullptr, ctx, cancellation_));
  // The decline's own reason shows that the early answer was used; losing it would end in a
  // timeout text after 120 s.
  EXPECT_EQ(outcome, declined_text(kServerLabel, "the user said no"));
}

// Answers the owner gave before the question, after a number of turns of the strand.
class TurningApprover final : public policy::Approver {
 public:
  explicit TurningApprover(int turns) : turns_(turns) {}
  // Not a coroutine itself: it returns that of answer(), which holds its own copy of the count and
  // so reads neither this object nor the request when it resumes.
  asio::awaitable<Decision> decide(const ApprovalRequest&) override { return answer(turns_); }

 private:
  static asio::awaitable<Decision> answer(int turns) {
    for (int i = 0; i < turns; ++i) {
      // Each post suspends the coroutine and queues it again on its executor. With a count of 0
      // the loop is skipped and the answer is ready without any suspension.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return Decision::allow_once("Ana");
  }
  int turns_;
};

// However soon the approver's operation ends (without suspending, within the gate's first
// turn, or later while the wait is set up), its answer is the one taken.
TEST_F(GateTest, AnAnswerIsTakenHoweverManyTurnsTheApproverNeeds) {
  // Zero covers an operation that never suspends; the larger counts let it end at successively
  // later points while the gate sets up its wait.
  for (const int turns : {0, 1, 2, 5}) {
    SCOPED_TRACE(turns);
    auto policy = std::make_shared<testing::FakePolicy>();
    policy->push_verdict(ask_server());
    Gate gate(120s, policy, std::make_shared<TurningApprover>(turns), bounds_, true);
    // The emitter is shared by all four passes, so the comparison starts from the events already
    // there.
    const std::size_t before = emitter_.events().size();
    const Gate::Outcome outcome =
        runtime_.run(gate.consult(kToolCall, nullptr, *ctx_, cancellation_));
    ASSERT_EQ(outcome, Gate::Outcome(std::nullopt));
    const auto events = emitter_.events();
    EXPECT_THAT(describe({events.begin() + static_cast<std::ptrdiff_t>(before), events.end()}),
                ::testing::ElementsAre("needs_pin",
                                       action(fmt::format("Allowed once by Ana \u2014 {}",
                                                          kServerLabel))));
  }
}

// Settled by the order of the checks, not by timing: each case runs many times.
TEST_F(GateTest, WhatCountsWhenSeveralThingsAreReady) {
  constexpr int kRounds = 100;
  struct Case {
    std::string_view name;
    std::chrono::seconds wait;
    bool answer_ready;
    bool cancelled;
    Gate::Outcome expected;
  };
  // Together the cases fix the precedence: a cancel beats an answer, and an answer beats the
  // deadline. With a 0 s wait and an answer ready, the step is allowed; add a cancel and the
  // outcome is cancelled; with neither, it is declined after 0 s.
  const Case cases[] = {
      {"an answer ready with a 0 s wait is taken", 0s, true, false, std::nullopt},
      {"an answer and a cancel both ready: cancelled", 120s, true, true,
       std::unexpected(AgentError::cancelled())},
      {"an answer, a cancel and a 0 s wait all ready: cancelled", 0s, true, true,
       std::unexpected(AgentError::cancelled())},
      {"nothing ready with a 0 s wait: timed out", 0s, false, false,
       declined_text(kServerLabel, "nobody answered within 0 s")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      auto approver = std::make_shared<testing::ScriptedApprover>();
      auto policy = std::make_shared<testing::FakePolicy>();
      Cancellation cancellation;
      Gate gate(c.wait, policy, approver, bounds_, true);
      policy->push_verdict(ask_server());
      if (c.answer_ready) {
        approver->answer_next(Decision::allow_once(""));
      } else {
        approver->never_answer_next();
      }
      if (c.cancelled) {
        // Done before consult() starts, so the cancel is already in place when the gate first
        // looks, whatever the scheduling.
        cancellation.cancel();
      }
      const Gate::Outcome outcome =
          runtime_.run(gate.consult(kToolCall, nullptr, *ctx_, cancellation));
      ASSERT_EQ(outcome, c.expected) << "round " << round;
      // Lets the approver's operation end before the round's objects are destroyed, also in the
      // rounds where it never answers.
      ASSERT_TRUE(approver->wait_until_withdrawn());
    }
  }
}

TEST(GateTime, ExpiryAndDeadline) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  using Steady = std::chrono::steady_clock;
  const auto at = [](std::int64_t ms) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::milliseconds(ms)));
  };
  // The start is rounded down before the wait is added: 1,700,000,000.999 s becomes 1,700,000,000,
  // and 120 more gives 1,700,000,120.
  EXPECT_EQ(agent_core::agent::unix_expiry(at(1'700'000'000'999), 120s), 1'700'000'120u);
  EXPECT_EQ(agent_core::agent::unix_expiry(at(0), 0s), 0u);
  // One second plus the largest signed count goes one past what the signed type holds, so the sum
  // has to be formed in the unsigned type.
  EXPECT_EQ(agent_core::agent::unix_expiry(at(1'000), seconds::max()),
            static_cast<std::uint64_t>(seconds::max().count()) + 1);
  // The sum is -5 + 3 = -2 seconds, which an unsigned expiry cannot hold, so it is clamped to 0.
  EXPECT_EQ(agent_core::agent::unix_expiry(at(-5'000), 3s), 0u) << "before 1970";
  // Rounding -1.5 s down gives -2, and 3 more gives 1; rounding towards zero would give 2.
  EXPECT_EQ(agent_core::agent::unix_expiry(at(-1'500), 3s), 1u) << "rounded down, not towards zero";

  const auto now = Steady::now();
  EXPECT_EQ(agent_core::agent::deadline_after(now, 120s), now + 120s);
  EXPECT_EQ(agent_core::agent::deadline_after(now, 0s), now);
  // Adding the longest wait to the current time would overflow the clock, so the deadline stops at
  // its latest time point.
  EXPECT_EQ(agent_core::agent::deadline_after(now, seconds::max()), Steady::time_point::max());
  // Fits easily as seconds, but is 9.3e18 nanoseconds, above the roughly 9.22e18 of a signed
  // 64-bit count, so the limit has to be checked before converting to the clock's unit.
  EXPECT_EQ(agent_core::agent::deadline_after(now, seconds(9'300'000'000)),
            Steady::time_point::max())
      << "past what the clock's nanoseconds hold";
}

}  // namespace
