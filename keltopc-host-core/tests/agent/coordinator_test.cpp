/*
 * Runs scripted agent tasks through a coordinator and checks what reaches the phones, the reply
 * slots, the snapshot and the executor. A test may queue a script first, then submit a run; a
 * script with hold keeps that run current until it is released by its start index, which gives the
 * test a fixed moment to queue, stop, revoke or answer. Pushed events come out in push order and
 * each read consumes one, so a marker event shows that nothing else was pushed before it. Joining
 * the run threads and then waiting for idle separates one run's end from the next submit. The last
 * two tests use no fixture: they check text clipping and the stack of a run's thread.
 */
#include "keltopc_host_core/agent/coordinator.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "coordinator_fixture.hpp"
#include "support/json.hpp"
#include "support/sized_thread.hpp"

namespace agent_test {
namespace {

using nlohmann::json;

// A non-void function cannot use ASSERT, so bad text is recorded as a failure and a null value is
// returned; the caller then carries on with null.
json parsed(const std::string& text) {
  auto value = support::parse_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json();
}

// A is held, so B and C must both wait, which makes the counts and the snapshot stable while they
// are read.
TEST_F(CoordinatorTest, QueuesBehindTheCurrentRunAndStartsThemInOrder) {
  executor_->script({.before = {{EventKind::Started, "a"}}, .hold = true});
  submit(pending("A"));
  executor_->wait_started(1);
  EXPECT_EQ(next_event(), (WireEvent{0, "a"}));

  struct Case {
    const char* prompt;
    const char* notice;
  };
  // The number counts the current run as well as the waiting ones: B has only A ahead of it, C has
  // A and B.
  for (const Case& c :
       {Case{"B", "Queued (1 ahead of it) \u2014 starts when the current task finishes."},
        Case{"C", "Queued (2 ahead of it) \u2014 starts when the current task finishes."}}) {
    submit(pending(c.prompt));
    EXPECT_EQ(next_event(), (WireEvent{0, c.notice})) << c.prompt;
  }
  // The pair is whether a run is current and how many wait behind it, so A itself is not part of
  // the 2.
  EXPECT_EQ(coordinator_->running_or_queued_sync(), (std::pair<bool, std::uint32_t>{true, 2}));
  const json snap = parsed(snapshot());
  EXPECT_EQ(snap["queued"], 2);
  EXPECT_EQ(snap["prompt"], "A");

  executor_->release(0);
  // The count covers the whole test: A, B and C. Only A had a script with hold, so B and C end
  // without a release and the queue drains by itself.
  executor_->wait_started(3);
  wait_idle();
  EXPECT_EQ(executor_->seen(1).request.prompt, "B");
  EXPECT_EQ(executor_->seen(2).request.prompt, "C");
  // With no current run the snapshot is an empty object, without a prompt or a queued count.
  EXPECT_EQ(snapshot(), "{}");
}

// A phone cannot queue without end: 32 runs wait behind the current one, the next is refused
// with an error event and nothing else, and its reply slot hears why.
TEST_F(CoordinatorTest, ThirtyTwoRunsWaitAndTheNextIsRefused) {
  // Only the first run takes this script, so the 32 waiting runs will not hold once their turn
  // comes.
  executor_->script({.hold = true});
  submit(pending("current"));
  executor_->wait_started(1);
  // The index equals the number ahead: the first waiting run has 1 ahead, the 32nd has 32, namely
  // the current run and 31 waiting ones.
  for (std::size_t ahead = 1; ahead <= coord::kMaxQueued; ++ahead) {
    submit(pending("waiting " + std::to_string(ahead)));
    EXPECT_EQ(next_event(), (WireEvent{0, coord::queued_notice(ahead)}));
  }
  submit(with_reply(pending("one too many")));
  EXPECT_EQ(next_event(), (WireEvent{5, "Too many tasks are waiting; try again later."}));
  EXPECT_EQ(reply(0), "Too many tasks are waiting; try again later.");
  // Events are read in order, so a queued notice or a second error for the refused run would show
  // up here in place of the marker.
  coordinator_->push_task_event(2, "marker");
  EXPECT_EQ(next_event(), (WireEvent{2, "marker"}));
  EXPECT_EQ(coordinator_->running_or_queued_sync(), (std::pair<bool, std::uint32_t>{true, 32}));
  EXPECT_EQ(parsed(snapshot())["queued"], 32);

  executor_->release_all();
  // One current run and 32 waiting ones make 33 starts. Indexes are zero-based, so the last one is
  // 32, and its prompt shows that the refused run never took a place.
  executor_->wait_started(33);
  wait_idle();
  EXPECT_EQ(executor_->seen(32).request.prompt, "waiting 32");
}

// Reply slots are numbered in the order they were submitted: 0 is the held run A, 1 to 3 are the
// queued B, C and D.
TEST_F(CoordinatorTest, StopEmptiesTheQueueAndCancelsTheRunWhoseEndThenChangesNothing) {
  executor_->script({.before = {{EventKind::Started, "a"}}, .hold = true});
  submit(with_reply(pending("A")));
  executor_->wait_started(1);
  // Takes A's started event, and the loop below takes the three queued notices, so that the marker
  // is the next event left to read.
  next_event();
  for (const char* prompt : {"B", "C", "D"}) {
    submit(with_reply(pending(prompt)));
    next_event();
  }

  runtime_.run(coordinator_->stop_all());
  // The coordinator reports idle at once, although A's thread is still held by its script.
  // Stopping marks A's handle as cancelled and does not wait for the thread.
  EXPECT_EQ(coordinator_->running_or_queued_sync(), (std::pair<bool, std::uint32_t>{false, 0}));
  EXPECT_EQ(snapshot(), "{}");
  EXPECT_TRUE(executor_->seen(0).handle->is_cancelled());
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(reply(i), "Stopped.") << i;
  }

  // Releasing A and joining its thread before E is submitted makes the old run's end come first,
  // which is the order this test is about.
  executor_->release(0);
  join_threads();
  EXPECT_EQ(reply(0), "Stopped.");  // cancelled before its done event
  // The stopped run's end is handled before this run's events: nothing is announced for it and
  // nothing queued starts.
  executor_->script({.before = {{EventKind::Thinking, "marker"}}});
  submit(pending("E"));
  EXPECT_EQ(next_event(), (WireEvent{1, "marker"}));
  join_threads();
  wait_idle();
  // A and E are the two starts; B, C and D were dropped from the queue without reaching the
  // executor.
  EXPECT_EQ(executor_->started(), 2U);
  EXPECT_EQ(executor_->seen(1).request.prompt, "E");
}

// Each case ends a run with a return code and an optional error text. The outcome is an event of
// kind 5 plus the same text in the reply slot, a text in the reply slot only, or neither.
TEST_F(CoordinatorTest, RunsThatCouldNotStartAreAnnouncedAndTellTheirReplySlot) {
  struct Case {
    std::int32_t rc;
    // No error text and an empty one both give the bare sentence; a non-empty text is added in
    // brackets. Code 7 differs: there the text replaces the whole sentence.
    std::optional<std::string> error;
    std::optional<std::string> announced;
    // Set only where the slot hears something that no phone event carries, as for codes 2 and 11.
    // Codes 1 and 9 leave both fields empty, and the reply slot must then hold no text.
    std::optional<std::string> replied;
  };
  const std::string start = "The agent could not start: ";
  const std::vector<Case> cases = {
      {3, "no display", start + "it could not reach the screen (no display).", std::nullopt},
      {3, "", start + "it could not reach the screen.", std::nullopt},
      {4, "disk full", start + "it could not open its task store (disk full).", std::nullopt},
      {5, std::nullopt, start + "it could not start its runtime.", std::nullopt},
      {6, "bad key", start + "no AI provider is set up on this computer (bad key).", std::nullopt},
      {6, "", start + "no AI provider is set up on this computer.", std::nullopt},
      {7, std::nullopt, "That workspace is excluded from automation.", std::nullopt},
      {7, "Automation is off for Finance", "Automation is off for Finance", std::nullopt},
      {1, "llm error: down", std::nullopt, std::nullopt},
      {2, "request_json: prompt is required", std::nullopt, "request_json: prompt is required"},
      {11, "internal error", std::nullopt, "internal error"},
      {9, "halted", std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Script script{.rc = c.rc, .error = c.error};
    executor_->script(script);
    submit(with_reply(pending("run " + std::to_string(i))));
    if (c.announced) {
      EXPECT_EQ(next_event(), (WireEvent{5, *c.announced})) << i;
    }
    // Only the first run of each round has a reply slot, so slot i belongs to case i even though a
    // marker run follows every case.
    EXPECT_EQ(reply(i), c.replied ? c.replied : c.announced) << i;
    join_threads();
    wait_idle();
    // Nothing else was pushed for this run.
    const std::string marker = "marker " + std::to_string(i);
    // A scripted run pushes only its scripted events, so the marker run leaves nothing behind that
    // the next case could read by mistake.
    executor_->script({.before = {{EventKind::Thinking, marker}}});
    submit(pending(marker));
    EXPECT_EQ(next_event(), (WireEvent{1, marker})) << i;
    join_threads();
    wait_idle();
  }
}

// The run is held after its events, because the snapshot lists events only while the run is
// current.
TEST_F(CoordinatorTest, KeepsTheNewest120EventsOfARun) {
  Script script{.hold = true};
  for (int i = 1; i <= 121; ++i) {
    script.before.push_back({EventKind::Action, "e" + std::to_string(i)});
  }
  executor_->script(script);
  submit(pending("many"));
  // All 121 events are still pushed to the phones. The limit applies to the list kept for the
  // snapshot, where e1 gives way to e121.
  for (int i = 1; i <= 121; ++i) {
    EXPECT_EQ(next_event().text, "e" + std::to_string(i));
  }
  const json events = parsed(snapshot())["events"];
  ASSERT_EQ(events.size(), 120U);
  EXPECT_EQ(events.front()["text"], "e2");
  EXPECT_EQ(events.back()["text"], "e121");
}

TEST_F(CoordinatorTest, ClipsLongEventsButNeverApprovalCards) {
  // The single leading byte puts every two-byte character at an odd offset: 1, 3, 5 and so on. An
  // even cut position such as 65246 therefore lands in the middle of one.
  std::string two_byte = "a";
  while (two_byte.size() < 70000) {
    two_byte += "\u00e9";
  }
  // One-byte characters can be cut anywhere, so this text shows the exact limit: 65246 bytes are
  // kept and the three-byte ellipsis comes on top.
  const std::string plain(70000, 'a');
  const std::string long_card(70000, '{');
  executor_->script({.before = {{EventKind::Action, plain},
                                {EventKind::Thinking, two_byte},
                                {EventKind::NeedsPin, long_card}},
                     .hold = true});
  submit(pending("long"));

  EXPECT_EQ(next_event(), (WireEvent{2, std::string(65246, 'a') + "\u2026"}));
  // 65246 falls inside a character: the cut is one byte earlier.
  EXPECT_EQ(next_event(), (WireEvent{1, two_byte.substr(0, 65245) + "\u2026"}));
  // The card keeps its 70000 bytes in both frames. Its text is no readable card, so the fallback
  // has no question to show and repeats the text unchanged.
  const auto push = next_push();
  EXPECT_EQ(push.frame, sarvin_wire::ControlFrame(WireEvent{3, long_card}));
  EXPECT_EQ(push.fallback, sarvin_wire::ControlFrame(WireEvent{3, long_card}));
}

// One push carries two frames, and frame_for picks one by the phone's capabilities. The capability
// with index 0 selects the card itself; a phone without it gets a plain question built from the
// card's content.
TEST_F(CoordinatorTest, PushesCardsToPhonesWithTheCapabilityAndAQuestionToOthers) {
  executor_->script(
      {.before = {{EventKind::NeedsPin, card("c1")}, {EventKind::NeedsPin, "not a card"}},
       .hold = true});
  submit(pending("cards"));
  const auto phone = peer_of(1);
  const sarvin_wire::caps::Capabilities with_cards = sarvin_wire::caps::Capabilities::with({0});
  const sarvin_wire::caps::Capabilities without{};

  const auto first = next_push();
  EXPECT_EQ(first.caps, std::optional<std::uint8_t>(0));
  // The frame comes back as a pointer, so it is checked with ASSERT before it is dereferenced.
  ASSERT_NE(first.frame_for(phone, 1, with_cards), nullptr);
  EXPECT_EQ(*first.frame_for(phone, 1, with_cards), sarvin_wire::ControlFrame(WireEvent{3, card("c1")}));
  ASSERT_NE(first.frame_for(phone, 1, without), nullptr);
  EXPECT_EQ(*first.frame_for(phone, 1, without),
            sarvin_wire::ControlFrame(WireEvent{
                3, "Approve new tool server in fs__write: write a file? Answer on a newer app."}));

  // A text that cannot be read as a card has no question to offer, so both kinds of phone get the
  // same frame.
  const auto second = next_push();
  EXPECT_EQ(*second.frame_for(phone, 1, with_cards), sarvin_wire::ControlFrame(WireEvent{3, "not a card"}));
  EXPECT_EQ(*second.frame_for(phone, 1, without), sarvin_wire::ControlFrame(WireEvent{3, "not a card"}));
}

// Reach decides the tool list, the headless flag and the request's own reach; the origin kind
// decides whether the run counts as attended.
TEST_F(CoordinatorTest, BuildsTheRunRequestFromThePendingRun) {
  struct Case {
    std::uint8_t reach;
    std::uint8_t kind;
    std::string workspace;
    // No value means that the request carries no tool list at all, as for reach 2, which is not
    // the same as an empty list.
    std::optional<std::vector<std::string>> tools;
    bool headless;
    agent_core::bounds::Reach request_reach;
    // An empty workspace name must become no scope, not a scope with an empty name.
    std::optional<std::string> scope;
  };
  const std::vector<std::string> off_screen{"remember", "vault__list", "vault__read",
                                            "vault__search"};
  // The lists are compared as vectors, so order counts: the screen tool comes first, then the
  // tools that need no screen.
  std::vector<std::string> screen{"computer"};
  screen.insert(screen.end(), off_screen.begin(), off_screen.end());
  const std::vector<Case> cases = {
      {0, 0, "", screen, false, agent_core::bounds::Reach::ScreenOnly, std::nullopt},
      {1, 0, "notes", off_screen, true, agent_core::bounds::Reach::Quiet, "notes"},
      {2, 1, "", std::nullopt, false, agent_core::bounds::Reach::Tools, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    submit(pending("task", "origin-" + std::to_string(i), c.kind, c.reach, c.workspace));
    executor_->wait_started(i + 1);
    join_threads();
    wait_idle();
    const auto seen = executor_->seen(i);
    const auto& request = seen.request;
    EXPECT_EQ(request.allowed_tools, c.tools) << i;
    EXPECT_EQ(request.headless, c.headless) << i;
    EXPECT_EQ(request.reach, c.request_reach) << i;
    EXPECT_EQ(request.scope, c.scope) << i;
    // Only kind 0 is attended. The case with kind 1 also has another reach, yet it is not
    // headless, so the two flags are set independently.
    EXPECT_EQ(request.attended, c.kind == 0) << i;
    EXPECT_EQ(request.origin.kind, static_cast<sarvinmac_agent::run::OriginKind>(c.kind));
    EXPECT_EQ(request.origin.id, "origin-" + std::to_string(i));
    EXPECT_EQ(request.prompt, "task");
    EXPECT_EQ(request.store_dir, "/agent/tasks");
    EXPECT_EQ(request.persona, std::string(coord::kBuiltinPersona));
    EXPECT_EQ(request.model, "model-x");
    EXPECT_EQ(request.max_input_tokens, std::nullopt);
    EXPECT_EQ(request.task_id, std::nullopt);
    EXPECT_EQ(seen.key, "sk-test");
  }
}

// With A1 current, the queue is A2, B1, S1, A3, B2. Revoking the first device cancels A1 and
// removes A2 and A3, which leaves B1, S1 and B2 in that order.
TEST_F(CoordinatorTest, RevocationDropsOnlyThatDevicesWorkAndKeepsTheOthersInOrder) {
  // A run belongs to a device when its origin id is the hex form of the peer id and its origin
  // kind is 0. S1 has the same id but kind 1, and so it stays.
  const std::string a = peer_of(0xAA).to_hex();
  const std::string b = peer_of(0xBB).to_hex();
  executor_->script({.before = {{EventKind::Started, "a1"}}, .hold = true});
  submit(pending("A1", a));
  executor_->wait_started(1);
  next_event();
  submit(with_reply(pending("A2", a)));
  submit(pending("B1", b));
  submit(pending("S1", a, 1));  // a schedule that happens to carry the same id
  submit(with_reply(pending("A3", a)));
  submit(pending("B2", b));
  // Five runs were queued behind A1, and each pushed one notice.
  for (int i = 0; i < 5; ++i) {
    next_event();
  }

  runtime_.run(coordinator_->peer_revoked(peer_of(0xAA)));
  // No run is current, yet three still wait: the queue does not move on until the cancelled run
  // has really ended.
  EXPECT_EQ(coordinator_->running_or_queued_sync(), (std::pair<bool, std::uint32_t>{false, 3}));
  EXPECT_TRUE(executor_->seen(0).handle->is_cancelled());
  EXPECT_EQ(reply(0), "Stopped.");
  EXPECT_EQ(reply(1), "Stopped.");

  executor_->release(0);  // its end starts the next queued run
  // Four starts: A1 and the three runs that were left. The removed ones would have raised the
  // count and shifted the prompts checked below.
  executor_->wait_started(4);
  join_threads();
  wait_idle();
  EXPECT_EQ(executor_->seen(1).request.prompt, "B1");
  EXPECT_EQ(executor_->seen(2).request.prompt, "S1");
  EXPECT_EQ(executor_->seen(3).request.prompt, "B2");
}

// The counterpart to the test above: the current run belongs to another device, so it must stay
// current and its handle must not be cancelled.
TEST_F(CoordinatorTest, RevokingAnotherDeviceLeavesTheCurrentRun) {
  executor_->script({.before = {{EventKind::Started, "a1"}}, .hold = true});
  submit(pending("A1", peer_of(0xAA).to_hex()));
  executor_->wait_started(1);
  runtime_.run(coordinator_->peer_revoked(peer_of(0xBB)));
  EXPECT_EQ(coordinator_->running_or_queued_sync(), (std::pair<bool, std::uint32_t>{true, 0}));
  EXPECT_FALSE(executor_->seen(0).handle->is_cancelled());
}

// Any case with an empty answer is a decline, whatever the remember flag says. A yes is remembered
// only when the flag is set and the card is named.
TEST_F(CoordinatorTest, AnswersBecomeDecisionsForTheRun) {
  struct Case {
    std::string answer;
    std::string id;
    bool remember;
    Decision expected;
  };
  const std::vector<Case> cases = {
      {"yes", "c1", true, Decision::allow_and_remember("Pixel")},
      {"yes", "c1", false, Decision::allow_once("Pixel")},
      {"yes", "", true, Decision::allow_once("Pixel")},  // only an explicit id is remembered
      {"", "c1", true, Decision::decline()},
      {"", "", false, Decision::decline()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    executor_->script(
        {.park = {"c1"}, .before = {{EventKind::NeedsPin, card("c1")}}, .hold = true});
    submit(pending("ask"));
    // Waits until the card has been pushed; an answer given earlier could find no question open.
    next_push();
    EXPECT_TRUE(respond(c.answer, c.id, c.remember)) << i;
    // The id is given explicitly here, so the refusal comes from the card being answered already
    // and not from an unclear choice.
    EXPECT_FALSE(respond(c.answer, "c1", c.remember)) << i;  // answered already
    executor_->release(i);
    join_threads();
    wait_idle();
    // Decisions are read only after the thread has been joined, when the run can no longer change
    // them.
    EXPECT_EQ(executor_->seen(i).decisions.at("c1"), c.expected) << i;
  }
}

TEST_F(CoordinatorTest, AnswersThatCannotBeDeliveredGoNowhere) {
  EXPECT_FALSE(respond("yes", "c1", false));  // no run

  executor_->script({.park = {"c1", "c2"},
                     .before = {{EventKind::NeedsPin, card("c1")}, {EventKind::NeedsPin, card("c2")}},
                     .hold = true});
  submit(pending("ask"));
  next_push();
  next_push();
  // An answer without an id is accepted only when exactly one card is open, since otherwise it
  // could approve the wrong action.
  EXPECT_FALSE(respond("yes", "", false));    // two cards wait: which one?
  EXPECT_FALSE(respond("yes", "zz", false));  // not a question of this run
  executor_->release(0);
  join_threads();
  wait_idle();
  // The entries exist but hold no decision: both refused answers left the two cards untouched.
  EXPECT_EQ(executor_->seen(0).decisions.at("c1"), std::nullopt);
  EXPECT_EQ(executor_->seen(0).decisions.at("c2"), std::nullopt);
}

// Expired cards go first, then the rule of exactly one open card applies. With 900 and 2000 only
// the second is left and gets the answer; with 2000 and 0 two are left and the answer is refused.
TEST_F(CoordinatorTest, ExpiredCardsAreDroppedBeforeAnAnswerWithoutId) {
  struct Case {
    std::vector<std::pair<std::string, std::uint64_t>> cards;
    std::optional<std::string> answered;
  };
  // The clock reads 1000.
  const std::vector<Case> cases = {
      {{{"old", 900}, {"live", 2000}}, "live"},
      {{{"old", 900}, {"forever", 0}}, "forever"},
      {{{"old", 900}, {"now", 1000}}, "now"},
      {{{"old", 900}, {"older", 10}}, std::nullopt},
      {{{"live", 2000}, {"forever", 0}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Script script{.hold = true};
    for (const auto& [id, expires] : c.cards) {
      script.park.push_back(id);
      script.before.push_back({EventKind::NeedsPin, card(id, expires)});
    }
    executor_->script(script);
    submit(pending("ask"));
    next_push();
    next_push();
    EXPECT_EQ(respond("yes", "", false), c.answered.has_value()) << i;
    executor_->release(i);
    join_threads();
    wait_idle();
    for (const auto& [id, expires] : c.cards) {
      // Only the card that was left may hold a decision. Where none was expected to be answered,
      // the comparison is false for both ids and both must be empty.
      EXPECT_EQ(executor_->seen(i).decisions.at(id),
                id == c.answered ? std::optional(Decision::allow_once("Pixel")) : std::nullopt)
          << i << " " << id;
    }
  }
}

TEST_F(CoordinatorTest, WithoutAKeyTheRunIsAnnouncedAndTheNextOneStarts) {
  // The lookups use these answers in turn: X gets a key, A gets none, B gets one again.
  key_signal_.notify([&] { key_answers_ = {true, false, true}; });
  executor_->script({.before = {{EventKind::Started, "x"}}, .hold = true});
  submit(pending("X"));
  executor_->wait_started(1);
  EXPECT_EQ(next_event(), (WireEvent{0, "x"}));
  submit(with_reply(pending("A")));
  submit(pending("B"));
  next_event();
  next_event();

  // X's end brings A to its key lookup. That fails, so A never reaches the executor, and the
  // coordinator must go on to B by itself.
  executor_->release(0);
  EXPECT_EQ(next_event(), (WireEvent{5, "No API key configured for the selected provider."}));
  EXPECT_EQ(reply(0), "No API key configured for the selected provider.");
  executor_->wait_started(2);
  EXPECT_EQ(next_event(), (WireEvent{4, "done: B"}));
  join_threads();
  wait_idle();
  // X and B are the two starts, which is why B has index 1 although it was submitted third.
  EXPECT_EQ(executor_->started(), 2U);
  EXPECT_EQ(executor_->seen(1).request.prompt, "B");
  EXPECT_EQ(executor_->seen(1).key, "sk-test");
}

// The closed gate holds the lookup open, so the stop arrives when A is already current but has not
// yet been handed to the executor.
TEST_F(CoordinatorTest, AStopDuringTheKeyLookupLeavesThatRunCancelledBeforeItStarts) {
  close_key_gate();
  submit(with_reply(pending("A")));
  // Without this wait the stop could come before the lookup had begun, and the test would check a
  // different moment.
  wait_key_calls(1);
  runtime_.run(coordinator_->stop_all());
  open_key_gate();
  EXPECT_EQ(reply(0), "Stopped.");
  // The executor is still started for A, but with a handle that is already cancelled; the run is
  // not dropped on the way.
  executor_->wait_started(1);
  join_threads();
  EXPECT_TRUE(executor_->seen(0).cancelled_at_start);
  EXPECT_EQ(coordinator_->running_or_queued_sync(), (std::pair<bool, std::uint32_t>{false, 0}));

  submit(pending("B"));
  // This is the first event read in the test, so the cancelled A pushed none. B also shows that
  // the cancellation belongs to one run and does not carry over.
  EXPECT_EQ(next_event(), (WireEvent{4, "done: B"}));
  join_threads();
  wait_idle();
  EXPECT_FALSE(executor_->seen(1).cancelled_at_start);
}

// Scripts are taken in order of start: the first goes to A, the second to B. A's events under
// after are sent only once it is released, by which time B is current.
TEST_F(CoordinatorTest, ALateEventOfAStoppedRunIsPushedButNotPartOfTheNextRun) {
  executor_->script({.before = {{EventKind::Thinking, "a1"}},
                     .hold = true,
                     .after = {{EventKind::Thinking, "late"},
                               {EventKind::NeedsPin, card("late-card")}}});
  executor_->script(
      {.park = {"b1"}, .before = {{EventKind::NeedsPin, card("b1")}}, .hold = true});
  submit(pending("A"));
  EXPECT_EQ(next_event(), (WireEvent{1, "a1"}));
  runtime_.run(coordinator_->stop_all());
  // After a stop the next run starts at once, without waiting for the old thread, so A and B are
  // alive together here.
  submit(pending("B"));
  EXPECT_EQ(next_event(), (WireEvent{3, card("b1")}));

  executor_->release(0);
  EXPECT_EQ(next_event(), (WireEvent{1, "late"}));
  EXPECT_EQ(next_event(), (WireEvent{3, card("late-card")}));
  const json snap = parsed(snapshot());
  EXPECT_EQ(snap["prompt"], "B");
  // Pushing and recording are separate: A's late events reach the phones, but B's snapshot lists
  // only its own card.
  ASSERT_EQ(snap["events"].size(), 1U);
  EXPECT_EQ(snap["events"][0]["text"], card("b1"));
  // An answer without an id needs a single open card, so this would be refused if A's late card
  // had been counted for B.
  EXPECT_TRUE(respond("yes", "", false));  // b1 is the only card of the current run

  executor_->release(1);
  join_threads();
  wait_idle();
  EXPECT_EQ(executor_->seen(1).decisions.at("b1"), Decision::allow_once("Pixel"));
}

TEST(CoordinatorTexts, ClipTextCutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  for (const Case& c : {Case{"abc", 3, "abc"}, Case{"abcd", 3, "abc\u2026"},
                        Case{"a\u00e9b", 2, "a\u2026"}, Case{"\u20ac\u20ac", 5, "\u20ac\u2026"},
                        Case{"", 0, ""}, Case{"ab", 0, "\u2026"}}) {
    EXPECT_EQ(coord::clip_text(c.text, c.limit), c.expected) << c.text << " " << c.limit;
  }
}

// The host's own hooks run a run on a thread whose stack was chosen for it: on Windows a thread
// would otherwise get the executable's default, which on Linux happens to be the same 8 MiB.
TEST(CoordinatorHooks, ARunsThreadHasTheStackChosenForIt) {
  // The thread holds its own share of the promise, so the promise stays alive even if the test
  // body returns before set_value has finished.
  auto stack = std::make_shared<std::promise<support::StackExtent>>();
  std::future<support::StackExtent> reported = stack->get_future();
  coord::default_hooks().start_thread([stack] { stack->set_value(support::this_thread_stack()); });
  // Blocks until the new thread has measured its own stack; the extent describes that thread, not
  // the one running the test.
  const support::StackExtent extent = reported.get();
  // Windows rounds a reserve to 64 KiB; glibc adds a guard page and takes its own records.
  constexpr std::size_t kRounding = 64 << 10;
  EXPECT_GE(extent.size(), coord::kRunThreadStack - kRounding);
  EXPECT_LE(extent.size(), coord::kRunThreadStack + kRounding);
}

}  // namespace
}  // namespace agent_test
