/*
 * Tests a gate that paces pointer input with a token bucket. A paced event that finds a token goes
 * straight through; one that finds none is held, later ones are merged into it where possible, and
 * it falls due 20 ms after the first of them arrived. Unpaced events go through at once, but
 * behind the held event, so the order of input is kept. Time is passed in with every call, so the
 * tests need no sleeping and can check deadlines to the microsecond.
 */
#include "keltopc_host_core/input_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using keltopc_host_core::session::combine;
using keltopc_host_core::session::InputGate;
using keltopc_host_core::session::is_paced;
using sarvin_wire::InputFrame;
using namespace sarvin_wire::input;
using namespace std::chrono_literals;

// Times in the tests are offsets from this point; Driver adds it on the way in and subtracts it
// from deadlines on the way out.
const InputGate::Instant kT0 = InputGate::Instant{} + 1h;

// Runs the gate through its operations and records what reached the desktop.
class Driver {
 public:
  // The refill is in tokens per second, so 1000 gives one per millisecond. With the default of 0,
  // spent tokens never come back.
  explicit Driver(double burst, double refill = 0.0) : gate_(burst, refill, kT0) {}

  void push(InputFrame event, std::chrono::microseconds at = 0us) {
    gate_.push(event, kT0 + at, record());
  }
  void poll(std::chrono::microseconds at) { gate_.poll(kT0 + at, record()); }
  // Unlike poll, which leaves an event held until it is due, flush releases it at any time. With
  // nothing held it injects nothing.
  void flush(std::chrono::microseconds at) { gate_.flush(kT0 + at, record()); }
  // An empty result means that no event is held, so there is nothing to wake up for.
  [[nodiscard]] std::optional<std::chrono::microseconds> deadline() const {
    const auto due = gate_.deadline();
    if (!due) {
      return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(*due - kT0);
  }

  // Kept in the order of injection, across all calls on this driver.
  std::vector<InputFrame> injected;

 private:
  // The callback captures this, so the driver must stay where it is while a gate call runs. The
  // event arrives by reference and is copied into the list.
  InputGate::Inject record() {
    return [this](const InputFrame& event) { injected.push_back(event); };
  }

  InputGate gate_;
};

TEST(InputGate, ThousandDeltasWithinOneMillisecondLetSixHundredThroughAndMergeTheRest) {
  // At 600 tokens per second the 999 us of pushes earn about 0.6 of a token, so exactly the 600
  // tokens of the full bucket can be spent.
  Driver d(600.0, 600.0);
  // One event per microsecond: the bucket gains less than one token over the whole run.
  for (int i = 0; i < 1000; ++i) {
    d.push(PointerDelta{1, 0}, std::chrono::microseconds(i));
  }
  ASSERT_EQ(d.injected.size(), 600U);
  for (const auto& event : d.injected) {
    EXPECT_EQ(event, InputFrame(PointerDelta{1, 0}));
  }
  // The 601st event (at 600 us) was the first one held.
  EXPECT_EQ(d.deadline(), 600us + 20ms);

  // About 12 tokens have come back by now (600 per second over 20.6 ms), yet nothing may go out:
  // poll goes by the due time, not by the bucket.
  d.poll(600us + 20ms - 1us);
  EXPECT_EQ(d.injected.size(), 600U);
  // Events 601 to 1000 were merged, so one delta of 400 comes out and no movement is lost: 600 +
  // 400 = 1000.
  d.poll(600us + 20ms);
  ASSERT_EQ(d.injected.size(), 601U);
  EXPECT_EQ(d.injected.back(), InputFrame(PointerDelta{400, 0}));
  EXPECT_EQ(d.deadline(), std::nullopt);
}

// One call on the driver. The time is an offset from the start, and the event is used for Push
// only.
struct Step {
  enum Op { Push, Poll, Flush } op = Push;
  std::chrono::microseconds at{0};
  InputFrame event{};
};

struct Scenario {
  std::string name;
  double burst = 0.0;  // 0: every pointer event finds the bucket empty
  double refill = 0.0;
  std::vector<Step> steps;
  std::vector<InputFrame> injected;
  // Expected after the last step. An event still held at the end shows up here and not in the
  // injected list.
  std::optional<std::chrono::microseconds> deadline;
};

Step push(InputFrame event, std::chrono::microseconds at = 0us) {
  return {Step::Push, at, std::move(event)};
}
// The empty event only fills the field; the Poll branch never reads it.
Step poll(std::chrono::microseconds at) {
  return {Step::Poll, at, {}};
}
Step flush(std::chrono::microseconds at) {
  return {Step::Flush, at, {}};
}

// Test listings show the scenario's name rather than its bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

class InputGateScenario : public ::testing::TestWithParam<Scenario> {};

// Replays the steps on a fresh gate and compares only at the end, so a scenario that cares about
// an intermediate moment has to stop there or make it visible in the order of events.
TEST_P(InputGateScenario, InjectsInOrder) {
  const Scenario& s = GetParam();
  Driver d(s.burst, s.refill);
  for (const Step& step : s.steps) {
    switch (step.op) {
      case Step::Push:
        d.push(step.event, step.at);
        break;
      case Step::Poll:
        d.poll(step.at);
        break;
      case Step::Flush:
        d.flush(step.at);
        break;
    }
  }
  EXPECT_EQ(d.injected, s.injected);
  EXPECT_EQ(d.deadline(), s.deadline);
}

// With burst and refill at 0 every paced event is held, which isolates merging and deadlines.
// Deltas merge only while each sum fits 16 bits: 30000 + 2767 = 32767 still merges, while -30000 -
// 2769 = -32769 sends the held event out and holds the new one. A merge keeps the first due time
// (1 ms + 20 ms), whereas a newly held event starts its own. In the last case the token is back at
// 1 ms, so the third push merges 2 + 3 and sends 5 without waiting for 20 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputGateScenario,
    ::testing::Values(
        Scenario{"DeltaSumPastI16InjectsHeldAndHoldsNew",
                 0,
                 0,
                 {push(PointerDelta{30000, 0}), push(PointerDelta{5000, 0}, 1ms)},
                 {PointerDelta{30000, 0}},
                 1ms + 20ms},
        Scenario{"NegativeDeltaSumPastI16",
                 0,
                 0,
                 {push(PointerDelta{0, -30000}), push(PointerDelta{0, -2769})},
                 {PointerDelta{0, -30000}},
                 20ms},
        Scenario{"DeltaSumAtI16EdgeStillMerges",
                 0,
                 0,
                 {push(PointerDelta{30000, -30000}), push(PointerDelta{2767, -2768}), flush(0us)},
                 {PointerDelta{32767, -32768}},
                 std::nullopt},
        Scenario{"ScrollsOfOtherPhasesDoNotMerge",
                 0,
                 0,
                 {push(Scroll{0, 5, 2}), push(Scroll{0, 7, 4}, 2ms)},
                 {Scroll{0, 5, 2}},
                 2ms + 20ms},
        Scenario{"ScrollsOfOnePhaseAddUp",
                 0,
                 0,
                 {push(Scroll{1, 5, 2}), push(Scroll{2, 7, 2}, 2ms), poll(20ms)},
                 {Scroll{3, 12, 2}},
                 std::nullopt},
        Scenario{"ScrollPhaseOnePassesThroughAfterTheHeldEvent",
                 0,
                 0,
                 {push(PointerDelta{3, 4}), push(Scroll{0, 1, 1})},
                 {PointerDelta{3, 4}, Scroll{0, 1, 1}},
                 std::nullopt},
        Scenario{"GestureEndPhasesPassThrough",
                 0,
                 0,
                 {push(Scroll{0, 1, 3}), push(Scroll{0, 1, 5}), push(Scroll{0, 1, 6})},
                 {Scroll{0, 1, 3}, Scroll{0, 1, 5}, Scroll{0, 1, 6}},
                 std::nullopt},
        Scenario{"KeyWhilePointerAtHeld",
                 0,
                 0,
                 {push(PointerAt{100, 200}), push(KeyDown{0x24, 0}, 1ms)},
                 {PointerAt{100, 200}, KeyDown{0x24, 0}},
                 std::nullopt},
        Scenario{"PointerAtReplacesTheHeldOne",
                 0,
                 0,
                 {push(PointerAt{1, 1}), push(PointerAt{2, 2}, 5ms), push(PointerAt{3, 3}, 10ms),
                  poll(19ms), poll(20ms)},
                 {PointerAt{3, 3}},
                 std::nullopt},
        Scenario{"OtherKindInjectsTheHeldOneFirst",
                 0,
                 0,
                 {push(PointerDelta{1, 1}), push(PointerAt{9, 9}, 3ms)},
                 {PointerDelta{1, 1}},
                 3ms + 20ms},
        Scenario{"DueEventGoesOutBeforeTheNextPushIsJudged",
                 0,
                 0,
                 {push(PointerDelta{1, 0}), push(PointerDelta{2, 0}, 25ms)},
                 {PointerDelta{1, 0}},
                 25ms + 20ms},
        Scenario{"MergedRunIsDueAfterItsFirstEvent",
                 0,
                 0,
                 {push(PointerDelta{1, 0}, 1ms), push(PointerDelta{1, 0}, 15ms),
                  push(PointerDelta{1, 0}, 20ms)},
                 {},
                 1ms + 20ms},
        Scenario{"FlushInjectsBeforeTheDueTime",
                 0,
                 0,
                 {push(PointerDelta{1, 0}), flush(1us), flush(2us)},
                 {PointerDelta{1, 0}},
                 std::nullopt},
        Scenario{"PassThroughEventsSpendNoTokens",
                 1,
                 0,
                 {push(KeyDown{1, 0}), push(Text{"a"}), push(ButtonDown{}), push(ButtonUp{}),
                  push(PointerDelta{1, 0})},
                 {KeyDown{1, 0}, Text{"a"}, ButtonDown{}, ButtonUp{}, PointerDelta{1, 0}},
                 std::nullopt},
        // One token per millisecond: the flush at 1 ms spends the token that came back, so
        // the move right after it has to wait.
        Scenario{"ReleasedEventSpendsAnAvailableToken",
                 1,
                 1000,
                 {push(PointerDelta{1, 0}), push(PointerDelta{2, 0}), flush(1ms),
                  push(PointerDelta{3, 0}, 1ms)},
                 {PointerDelta{1, 0}, PointerDelta{2, 0}},
                 1ms + 20ms},
        Scenario{
            "MergedEventGoesOutOnceATokenIsBack",
            1,
            1000,
            {push(PointerDelta{1, 0}), push(PointerDelta{2, 0}), push(PointerDelta{3, 0}, 1ms)},
            {PointerDelta{1, 0}, PointerDelta{5, 0}},
            std::nullopt}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// For scrolls the third field decides: 0, 2 and 4 are paced, while 1, 3, 5 and 6 pass through.
// Delaying or merging clicks, keys or text would change their meaning, so they are not paced
// either.
TEST(InputGate, PacesOnlyMovesAndMidGestureScrolls) {
  const std::vector<std::pair<InputFrame, bool>> cases = {
      {PointerDelta{}, true},   {PointerAt{}, true},      {Scroll{0, 0, 0}, true},
      {Scroll{0, 0, 2}, true},  {Scroll{0, 0, 4}, true},  {Scroll{0, 0, 1}, false},
      {Scroll{0, 0, 3}, false}, {Scroll{0, 0, 5}, false}, {Scroll{0, 0, 6}, false},
      {ButtonDown{}, false},    {Click{}, false},         {KeyUp{}, false},
      {HidKeyDown{}, false},    {Modifiers{}, false},     {Text{"x"}, false},
  };
  // The index in the message is the position of the event's type in the variant, which tells the
  // failing kind.
  for (const auto& [event, paced] : cases) {
    EXPECT_EQ(is_paced(event), paced) << "alternative " << event.index();
  }
}

// An empty result means the two events have to stay separate. Scroll and PointerDelta are tried in
// both orders, since the held event can be of either kind. Adding them up would turn scrolling
// into pointer movement or the reverse.
TEST(InputGate, CombineNeverMixesKinds) {
  EXPECT_EQ(combine(PointerDelta{1, 1}, PointerAt{2, 2}), std::nullopt);
  EXPECT_EQ(combine(PointerDelta{1, 1}, Scroll{1, 1, 0}), std::nullopt);
  EXPECT_EQ(combine(Scroll{1, 1, 0}, PointerDelta{1, 1}), std::nullopt);
}

}  // namespace
