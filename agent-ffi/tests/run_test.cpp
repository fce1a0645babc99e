/*
 * Drives a run handle and the pieces around it against scripted doubles, without a network or a
 * real desktop. Most run tests build a RunRequest and a Doubles, pass them to RunHandle::execute,
 * and then read the exit code, the Outcome left on the handle and the recorded events. The
 * CancellableLlm tests call the model client by itself and race a cancel from a second thread
 * against it, checking that the reply and the usage counted on the handle agree. The last tests
 * cover parsing of the request JSON and the list of legacy runs that can be cancelled together.
 */
#include "sarvinmac_agent/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/agent/doubles.hpp"
#include "testing/agent/policy_doubles.hpp"
#include "testing/agent/run_doubles.hpp"
#include "testing/agent/task_doubles.hpp"
#include "testing/second_thread.hpp"

namespace {

namespace asio = boost::asio;
namespace llm = agent_core::llm;
using agent_core::policy::ApprovalClass;
using agent_core::policy::ApprovalRequest;
using agent_core::policy::Decision;
using agent_core::types::AgentError;
using agent_core::types::EventKind;
using agent_core::types::TaskEvent;
using namespace sarvinmac_agent::run;

// Runs `operation` to its end on a context of the calling thread.
template <typename T>
T run_here(asio::awaitable<T> operation) {
  // The spawned coroutine counts as outstanding work, so run() returns after the completion
  // handler has run and the result is set. An exception rethrown in that handler leaves through
  // run() and reaches the test as if the operation had been called directly.
  asio::io_context context(1);
  std::optional<T> result;
  asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error, T value) {
    if (error) {
      std::rethrow_exception(error);
    }
    result.emplace(std::move(value));
  });
  context.run();
  return std::move(*result);
}

// A request with the fields a run needs and a fixed origin id. The task store that execute works
// with comes from RunParts, so the store_dir given here need not exist.
RunRequest request_of(OriginKind kind, bool attended) {
  RunRequest request;
  request.prompt = "Check the weather";
  request.store_dir = "/nowhere/tasks";
  request.origin = Origin{kind, "ab12"};
  request.attended = attended;
  return request;
}

llm::LlmResponse final_reply(std::string text, llm::Usage usage) {
  return llm::LlmResponse{{llm::ContentBlock::text(std::move(text))}, "end_turn", usage};
}

// The doubles are shared with the run: the test keeps its own pointers, so it can script the model
// and the policy before execute and look at them afterwards. The emitter is not among the parts,
// because execute takes it as an argument of its own.
struct Doubles {
  std::shared_ptr<::testing::ScriptedLlm> llm = std::make_shared<::testing::ScriptedLlm>();
  std::shared_ptr<::testing::FakePolicy> policy = std::make_shared<::testing::FakePolicy>();
  std::shared_ptr<::testing::MemTaskStore> store = std::make_shared<::testing::MemTaskStore>();
  std::shared_ptr<::testing::RecordingEmitter> emitter =
      std::make_shared<::testing::RecordingEmitter>();

  // Copies the shared doubles but builds a new pool, loop and tool registry on each call, since
  // RunParts owns those three alone. Two calls on one Doubles would give two runs that share a
  // script and a store.
  RunParts parts() const {
    RunParts parts;
    parts.pool = std::make_unique<asio::thread_pool>(1);
    parts.loop = std::make_unique<asio::io_context>(1);
    // The tests of execute expect this name back in Outcome::model, also for runs that failed or
    // were cancelled.
    parts.model = "claude-test";
    parts.backend = std::make_shared<::testing::FakeComputerBackend>();
    parts.store = store;
    parts.policy = policy;
    parts.llm = llm;
    parts.tools = std::make_unique<agent_core::tool::ToolRegistry>();
    return parts;
  }
};

// A request's wish to be attended counts for Peer and Mcp origins. Schedule and Briefing come out
// unattended even when the request says true, and a Peer that says false stays false.
TEST(RunRequestConfig, CopiesTheRequestAndAttendsOnlyForPeopleAsking) {
  struct Case {
    OriginKind kind;
    bool attended;
    bool expected;
  };
  for (const Case& c :
       {Case{OriginKind::Peer, true, true}, Case{OriginKind::Mcp, true, true},
        Case{OriginKind::Schedule, true, false}, Case{OriginKind::Briefing, true, false},
        Case{OriginKind::Peer, false, false}}) {
    RunRequest request = request_of(c.kind, c.attended);
    // The fields from here on get values a default config is unlikely to hold, so that one
    // forgotten in the copy shows up when the whole objects are compared.
    request.persona = "P";
    request.scope = "home";
    request.allowed_tools = std::vector<std::string>{"computer"};
    request.headless = true;
    request.max_input_tokens = 9;
    request.task_id = "t-1";
    request.reach = agent_core::bounds::Reach::ScreenOnly;
    const auto config = request.config("claude-x");
    agent_core::agent::AgentConfig expected;
    expected.model = "claude-x";
    expected.persona = "P";
    expected.scope = "home";
    expected.allowed_tools = std::vector<std::string>{"computer"};
    expected.headless = true;
    expected.max_input_tokens = 9;
    expected.task_id = "t-1";
    expected.reach = agent_core::bounds::Reach::ScreenOnly;
    // The one field that is not a plain copy: for Schedule the request holds true and the config
    // must hold false.
    expected.attended = c.expected;
    EXPECT_EQ(config, expected) << origin_kind_name(c.kind) << " " << c.attended;
  }
}

// Covers the summary of a handle that never ran a loop. The text is compared as a whole, so the
// compact layout, the key order and the explicit nulls are part of what callers may rely on.
TEST(RunHandleSummary, FreshAndAfterAnEarlyEnd) {
  auto handle = RunHandle::new_();
  EXPECT_EQ(handle->summary_json(),
            R"({"model":null,"origin":null,"rc":null,"status":"new","taskId":null,"text":"",)"
            R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
            R"("input_tokens":0,"output_tokens":0}})");
  RunRequest request = request_of(OriginKind::Schedule, false);
  request.task_id = "t-9";
  // Gives the handle the origin and task id for its summary. The model stays null, because it
  // becomes known with the RunParts, which a run that ends early does not get.
  handle->note_request(request);
  // The byte 0xFF cannot occur in UTF-8, so the summary must carry the replacement character,
  // bytes EF BF BD, in its place. The quote before it must come out escaped, or the JSON would end
  // there.
  handle->finish_early(kRcRefused, "not here \"\xff");
  EXPECT_EQ(handle->summary_json(),
            R"({"model":null,"origin":{"id":"ab12","kind":"schedule"},"rc":7,"status":"refused",)"
            "\"taskId\":\"t-9\",\"text\":\"not here \\\"\xEF\xBF\xBD\","
            R"("usage":{"cache_creation_input_tokens":0,)"
            R"("cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0}})");
}

TEST(ChannelApprover, AParkedQuestionKeepsAnAnswerGivenBeforeItsWaitStarts) {
  auto handle = RunHandle::new_();
  auto approver = std::make_shared<ChannelApprover>(handle);
  const auto request =
      ApprovalRequest::new_(ApprovalClass::ExternalSend, std::nullopt, std::nullopt, "send it");

  // An asio awaitable does not start until it is awaited, so decide has to park the question
  // before it returns the awaitable. Were the parking part of the coroutine's body, the respond on
  // the next line would find nothing and return false.
  auto waiting = approver->decide(request);
  EXPECT_TRUE(handle->respond(request.id, Decision::allow_once("Phone")));
  EXPECT_EQ(run_here(std::move(waiting)), Decision::allow_once("Phone"));
  // The first answer used the question up, so a second one for the same id is refused, even though
  // it differs.
  EXPECT_FALSE(handle->respond(request.id, Decision::decline()));
}

// Two ways for a question to go unanswered: its awaitable is destroyed without ever running, which
// withdraws it, or the run ends and unparks it, which the waiter sees as a decline.
TEST(ChannelApprover, QuestionsGoWithTheirOperationOrTheRun) {
  auto handle = RunHandle::new_();
  ChannelApprover approver(handle);
  const auto first =
      ApprovalRequest::new_(ApprovalClass::ExternalSend, std::nullopt, std::nullopt, "one");
  { auto never_started = approver.decide(first); }
  EXPECT_FALSE(handle->respond(first.id, Decision::allow_once()));

  const auto second =
      ApprovalRequest::new_(ApprovalClass::ExternalSend, std::nullopt, std::nullopt, "two");
  auto waiting = approver.decide(second);
  // Comes before the wait starts, so the decline has to be kept for the waiter just as an early
  // answer is. Otherwise run_here would not return.
  handle->unpark_all();  // the run ended
  EXPECT_EQ(run_here(std::move(waiting)), Decision::decline());
  EXPECT_FALSE(handle->respond(second.id, Decision::allow_once()));
}

// The callback takes C strings, where a NUL would end the text early. The four bytes a, NUL, b,
// NUL must therefore arrive as "a b ", with the last NUL turned into a space as well.
TEST(CallbackEmitterEmit, PassesKindAndTextWithNulsAsSpaces) {
  struct Seen {
    std::vector<std::pair<std::string, std::string>> events;
  } seen;
  sarvinmac_agent::CallbackEmitter emitter(
      [](const char* kind, const char* text, void* user) {
        static_cast<Seen*>(user)->events.emplace_back(kind, text);
      },
      &seen);
  // The closure is a temporary that lives until the end of this full expression, so the coroutine
  // may use its captures while run_here drives it. It returns a bool because run_here needs a
  // value to hand back.
  run_here([&]() -> asio::awaitable<bool> {
    // The length is passed explicitly, since a string built from the bare literal would stop at
    // the first NUL and hold just "a".
    TaskEvent card{EventKind::NeedsPin, std::string("a\0b\0", 4)};
    co_await emitter.emit(std::move(card));
    TaskEvent done{EventKind::Done, ""};
    co_await emitter.emit(std::move(done));
    co_return true;
  }());
  EXPECT_EQ(seen.events, (std::vector<std::pair<std::string, std::string>>{{"needs_pin", "a b "},
                                                                           {"done", ""}}));

  // With a null callback, emit must still complete without calling anything. The count of two
  // below shows that nothing was added to the events seen so far.
  sarvinmac_agent::CallbackEmitter silent(nullptr, &seen);
  run_here([&]() -> asio::awaitable<bool> {
    TaskEvent started{EventKind::Started, "x"};
    co_await silent.emit(std::move(started));
    co_return true;
  }());
  EXPECT_EQ(seen.events.size(), 2u);
}

// Each row scripts one way for the loop to end and names the exit code, status and text that must
// follow. The expected texts come from AgentError::plain_words, so rewording an error does not
// break the table.
TEST(RunHandleExecute, ExitCodeFollowsHowTheLoopEnded) {
  struct Case {
    const char* name;
    std::function<void(Doubles&, RunHandle&)> set_up;
    std::int32_t rc;
    Status status;
    std::string text;
  };
  // The cancelled row cancels in set_up, before execute is called, so a handle cancelled early
  // must still produce a full outcome. The last row throws from the model client: the exception
  // must not leave execute but end the run as a tool error with the exception's text in it.
  const Case cases[] = {
      {"done",
       [](Doubles& d, RunHandle&) {
         d.llm->push(final_reply("It is sunny.", llm::Usage{10, 4, 2, 1}));
       },
       kRcDone, Status::Done, "It is sunny."},
      {"model failed",
       [](Doubles& d, RunHandle&) { d.llm->push_error(AgentError::llm("no route")); }, kRcFailed,
       Status::Failed, AgentError::llm("no route").plain_words()},
      {"halted", [](Doubles& d, RunHandle&) { d.policy->push_halt("The day's budget is spent."); },
       kRcHalted, Status::Halted, AgentError::halted("The day's budget is spent.").plain_words()},
      {"cancelled", [](Doubles&, RunHandle& handle) { handle.cancel(); }, kRcCancelled,
       Status::Cancelled, AgentError::cancelled().plain_words()},
      {"a fault inside the loop",
       [](Doubles& d, RunHandle&) {
         d.llm->respond_with([](const llm::LlmRequest&) -> ::testing::ScriptedLlm::Reply {
           throw std::runtime_error("out of order");
         });
       },
       kRcFailed, Status::Failed, AgentError::tool("internal failure: out of order").plain_words()},
  };
  for (const Case& c : cases) {
    // New doubles and a new handle for each row, so that a halt or reply left over from one row
    // cannot steer the next.
    Doubles d;
    auto handle = RunHandle::new_();
    c.set_up(d, *handle);
    EXPECT_EQ(handle->execute(request_of(OriginKind::Peer, true), d.parts(), d.emitter), c.rc)
        << c.name;
    const Outcome outcome = handle->outcome();
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.rc, c.rc) << c.name;
    EXPECT_EQ(outcome.text, c.text) << c.name;
    EXPECT_EQ(outcome.model, "claude-test") << c.name;
    EXPECT_EQ(outcome.error.has_value(), c.rc != kRcDone) << c.name;
    // Only the done row receives a reply, so it alone counts usage. The parentheses keep the
    // commas inside the braces from being read as macro arguments.
    EXPECT_EQ(outcome.usage, (c.rc == kRcDone ? llm::Usage{10, 4, 2, 1} : llm::Usage{})) << c.name;
    // One last event says how the run ended.
    const auto events = d.emitter->events();
    // An assertion rather than an expectation, because back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().kind, c.rc == kRcDone ? EventKind::Done : EventKind::Error) << c.name;
  }
}

// The parts bring a pool with a thread of its own, yet a foreign caller must get its callbacks on
// the thread that called execute. One event from another thread is enough to fail.
TEST(RunHandleExecute, EventsReachTheCallbackOnTheCallersThread) {
  Doubles d;
  d.llm->push(final_reply("Done.", {}));
  struct Seen {
    std::vector<std::string> kinds;
    bool elsewhere = false;
    // Taken when seen is built, on the test's thread, which is also the thread that calls execute
    // below.
    std::thread::id caller = std::this_thread::get_id();
  } seen;
  auto emitter = std::make_shared<sarvinmac_agent::CallbackEmitter>(
      [](const char* kind, const char*, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->kinds.emplace_back(kind);
        // The or-assignment makes the flag stick: a later event on the right thread cannot hide an
        // earlier one on the wrong thread.
        s->elsewhere |= std::this_thread::get_id() != s->caller;
      },
      &seen);
  auto handle = RunHandle::new_();
  EXPECT_EQ(handle->execute(request_of(OriginKind::Peer, true), d.parts(), emitter), kRcDone);
  EXPECT_FALSE(seen.elsewhere);
  ASSERT_FALSE(seen.kinds.empty());
  EXPECT_EQ(seen.kinds.front(), "started");
  EXPECT_EQ(seen.kinds.back(), "done");
}

// How long a cancelled operation may take to end: far beyond what any machine needs, so that
// only a cancel that was missed reaches it.
constexpr std::chrono::seconds kPatience{60};

// Runs `operation` here while the second thread cancels `handle` `delay` after both started.
// False when the operation had not ended `kPatience` after the cancel: then `llm`'s held calls
// were let go, so that it could end.
bool ended_once_cancelled(::testing::SecondThread& canceller, RunHandle& handle,
                          ::testing::ScriptedLlm& llm, std::chrono::nanoseconds delay,
                          const std::function<void()>& operation) {
  // Tells the cancelling thread that the operation has returned. Both lambdas use the locals of
  // this function by reference, so race has to wait for both before it returns.
  std::promise<void> ended;
  auto end = ended.get_future();
  bool in_time = true;
  canceller.race(
      [&] {
        ::testing::spin_for(delay);
        handle.cancel();
        // The wait begins after the cancel, so the time spent in spin_for is not charged to the
        // operation.
        if (end.wait_for(kPatience) != std::future_status::ready) {
          in_time = false;
          // Without this a missed cancel would leave the operation waiting on a held call and the
          // test would hang. Letting the call go turns the hang into a false return that the
          // caller can report with its delay.
          llm.release();
        }
      },
      [&] {
        operation();
        // Reached when operation returns normally, which is why callers keep their exceptions
        // aside and rethrow them after the race.
        ended.set_value();
      });
  return in_time;
}

// Model calls of a client of its own on `loop`, the test thread's, over a pool kept for all the
// rounds of a race.
class ClientRounds {
 public:
  // The scripted client is shared with the test, which holds or scripts it before the first round.
  explicit ClientRounds(std::shared_ptr<::testing::ScriptedLlm> inner) : inner_(std::move(inner)) {}
  // Waits for work still on the pool before the members are destroyed, since that work may use the
  // inner client or the request.
  ~ClientRounds() { pool_.join(); }

  // One call of a new client on `handle`, cancelled `delay` after it starts. Fails the test when
  // the call did not end once cancelled.
  std::optional<::testing::ScriptedLlm::Reply> call(const std::shared_ptr<RunHandle>& handle,
                                                    std::chrono::nanoseconds delay) {
    // A new client for each round but the same pool, so a thousand rounds do not start a thousand
    // threads. It lives on this stack frame, which outlasts the loop's run below.
    CancellableLlm client(inner_, handle, pool_.get_executor());
    std::optional<::testing::ScriptedLlm::Reply> reply;
    std::exception_ptr fault;
    const bool in_time = ended_once_cancelled(canceller_, *handle, *inner_, delay, [&] {
      asio::co_spawn(loop_, client.complete(request_),
                     [&](std::exception_ptr error, ::testing::ScriptedLlm::Reply value) {
                       // Kept instead of thrown: an exception leaving the operation would skip the
                       // signal that it has ended, and the canceller would sit out its full
                       // patience.
                       fault = error;
                       reply.emplace(std::move(value));
                     });
      // An io_context that has run out of work stays stopped, so from the second round on run()
      // would return at once without this. The coroutine spawned above is already queued and is
      // not lost by the restart.
      loop_.restart();
      loop_.run();
    });
    // Checked before the timing, because after an exception the value in reply is not a real
    // answer.
    if (fault) {
      std::rethrow_exception(fault);
    }
    EXPECT_TRUE(in_time) << "a cancel " << delay.count() << " ns after the call's start was missed";
    return reply;
  }

 private:
  std::shared_ptr<::testing::ScriptedLlm> inner_;
  asio::thread_pool pool_{1};
  asio::io_context loop_{1};
  ::testing::SecondThread canceller_;
  // A member rather than a temporary in call(), because complete takes the request by reference
  // and the coroutine reads it after it has started.
  const llm::LlmRequest request_;
};

// The call is held until the cancel ends it, and the cancel lands anywhere from before the client
// has looked at the handle, through the call's start on the pool, to the wait for its answer: the
// call always ends cancelled, without usage.
TEST(CancellableLlmComplete, ACancelAroundTheCallsStartEndsItCancelled) {
  auto inner = std::make_shared<::testing::ScriptedLlm>();
  inner->hold();
  inner->respond_with([](const llm::LlmRequest&) -> ::testing::ScriptedLlm::Reply {
    return final_reply("never seen", llm::Usage{1, 1, 1, 1});
  });
  ClientRounds rounds(inner);
  for (int i = 0; i < 1000; ++i) {
    auto handle = RunHandle::new_();
    const auto reply = rounds.call(handle, ::testing::race_delay(i));
    // Compares through the optional as well: an empty one, from a call that never completed, is
    // unequal to the error and fails too. The index in the message tells which delay was in use.
    ASSERT_EQ(reply, std::unexpected(AgentError::cancelled())) << i;
    ASSERT_EQ(handle->outcome().usage, llm::Usage{}) << i;
  }
}

// The call answers at once and the cancel lands anywhere near its end: the call ends either with
// the reply and its usage, or cancelled without it.
TEST(CancellableLlmComplete, ACancelAroundTheCallsEndLeavesOneConsistentOutcome) {
  auto inner = std::make_shared<::testing::ScriptedLlm>();
  inner->respond_with([](const llm::LlmRequest&) -> ::testing::ScriptedLlm::Reply {
    return final_reply("done", llm::Usage{1, 1, 1, 1});
  });
  ClientRounds rounds(inner);
  for (int i = 0; i < 1000; ++i) {
    auto handle = RunHandle::new_();
    const auto reply = rounds.call(handle, ::testing::race_delay(i));
    // Asks whether the call completed at all. The next line asks the inner expected whether it
    // completed with a reply or an error, and may be read only after this check.
    ASSERT_TRUE(reply.has_value()) << i;
    if (reply->has_value()) {
      ASSERT_EQ(handle->outcome().usage, (llm::Usage{1, 1, 1, 1})) << i;
    } else {
      ASSERT_EQ(*reply, std::unexpected(AgentError::cancelled())) << i;
      ASSERT_EQ(handle->outcome().usage, llm::Usage{}) << i;
    }
  }
}

// A cancel and the answer both ready when the caller looks: the cancel wins, and the answer's
// usage is not counted. The inner client cancels the run as it answers.
TEST(CancellableLlmComplete, ACancelLandingAsTheCallAnswersWins) {
  auto handle = RunHandle::new_();
  auto inner = std::make_shared<::testing::ScriptedLlm>();
  inner->respond_with([&handle](const llm::LlmRequest&) -> ::testing::ScriptedLlm::Reply {
    handle->cancel();
    return final_reply("too late", llm::Usage{1, 1, 1, 1});
  });
  asio::thread_pool pool(1);
  CancellableLlm client(inner, handle, pool.get_executor());
  const llm::LlmRequest request;
  EXPECT_EQ(run_here(client.complete(request)), std::unexpected(AgentError::cancelled()));
  EXPECT_EQ(handle->outcome().usage, llm::Usage{});
  // Shows that the call really was made. With zero calls the cancelled result would come from a
  // check before the call, which is not the case under test.
  EXPECT_EQ(inner->calls(), 1u);
  pool.join();
}

// A caller whose own operation was cancelled already, and that reads cancellation as values
// rather than exceptions, would otherwise wait for a whole model call it no longer wants: no
// call starts, and the caller learns it at once.
TEST(CancellableLlmComplete, ACallerCancelledAlreadyStartsNoCall) {
  auto inner = std::make_shared<::testing::ScriptedLlm>();
  inner->push(final_reply("unwanted", llm::Usage{1, 1, 1, 1}));
  auto handle = RunHandle::new_();
  asio::thread_pool pool(1);
  CancellableLlm client(inner, handle, pool.get_executor());
  const llm::LlmRequest request;
  asio::io_context loop(1);
  asio::cancellation_signal stop;
  // Stays empty if the completion handler never runs, so the comparison at the end also catches a
  // coroutine that did not finish.
  std::optional<std::string> ended;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<std::string> {
        // Without this, the next co_await after the cancel would throw by itself, and the
        // coroutine would never get as far as calling complete.
        co_await asio::this_coro::throw_if_cancelled(false);
        // Stopped while it waits for something else.
        asio::steady_timer forever(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::max());
        (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        // The three endings become three distinguishable strings: a reply gives "answered", an
        // error value gives its own words, and an abort thrown by complete gives "aborted", the
        // one expected.
        try {
          auto reply = co_await client.complete(request);
          co_return reply ? "answered" : reply.error().plain_words();
        } catch (const boost::system::system_error& error) {
          co_return error.code() == asio::error::operation_aborted ? "aborted" : error.what();
        }
      },
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr error, std::string how) {
        ASSERT_FALSE(error);
        ended = std::move(how);
      }));
  // Queued behind the coroutine's start on a loop run by one thread, so the signal finds it
  // waiting on the timer. Terminal is the kind of cancellation a spawned coroutine accepts by
  // default.
  asio::post(loop, [&stop] { stop.emit(asio::cancellation_type::terminal); });
  loop.run();
  EXPECT_EQ(ended, "aborted");
  pool.join();
  // The scripted reply is still waiting in the double; had the client started the call before
  // looking at the caller's state, this would be 1.
  EXPECT_EQ(inner->calls(), 0u);
  EXPECT_EQ(handle->outcome().usage, llm::Usage{});
}

// A cancel at any moment of a whole run, from before its task record is made to after its model
// call has answered, ends the run as it ends the call: a run whose call is held ends cancelled,
// one whose call answers at once ends done with the reply's usage or cancelled without it. The
// moments reach from a nanosecond to 67 ms after the start, past the call's start even under
// Wine on a busy machine.
TEST(RunHandleExecute, ACancelAtAnyMomentEndsTheRunAsItEndsTheCall) {
  ::testing::SecondThread canceller;
  // First the rounds whose call cannot answer by itself, then those whose call answers at once.
  // One canceller thread serves both.
  for (const bool held : {true, false}) {
    for (int i = 0; i < 54; ++i) {
      Doubles d;
      if (held) {
        d.llm->hold();
      }
      // Queued for the held rounds too, so that a call let go after a missed cancel has a reply
      // and the run can end.
      d.llm->push(final_reply("done", llm::Usage{1, 1, 1, 1}));
      auto handle = RunHandle::new_();
      const auto delay = ::testing::race_delay(i, 27);
      std::int32_t rc = -1;
      const bool in_time = ended_once_cancelled(canceller, *handle, *d.llm, delay, [&] {
        rc = handle->execute(request_of(OriginKind::Peer, true), d.parts(), d.emitter);
      });
      ASSERT_TRUE(in_time) << "a cancel " << delay.count() << " ns after the start was missed";
      // A held run that ends done is not accepted here: it falls into the other branch and fails
      // on its exit code.
      if (!held && rc == kRcDone) {
        ASSERT_EQ(handle->outcome().usage, (llm::Usage{1, 1, 1, 1})) << i;
      } else {
        ASSERT_EQ(rc, kRcCancelled) << held << " " << i;
        ASSERT_EQ(handle->outcome().usage, llm::Usage{}) << held << " " << i;
      }
    }
  }
}

// Unlike the timed races, this one waits until the double reports a held call, so the cancel
// certainly lands while the call is in flight.
TEST(CancellableLlmComplete, ACancelEndsACallInFlightAtOnce) {
  Doubles d;
  d.llm->hold();
  d.llm->push(final_reply("never seen", llm::Usage{1, 1, 1, 1}));
  auto handle = RunHandle::new_();
  std::thread canceller([&] {
    while (d.llm->held_calls() == 0) {
      std::this_thread::yield();
    }
    handle->cancel();
  });
  EXPECT_EQ(handle->execute(request_of(OriginKind::Peer, true), d.parts(), d.emitter),
            kRcCancelled);
  // Joined before the handle and the doubles go out of scope, since the thread uses both by
  // reference. Destroying a thread that is still joinable would also end the process.
  canceller.join();
  EXPECT_EQ(handle->outcome().usage, llm::Usage{});
  EXPECT_EQ(handle->outcome().status, Status::Cancelled);
}

// One client serves several calls in turn. Usage adds up on the handle over the replies, field by
// field, and the failed call between them adds nothing: 1 + 10 = 11, 2 + 20 = 22, 3 + 30 = 33 and
// 4 + 40 = 44.
TEST(CancellableLlmComplete, PassesErrorsOnAndAddsUsageOfEachReply) {
  auto inner = std::make_shared<::testing::ScriptedLlm>();
  inner->push(final_reply("a", llm::Usage{1, 2, 3, 4}));
  inner->push_error(AgentError::llm("overloaded"));
  inner->push(final_reply("b", llm::Usage{10, 20, 30, 40}));
  auto handle = RunHandle::new_();
  asio::thread_pool pool(1);
  CancellableLlm client(inner, handle, pool.get_executor());
  llm::LlmRequest request;
  auto first = run_here(client.complete(request));
  auto second = run_here(client.complete(request));
  auto third = run_here(client.complete(request));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(second, std::unexpected(AgentError::llm("overloaded")));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(handle->outcome().usage, (llm::Usage{11, 22, 33, 44}));

  handle->cancel();
  // A reply is ready, so an unwanted call would succeed and raise the count to four instead of
  // failing for want of a script.
  inner->push(final_reply("c", llm::Usage{1, 1, 1, 1}));
  EXPECT_EQ(run_here(client.complete(request)), std::unexpected(AgentError::cancelled()));
  EXPECT_EQ(inner->calls(), 3u);  // a cancelled handle makes no call
  pool.join();
}

// Exit code 7 means refused and 8 cancelled; the other codes tried here become a plain failure.
// The code itself is returned unchanged, and the text is readable both from the outcome and
// through error().
TEST(RunHandleFinishEarly, StatusFollowsTheExitCode) {
  struct Case {
    std::int32_t rc;
    Status status;
  };
  for (const Case& c :
       {Case{7, Status::Refused}, Case{8, Status::Cancelled}, Case{2, Status::Failed},
        Case{3, Status::Failed}, Case{6, Status::Failed}, Case{11, Status::Failed}}) {
    auto handle = RunHandle::new_();
    EXPECT_EQ(handle->finish_early(c.rc, "why"), c.rc);
    const Outcome outcome = handle->outcome();
    EXPECT_EQ(outcome.status, c.status) << c.rc;
    EXPECT_EQ(outcome.rc, c.rc);
    EXPECT_EQ(outcome.text, "why");
    EXPECT_EQ(handle->error(), "why");
  }
}

// The result of respond tells whether somebody will receive the answer. It is false for an id
// never parked, for one already answered, for one whose receiver was destroyed and for one
// withdrawn.
TEST(RunHandleRespond, DeliversOnceToAParkedQuestion) {
  auto handle = RunHandle::new_();
  EXPECT_FALSE(handle->respond("nobody", Decision::decline()));

  auto receiver = handle->park("a");
  EXPECT_TRUE(handle->respond("a", Decision::allow_once("Phone")));
  EXPECT_FALSE(handle->respond("a", Decision::allow_once("Phone")));

  { auto gone = handle->park("b"); }
  EXPECT_FALSE(handle->respond("b", Decision::decline()));  // its waiter has gone

  // The receiver is still alive here, unlike in the case before, so the refusal must come from
  // unpark having removed the id.
  auto withdrawn = handle->park("c");
  handle->unpark("c");
  EXPECT_FALSE(handle->respond("c", Decision::decline()));
}

// A second cancel is harmless. mark_started returns whether the handle had been started before, so
// the first call gives false and the second true; cancelling does not count as starting.
TEST(RunHandleCancel, IsSeenAndStartsOnlyOnce) {
  auto handle = RunHandle::new_();
  EXPECT_FALSE(handle->is_cancelled());
  handle->cancel();
  handle->cancel();
  EXPECT_TRUE(handle->is_cancelled());
  EXPECT_TRUE(handle->cancellation().is_cancelled());
  EXPECT_FALSE(handle->mark_started());
  EXPECT_TRUE(handle->mark_started());
}

}  // namespace

namespace {

using sarvinmac_agent::run::RunRequest;

constexpr std::string_view kOrigin = R"("origin":{"kind":"peer","id":"ab"})";

// Wraps extra members in an otherwise valid request. They must be empty or begin with a comma, as
// in ,"extra":1, because they are placed directly after the origin. Doubled braces in the format
// are literal ones.
std::string with(std::string_view members) {
  return fmt::format(R"({{"prompt":"Go","store_dir":"/h/tasks",{}{}}})", kOrigin, members);
}

TEST(RunRequestParse, ReadsKeysByTheRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // The UTF-8 bytes of the en dash. It is kept apart from the text because a hex escape takes in
  // all hex digits after it: written in one literal, the "128" that follows would become part of
  // the last escape.
  const std::string dash = "\xE2\x80\x93";
  // Columns count from 1. A missing key is reported at the closing brace of its object, as column
  // 31 in the 31 characters of the first such text, and a duplicate key at its opening quote. A
  // wrong type or unknown kind is reported at the last character of the value. Blank fields and
  // bad task ids carry no position. With prompt and store_dir both blank, prompt is named first.
  const Case cases[] = {
      {"minimal", with(""), ""},
      {"nulls are absent",
       with(R"(,"persona":null,"scope":null,"allowed_tools":null,"model":null,)"
            R"("max_input_tokens":null,"task_id":null,"reach":null)"),
       ""},
      {"missing origin", R"({"prompt":"Go","store_dir":"d"})",
       R"(request_json: line 1, column 31: missing key "origin")"},
      {"origin without id", R"({"prompt":"Go","store_dir":"d","origin":{"kind":"peer"}})",
       R"(request_json: line 1, column 55: missing key "id")"},
      {"unknown key", with(R"(,"extra":1)"),
       "request_json: line 1, column 82: unknown key \"extra\", expected one of prompt, "
       "store_dir, origin, persona, scope, allowed_tools, headless, attended, model, "
       "max_input_tokens, task_id, reach"},
      {"unknown origin key",
       R"({"prompt":"Go","store_dir":"d","origin":{"kind":"peer","id":"a","x":0}})",
       R"(request_json: line 1, column 69: unknown key "x", expected one of kind, id)"},
      {"unknown origin kind",
       R"({"prompt":"Go","store_dir":"d","origin":{"kind":"robot","id":"a"}})",
       "request_json: line 1, column 55: unknown origin kind \"robot\", expected one of peer, "
       "schedule, briefing, mcp"},
      {"duplicate key", R"({"prompt":"Go","prompt":"Again"})",
       R"(request_json: line 1, column 16: duplicate key "prompt")"},
      {"wrong type", with(R"(,"headless":"yes")"),
       R"(request_json: line 1, column 89: wrong type for key "headless": expected boolean, found string)"},
      {"prompt blank", R"({"prompt":"  ","store_dir":" ",)" + std::string(kOrigin) + "}",
       "request_json: prompt is required"},
      {"store_dir blank", R"({"prompt":"Go","store_dir":" \t",)" + std::string(kOrigin) + "}",
       "request_json: store_dir is required"},
      {"task id of 128", with(R"(,"task_id":")" + std::string(128, 'a') + "\""), ""},
      {"task id may begin with - or _", with(R"(,"task_id":"-a_b.c9")"), ""},
      {"task id of 129", with(R"(,"task_id":")" + std::string(129, 'a') + "\""),
       "request_json: task_id '" + std::string(129, 'a') + "' must be 1" + dash +
           "128 letters, digits, '-', '_' or '.'"},
      {"task id empty", with(R"(,"task_id":"")"),
       "request_json: task_id '' must be 1" + dash + "128 letters, digits, '-', '_' or '.'"},
      {"task id with a full stop first", with(R"(,"task_id":".a")"),
       "request_json: task_id '.a' must be 1" + dash + "128 letters, digits, '-', '_' or '.'"},
      {"task id not ASCII",
       with(","
            "\"task_id\":\"caf\xC3\xA9\""),
       "request_json: task_id 'caf\xC3\xA9' must be 1" + dash +
           "128 letters, digits, '-', '_' or '.'"},
  };
  for (const Case& c : cases) {
    const auto parsed = RunRequest::parse(c.text);
    if (c.error.empty()) {
      // The message after the macro is evaluated only when the expectation fails, so error() is
      // not read from a result that holds a value.
      EXPECT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
  }
}

// Parsing neither trims nor normalises: blanks around the prompt stay, and an empty string or list
// counts as given, unlike null. Attended stays true for a schedule, since that is narrowed later,
// in config(). The token limit is the largest 64-bit number, which a detour through double would
// not preserve.
TEST(RunRequestParse, KeepsTheValuesAsGiven) {
  const auto parsed = RunRequest::parse(
      R"({"prompt":" Go ","store_dir":" /h/tasks","origin":{"id":"s1","kind":"schedule"},)"
      R"("persona":"P","scope":"","allowed_tools":[],"headless":true,"attended":true,)"
      R"("model":"","max_input_tokens":18446744073709551615,"task_id":"t.1","reach":"tools"})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  RunRequest expected;
  expected.prompt = " Go ";
  expected.store_dir = " /h/tasks";
  expected.origin = Origin{OriginKind::Schedule, "s1"};
  expected.persona = "P";
  expected.scope = "";
  expected.allowed_tools = std::vector<std::string>{};
  expected.headless = true;
  expected.attended = true;
  expected.model = "";
  expected.max_input_tokens = UINT64_MAX;
  expected.task_id = "t.1";
  expected.reach = agent_core::bounds::Reach::Tools;
  EXPECT_EQ(*parsed, expected);

  // The shortest accepted request, to pin what absent keys mean: both flags are false and reach
  // has no value.
  const auto defaults = RunRequest::parse(with(""));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->headless);
  EXPECT_FALSE(defaults->attended);
  EXPECT_EQ(defaults->reach, std::nullopt);
}

}  // namespace

namespace {

// A registration lasts as long as the object register_ returns. The first one ends with its block,
// so its run is spared, and a handle that was never registered is not touched.
TEST(LegacyRunList, CancelsOnlyTheRunsStillRegistered) {
  auto first = RunHandle::new_();
  auto second = RunHandle::new_();
  auto other = RunHandle::new_();
  { auto gone = LegacyRun::register_(first); }
  auto kept = LegacyRun::register_(second);
  // Moving the registration must carry it over: the moved-from object may not remove the run from
  // the list, or the cancel below would miss it.
  auto moved = std::move(kept);
  cancel_legacy_runs();
  EXPECT_FALSE(first->is_cancelled());
  EXPECT_TRUE(second->is_cancelled());
  EXPECT_FALSE(other->is_cancelled());
}

}  // namespace
