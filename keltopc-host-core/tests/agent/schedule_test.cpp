#include "keltopc_host_core/agent/schedule.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_folder.hpp"
#include "coordinator_fixture.hpp"
#include "support/task.hpp"
#include "support/utf8.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
namespace schedule = keltopc_host_core::agent::schedule;
using nlohmann::json;
using schedule::Cadence;
using schedule::ScheduleEntry;

// 2026-01-05 05:00 at UTC+8 (2026-01-04 21:00 UTC).
constexpr std::uint64_t kDawnEast = 1767560400;
// 2026-01-05 07:00 at UTC+8.
constexpr std::uint64_t kMorningEast = 1767567600;
// 2026-01-05 18:30 at UTC-6 (2026-01-06 00:30 UTC).
constexpr std::uint64_t kEveningWest = 1767659400;
constexpr std::int64_t kEast = 8 * 3600;
constexpr std::int64_t kWest = -6 * 3600;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += unit;
  }
  return out;
}

ScheduleEntry entry(std::string id, std::string prompt, Cadence cadence, bool enabled,
                    std::uint64_t next) {
  ScheduleEntry out;
  out.id = std::move(id);
  out.prompt = std::move(prompt);
  out.cadence = cadence;
  out.enabled = enabled;
  out.next_run_unix = next;
  return out;
}

Cadence daily(std::uint8_t hour, std::uint8_t minute) {
  return Cadence{Cadence::Daily{hour, minute}};
}
Cadence once(std::uint64_t at) {
  return Cadence{Cadence::Once{at}};
}
Cadence hourly(std::uint8_t hours) {
  return Cadence{Cadence::EveryHours{hours}};
}

TEST(ScheduleEntryJson, WritesEveryMemberInOrderAndReadsBothForms) {
  ScheduleEntry full = entry("a", "Check mail", daily(7, 5), true, 5);
  EXPECT_EQ(schedule::render_entries(std::span(&full, 1)),
            R"([{"id":"a","prompt":"Check mail","cadence":{"kind":"daily","hour":7,"minute":5},)"
            R"("enabled":true,"next_run_unix":5,"last_run_unix":null,"last_outcome":null,)"
            R"("scope":null,"briefing":null}])");
  full.last_run_unix = 4;
  full.last_outcome = "ok";
  full.scope = "work";
  full.briefing = "someday";
  EXPECT_EQ(schedule::parse_entries(schedule::render_entries(std::span(&full, 1))),
            std::vector<ScheduleEntry>{full});

  const ScheduleEntry plain = entry("a", "p", once(9), false, 9);
  struct Case {
    const char* text;
    bool reads;
  };
  const Case cases[] = {
      {R"([{"enabled":false,"next_run_unix":9,"cadence":{"kind":"once","at_unix":9},)"
       R"("prompt":"p","id":"a","unknown":[1],"scope":null}])",
       true},
      {R"([["a","p",{"kind":"once","at_unix":9},false,9]])", true},
      {R"([["a","p",{"kind":"once","at_unix":9},false,9,null,null,null,null]])", true},
      {R"([["a","p",{"kind":"once","at_unix":9},false]])", false},
      {R"([["a","p",{"kind":"once","at_unix":9},false,9,null,null,null,null,null]])", false},
      {R"([{"id":"a","cadence":{"kind":"once","at_unix":9},"enabled":false,"next_run_unix":9}])",
       false},
      {R"([{"id":"a","id":"a","prompt":"p","cadence":{"kind":"once","at_unix":9},)"
       R"("enabled":false,"next_run_unix":9}])",
       false},
      {R"([{"id":"a","prompt":"p","cadence":{"kind":"once","at_unix":9},"enabled":false,)"
       R"("next_run_unix":-9}])",
       false},
      {R"([{"id":"a","prompt":"p","cadence":{"kind":"once","at_unix":9},"enabled":false,)"
       R"("next_run_unix":9.0}])",
       false},
      {R"([{"id":"a","prompt":"p","cadence":{"kind":"once","at_unix":9},"enabled":"false",)"
       R"("next_run_unix":9}])",
       false},
      {R"([{"id":"a","prompt":"p","cadence":{"kind":"yearly"},"enabled":false,)"
       R"("next_run_unix":9}])",
       false},
      {R"([{"id":"a","prompt":"p","cadence":{"kind":"once","at_unix":9},"enabled":false,)"
       R"("next_run_unix":9,"last_outcome":5}])",
       false},
      // One bad entry fails the whole list.
      {R"([["a","p",{"kind":"once","at_unix":9},false,9],{"id":"b"}])", false},
      {R"({"id":"a"})", false},
  };
  for (const Case& c : cases) {
    const auto read = schedule::parse_entries(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << c.text;
    if (read && c.reads) {
      EXPECT_EQ(*read, std::vector<ScheduleEntry>{plain}) << c.text;
    }
  }
}

TEST(ScheduleEntryJson, TheDueEntryIsTheOldestEnabledOneFirstInTheFileOnTies) {
  const std::vector<ScheduleEntry> entries = {
      entry("a", "", daily(1, 0), true, 100),  entry("b", "", daily(1, 0), false, 50),
      entry("c", "", daily(1, 0), true, 80),   entry("d", "", daily(1, 0), true, 80),
      entry("e", "", daily(1, 0), true, 2000),
  };
  const std::pair<std::uint64_t, std::optional<std::size_t>> cases[] = {
      {1000, 2}, {80, 2}, {79, std::nullopt}, {10, std::nullopt}};
  for (const auto& [now, due] : cases) {
    EXPECT_EQ(schedule::due_index(entries, now), due) << now;
  }
  EXPECT_EQ(schedule::due_index({}, 5), std::nullopt);
}

boost::asio::awaitable<void> tick_with(schedule::ScheduleRunnerHandle handle) {
  co_await handle.tick_once();
}

class ScheduleRunnerTest : public CoordinatorTest {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    runner_ = std::make_unique<schedule::ScheduleRunner>(
        folder_.data(), coordinator_, [this](std::int64_t at) { return offset_at(at); },
        folder_.tasks(),
        [this](std::string title, std::string body) {
          std::lock_guard lock(notes_mutex_);
          notifications_.emplace_back(std::move(title), std::move(body));
        },
        [this] {
          return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_.load()));
        });
  }
  void TearDown() override {
    runner_->stop();
    CoordinatorTest::TearDown();
    runner_.reset();
  }

  fs::path file() const { return folder_.data() / "schedule.json"; }
  void store(const std::vector<ScheduleEntry>& entries) const {
    AgentFolder::put(file(), schedule::render_entries(entries));
  }
  std::vector<ScheduleEntry> stored() const { return runner_->load(); }
  // One tick, then the coordinator is left idle for the next.
  void tick() {
    runtime_.run(tick_with(runner_->handle()));
    join_threads();
    wait_idle();
  }
  void upsert(std::string text) { runtime_.run(runner_->upsert(std::move(text))); }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard lock(notes_mutex_);
    return notifications_;
  }
  std::uint64_t next_run(const Cadence& cadence, std::uint64_t now) const {
    return static_cast<std::uint64_t>(
        agent_core::schedule::next_run(cadence, static_cast<std::int64_t>(now), offset_.load()));
  }
  // A vault whose notes make a briefing.
  void vault_with_notes() const {
    folder_.configure_vault();
    AgentFolder::put(folder_.notes() / "journal" / "2026-01.md", "Shipped the January release.");
  }

  // The zone's offset at `at`: offset_, and offset_after_ from switch_at_ on.
  std::int64_t offset_at(std::int64_t at) const {
    return at < switch_at_.load() ? offset_.load() : offset_after_.load();
  }

  AgentFolder folder_;
  std::atomic<std::uint64_t> seconds_{kDawnEast};
  std::atomic<std::int64_t> offset_{kEast};
  std::atomic<std::int64_t> switch_at_{std::numeric_limits<std::int64_t>::max()};
  std::atomic<std::int64_t> offset_after_{0};
  std::unique_ptr<schedule::ScheduleRunner> runner_;
  std::mutex notes_mutex_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

TEST_F(ScheduleRunnerTest, StartSeedsTheBriefingsOnlyWithAVault) {
  runtime_.run(runner_->start());
  runner_->stop();
  EXPECT_FALSE(AgentFolder::exists(file()));

  folder_.configure_vault();
  runtime_.run(runner_->start());
  runner_->stop();
  const std::string seeded =
      R"([{"id":"briefing-morning","prompt":"Daily morning report",)"
      R"("cadence":{"kind":"daily","hour":7,"minute":0},"enabled":true,)"
      R"("next_run_unix":1767567600,"last_run_unix":null,"last_outcome":null,"scope":null,)"
      R"("briefing":"morning"},{"id":"briefing-evening","prompt":"Daily evening report",)"
      R"("cadence":{"kind":"daily","hour":18,"minute":30},"enabled":true,)"
      R"("next_run_unix":1767609000,"last_run_unix":null,"last_outcome":null,"scope":null,)"
      R"("briefing":"evening"}])";
  EXPECT_EQ(runtime_.run(runner_->list_json()), seeded);

  // A removed briefing comes back at the next start, behind what is there; the file is
  // rewritten compact.
  runtime_.run(runner_->remove("briefing-evening"));
  ScheduleEntry mine = entry("mine", "Water the plants", daily(9, 0), true, kDawnEast + 60);
  upsert(mine.to_json().dump());
  AgentFolder::put(file(), json::parse(AgentFolder::read(file())).dump(2));
  runtime_.run(runner_->start());
  runner_->stop();
  const auto entries = stored();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].id, "briefing-morning");
  EXPECT_EQ(entries[1], mine);
  EXPECT_EQ(entries[2], schedule::briefing_entry(true, 1767609000));
  EXPECT_EQ(AgentFolder::read(file()), schedule::render_entries(entries));
  EXPECT_EQ(executor_->started(), 0U);
}

TEST_F(ScheduleRunnerTest, TheFirstTickComesAtOnceAndRunsTheDueEntry) {
  store({entry("due", "Tidy the desktop", daily(4, 0), true, kDawnEast - 60)});
  runtime_.run(runner_->start());
  executor_->wait_started(1);
  wait_idle();
  // The record follows the run's reply; wait for it.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (stored().empty() || !stored()[0].last_run_unix) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  runner_->stop();
  EXPECT_EQ(executor_->seen(0).request.prompt, "Tidy the desktop");
  EXPECT_EQ(stored()[0].last_outcome, "done: Tidy the desktop");
}

TEST_F(ScheduleRunnerTest, ARunIsUnattendedWithoutTheScreenInItsScope) {
  ScheduleEntry scoped = entry("s", "Sum the invoices", daily(4, 0), true, kDawnEast);
  scoped.scope = "accounts";
  store({scoped});
  tick();
  const auto request = executor_->seen(0).request;
  EXPECT_EQ(request.prompt, "Sum the invoices");
  EXPECT_EQ(request.scope, "accounts");
  EXPECT_FALSE(request.attended);
  EXPECT_TRUE(request.headless);
  EXPECT_EQ(request.origin,
            (sarvinmac_agent::run::Origin{sarvinmac_agent::run::OriginKind::Schedule, "schedule"}));
}

TEST_F(ScheduleRunnerTest, ATickRunsOneDueEntryAndOnlyWhenTheCoordinatorIsFree) {
  store({
      entry("a", "A", daily(4, 0), true, kDawnEast - 100),
      entry("b", "B", daily(4, 0), false, kDawnEast - 500),
      entry("c", "C", daily(4, 0), true, kDawnEast - 300),
      entry("d", "D", daily(4, 0), true, kDawnEast - 300),
      entry("e", "E", daily(4, 0), true, kDawnEast + 100),
  });
  // A phone's task runs: the tick leaves everything alone.
  executor_->script({.hold = true});
  submit(pending("phone task"));
  executor_->wait_started(1);
  runtime_.run(tick_with(runner_->handle()));
  EXPECT_EQ(executor_->started(), 1U);
  executor_->release(0);
  join_threads();
  wait_idle();

  for (const char* expected : {"C", "D", "A"}) {
    const std::size_t before = executor_->started();
    tick();
    ASSERT_EQ(executor_->started(), before + 1) << expected;
    EXPECT_EQ(executor_->seen(before).request.prompt, expected);
  }
  tick();
  EXPECT_EQ(executor_->started(), 4U);
  const auto entries = stored();
  ASSERT_EQ(entries.size(), 5U);
  EXPECT_EQ(entries[1].last_run_unix, std::nullopt);
  EXPECT_EQ(entries[4].last_run_unix, std::nullopt);
  // Each ran entry is recorded with the tick's time and its next 04:00.
  for (std::size_t i : {0, 2, 3}) {
    EXPECT_EQ(entries[i].last_run_unix, kDawnEast) << i;
    EXPECT_EQ(entries[i].next_run_unix, next_run(daily(4, 0), kDawnEast)) << i;
  }
}

TEST_F(ScheduleRunnerTest, AMissed7OClockRunsOnceAndThenWaitsForTheNext) {
  // Due three days ago at 07:00 local; the host was off since.
  const std::uint64_t three_days_ago = kMorningEast - 3 * 86400;
  store({entry("m", "Morning tidy", daily(7, 0), true, three_days_ago)});
  seconds_ = kMorningEast + 2 * 3600;
  tick();
  tick();
  EXPECT_EQ(executor_->started(), 1U);
  const auto entries = stored();
  EXPECT_EQ(entries[0].next_run_unix, kMorningEast + 86400);
  EXPECT_EQ(entries[0].last_run_unix, kMorningEast + 2 * 3600);
  EXPECT_TRUE(entries[0].enabled);
}

// A daily 07:00 entry runs at 07:00 local time on both sides of a daylight-saving change: the
// zone's offset changes between two ticks, clocks going forward in spring (+01:00 to +02:00)
// and back in autumn.
TEST_F(ScheduleRunnerTest, A7OClockEntryKeepsItsLocalTimeAcrossDaylightSaving) {
  struct Case {
    const char* name;
    std::int64_t switch_at;  // Sunday 01:00 UTC
    std::int64_t before;
    std::int64_t after;
    std::uint64_t saturday;  // 07:00 local, before the change
    std::uint64_t sunday;    // 07:00 local, after it
  };
  const Case cases[] = {
      {"spring", 1774746000, 3600, 7200, 1774677600, 1774760400},
      {"autumn", 1792890000, 7200, 3600, 1792818000, 1792908000},
  };
  for (const Case& c : cases) {
    offset_ = c.before;
    offset_after_ = c.after;
    switch_at_ = c.switch_at;
    store({entry("tidy", "Tidy the desktop", daily(7, 0), true, c.saturday)});
    seconds_ = c.saturday + 30;
    tick();
    EXPECT_EQ(stored()[0].next_run_unix, c.sunday) << c.name;
    seconds_ = c.sunday + 30;
    tick();
    EXPECT_EQ(stored()[0].next_run_unix, c.sunday + 86400) << c.name;
  }
  // A local time that the change skips (02:30 on the spring morning) runs an hour later.
  offset_ = 3600;
  offset_after_ = 7200;
  switch_at_ = 1774746000;
  EXPECT_EQ(schedule::next_local_run(daily(2, 30), 1774677600,
                                     [this](std::int64_t at) { return offset_at(at); }),
            1774747800);  // 01:30 UTC, 03:30 local
}

// A recurring entry whose next run cannot be placed after the tick's time (the clock at the end
// of what the next-run rule can hold) is disabled and says so; a one-time entry keeps its time.
TEST(ScheduleRecord, AnEntryWithoutANextRunIsDisabled) {
  const auto utc = [](std::int64_t) { return std::int64_t{0}; };
  const std::string long_outcome(200, 'x');
  struct Case {
    const char* name;
    Cadence cadence;
    std::uint64_t now;
    bool enabled;
    std::uint64_t next;
    std::optional<std::string> outcome;
  };
  const std::uint64_t end_of_time = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"daily", daily(7, 0), kDawnEast, true, kDawnEast + 10 * 3600, std::string(180, 'x')},
      {"hourly", hourly(3), kDawnEast, true, kDawnEast + 3 * 3600, std::string(180, 'x')},
      {"once", once(kDawnEast), kDawnEast, true, 5, std::string(180, 'x')},
      {"daily at the end of time", daily(7, 0), end_of_time, false, 5,
       "Disabled: this schedule's timing could not be read."},
      {"hourly at the end of time", hourly(1), end_of_time, false, 5,
       "Disabled: this schedule's timing could not be read."},
  };
  for (const Case& c : cases) {
    const ScheduleEntry ran = entry("e", "Job", c.cadence, true, 5);
    const ScheduleEntry recorded = schedule::recorded_run(ran, c.now, long_outcome, utc);
    EXPECT_EQ(recorded.enabled, c.enabled) << c.name;
    EXPECT_EQ(recorded.next_run_unix, c.next) << c.name;
    EXPECT_EQ(recorded.last_run_unix, c.now) << c.name;
    EXPECT_EQ(recorded.last_outcome, c.outcome) << c.name;
  }
}

TEST_F(ScheduleRunnerTest, AOneTimeEntryLeavesTheFileAndStillNotifies) {
  store({entry("o", "Renew the domain", once(kDawnEast - 10), true, kDawnEast - 10),
         entry("k", "Kept", daily(9, 0), true, kDawnEast + 3600)});
  tick();
  const auto entries = stored();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].id, "k");
  EXPECT_EQ(notifications(), (std::vector<std::pair<std::string, std::string>>{
                                 {"Renew the domain", "done: Renew the domain"}}));
}

TEST_F(ScheduleRunnerTest, OutcomesAndTitlesAreCutAtCharacterBoundaries) {
  const std::string prompt = "a" + repeat("\u20ac", 20);    // 61 bytes
  const std::string outcome = "a" + repeat("\u00e9", 150);  // 301 bytes
  executor_->script({.before = {{EventKind::Done, outcome}}});
  store({entry("cut", prompt, hourly(2), true, kDawnEast)});
  tick();
  const std::string recorded = "a" + repeat("\u00e9", 89);  // 179 bytes
  EXPECT_EQ(stored()[0].last_outcome, recorded);
  EXPECT_EQ(
      notifications(),
      (std::vector<std::pair<std::string, std::string>>{{"a" + repeat("\u20ac", 19), recorded}}));
}

TEST_F(ScheduleRunnerTest, RunsThatNeverStartedOrEndedWithoutTextRecordWhatHappened) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string outcome;
  };
  const Case cases[] = {
      {"no key", [&] { key_answers_.push_back(false); },
       "No API key configured for the selected provider."},
      {"no provider", [&] { executor_->script({.rc = 6, .error = "bad provider.json"}); },
       "The agent could not start: no AI provider is set up on this computer "
       "(bad provider.json)."},
      {"ended without text", [&] { executor_->script({.rc = 0}); }, "Finished."},
  };
  for (const Case& c : cases) {
    store({entry("x", "Job", hourly(1), true, seconds_.load())});
    c.arrange();
    tick();
    EXPECT_EQ(stored()[0].last_outcome, c.outcome) << c.name;
    seconds_ += 7200;
  }
}

TEST_F(ScheduleRunnerTest, BriefingsAreFiledUnderTheLocalDate) {
  vault_with_notes();
  struct Case {
    const char* slot;
    std::uint64_t now;
    std::int64_t offset;
    const char* file;
    const char* generated;
  };
  const Case cases[] = {
      {"morning", kMorningEast, kEast, "2026-01-05-morning.md", "2026-01-05 07:00 +08:00"},
      {"evening", kEveningWest, kWest, "2026-01-05-evening.md", "2026-01-05 18:30 -06:00"},
  };
  std::size_t run = 0;
  for (const Case& c : cases) {
    seconds_ = c.now;
    offset_ = c.offset;
    ScheduleEntry briefing =
        entry(std::string("briefing-") + c.slot, "Daily report", daily(7, 0), true, c.now);
    briefing.briefing = c.slot;
    briefing.prompt = "not used";
    store({briefing});
    tick();
    ASSERT_EQ(executor_->started(), run + 1) << c.slot;
    // A briefing's run is one of its own: its vault tools keep excluded workspaces out.
    EXPECT_EQ(
        executor_->seen(run).request.origin,
        (sarvinmac_agent::run::Origin{sarvinmac_agent::run::OriginKind::Briefing, "schedule"}));
    const std::string prompt = executor_->seen(run++).request.prompt;
    EXPECT_THAT(prompt, ::testing::HasSubstr(std::string("Write 2026-01-05's ") + c.slot));
    EXPECT_THAT(prompt, ::testing::HasSubstr("Shipped the January release."));
    const std::string filed = AgentFolder::read(folder_.notes() / "briefings" / c.file);
    EXPECT_THAT(filed, ::testing::HasSubstr(std::string("generated: ") + c.generated));
    const std::string report = "done: " + prompt;
    const std::string outcome = std::string("Filed ") + c.file + ".\n\n" + report;
    EXPECT_EQ(stored()[0].last_outcome, support::utf8::cut(outcome, 180)) << c.slot;
    EXPECT_EQ(filed.substr(filed.find("---\n\n") + 5),
              std::string(support::utf8::trim_white_space(report)) + "\n\n");
  }
}

TEST_F(ScheduleRunnerTest, ABriefingWithoutNotesRecordsThatThereWasNothing) {
  folder_.configure_vault();  // and no notes at all
  seconds_ = kMorningEast;
  store({schedule::briefing_entry(false, kMorningEast)});
  tick();
  EXPECT_EQ(executor_->started(), 0U);
  EXPECT_EQ(stored()[0].last_outcome,
            "Nothing to report \u2014 no notes were available to summarise.");
  EXPECT_EQ(stored()[0].next_run_unix, kMorningEast + 86400);
  EXPECT_FALSE(AgentFolder::exists(folder_.notes() / "briefings"));
}

TEST_F(ScheduleRunnerTest, UpsertMergesWithTheStoredEntryAndChecksTheNextRun) {
  const ScheduleEntry stored_entry =
      entry("a", "Back up photos", daily(9, 0), true, kDawnEast + 3600);
  const ScheduleEntry past_once =
      entry("o", "Call the bank", once(kDawnEast - 60), true, kDawnEast - 60);
  const std::string a_json = stored_entry.to_json().dump();
  struct Case {
    const char* name;
    std::string upsert;
    std::vector<ScheduleEntry> after;
  };
  auto with = [](ScheduleEntry e, auto change) {
    change(e);
    return e;
  };
  const Case cases[] = {
      {"only the enabled flag",
       R"({"id":"a","enabled":false})",
       {with(stored_entry, [](auto& e) { e.enabled = false; }), past_once}},
      {"a new id without a prompt",
       R"({"id":"n","cadence":{"kind":"daily","hour":1,"minute":0},"enabled":true,)"
       R"("next_run_unix":0})",
       {stored_entry, past_once}},
      {"not an object", R"(["a"])", {stored_entry, past_once}},
      {"an id that is no text", R"({"id":5,"prompt":"p"})", {stored_entry, past_once}},
      {"not JSON", R"({"id":"a",)", {stored_entry, past_once}},
      {"a new one-time entry in the past",
       entry("n", "Past", once(kDawnEast - 1), true, 0).to_json().dump(),
       {stored_entry, past_once}},
      {"a new one-time entry with next run 0",
       entry("n", "Soon", once(kDawnEast + 600), true, 0).to_json().dump(),
       {stored_entry, past_once, entry("n", "Soon", once(kDawnEast + 600), true, kDawnEast + 600)}},
      {"a past next run of a daily entry moves on",
       R"({"id":"a","next_run_unix":10})",
       {with(stored_entry, [&](auto& e) { e.next_run_unix = kDawnEast + 4 * 3600; }), past_once}},
      {"re-enabling a past one-time entry is refused",
       R"({"id":"o","prompt":"Again"})",
       {stored_entry, past_once}},
      {"disabling a past one-time entry",
       R"({"id":"o","enabled":false})",
       {stored_entry, with(past_once, [](auto& e) { e.enabled = false; })}},
      {"a future next run stays",
       R"({"id":"a","next_run_unix":1800000000,"scope":"home"})",
       {with(stored_entry,
             [](auto& e) {
               e.next_run_unix = 1800000000;
               e.scope = "home";
             }),
        past_once}},
  };
  for (const Case& c : cases) {
    store({stored_entry, past_once});
    upsert(c.upsert);
    EXPECT_EQ(stored(), c.after) << c.name;
  }
  // The phone's reply is the file as stored.
  EXPECT_EQ(runtime_.run(runner_->list_json()), AgentFolder::read(file()));
}

TEST_F(ScheduleRunnerTest, RemoveDropsEveryEntryWithTheIdAndListShowsTheFile) {
  EXPECT_EQ(runtime_.run(runner_->list_json()), "[]");
  AgentFolder::put(file(), "[ ]\n");
  EXPECT_EQ(runtime_.run(runner_->list_json()), "[ ]\n");
  store({entry("a", "1", daily(1, 0), true, 9), entry("b", "2", daily(1, 0), true, 9),
         entry("a", "3", daily(1, 0), true, 9)});
  runtime_.run(runner_->remove("a"));
  ASSERT_EQ(stored().size(), 1U);
  EXPECT_EQ(stored()[0].id, "b");
  runtime_.run(runner_->remove("zzz"));
  EXPECT_EQ(stored().size(), 1U);
}

TEST_F(ScheduleRunnerTest, NothingIsRecordedOnceStopHasReturned) {
  const std::vector<ScheduleEntry> before = {entry("h", "Held", hourly(1), true, kDawnEast)};
  store(before);
  // A tick in progress sees the stop when it comes to record.
  executor_->script({.hold = true});
  auto tick = support::spawn(runtime_.executor(), "test tick", tick_with(runner_->handle()));
  executor_->wait_started(1);
  runner_->stop();
  executor_->release(0);
  EXPECT_TRUE(tick.wait().has_value());
  join_threads();
  wait_idle();
  // The tick task's run is held when the runner stops.
  executor_->script({.hold = true});
  runtime_.run(runner_->start());
  executor_->wait_started(2);
  runner_->stop();
  executor_->release(1);
  join_threads();
  wait_idle();
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(notifications().empty());
}

TEST_F(ScheduleRunnerTest, UpsertsDuringTicksAreAllKept) {
  store({entry("tick", "Tick", hourly(1), true, kDawnEast)});
  constexpr int kWriters = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        upsert(entry(id, "Entry " + id, daily(23, 0), true, kDawnEast + 86400).to_json().dump());
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    tick();
    seconds_ += 3600;
  }
  for (auto& writer : writers) {
    writer.join();
  }
  const auto entries = stored();
  EXPECT_EQ(entries.size(), 1U + kWriters * kEach);
  EXPECT_EQ(entries[0].last_run_unix, kDawnEast + 9 * 3600);
  EXPECT_EQ(executor_->started(), 10U);
  EXPECT_EQ(notifications().size(), 10U);
}

TEST_F(ScheduleRunnerTest, ACorruptFileIsKeptAsideBeforeItIsReplaced) {
  for (const std::string& bad : {std::string("not json"), std::string(R"([{"id":"a"}])")}) {
    AgentFolder::put(file(), bad);
    tick();  // reads as empty: nothing runs, nothing is written
    EXPECT_EQ(AgentFolder::read(file()), bad);
    ::testing::internal::CaptureStderr();
    upsert(entry("new", "New", daily(8, 0), true, kDawnEast + 60).to_json().dump());
    EXPECT_THAT(
        ::testing::internal::GetCapturedStderr(),
        ::testing::HasSubstr("kept it as schedule.json.bad-" + std::to_string(seconds_.load())));
    EXPECT_EQ(AgentFolder::read(folder_.data() /
                                ("schedule.json.bad-" + std::to_string(seconds_.load()))),
              bad);
    ASSERT_EQ(stored().size(), 1U);
    EXPECT_EQ(stored()[0].id, "new");
    seconds_ += 1;
  }
  EXPECT_EQ(executor_->started(), 0U);
}

}  // namespace
}  // namespace agent_test
