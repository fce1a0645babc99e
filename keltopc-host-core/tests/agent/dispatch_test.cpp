#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "keltopc_host_core/agent/briefing.hpp"
#include "keltopc_host_core/agent/data.hpp"
#include "keltopc_host_core/agent/followups.hpp"
#include "keltopc_host_core/agent/providers.hpp"
#include "keltopc_host_core/budget.hpp"
#include "sarvin_wire/frame.hpp"
#include "testing/wide_text.hpp"

namespace agent_test {
namespace {

namespace control = sarvin_wire::control;
namespace data = keltopc_host_core::agent::data;
namespace followups = keltopc_host_core::agent::followups;
namespace briefing = keltopc_host_core::agent::briefing;
namespace providers = keltopc_host_core::agent::providers;
using nlohmann::json;

constexpr std::string_view kMemory =
    R"([{"key":"k1","value":"v1","updated_at_unix":5},{"key":"k2","value":"v2","updated_at_unix":9}])";
constexpr std::string_view kSchedule =
    R"([{"id":"d1","prompt":"Water the plants","cadence":{"kind":"daily","hour":9,"minute":0},)"
    R"("enabled":false,"next_run_unix":5,"last_run_unix":null,"last_outcome":null,"scope":null,)"
    R"("briefing":null}])";
constexpr std::string_view kFollowups = "# Follow-ups\n\n- [ ] Pay rent ^a1\n";
constexpr std::string_view kSevens =
    "0707070707070707070707070707070707070707070707070707070707070707";

// Every file under `folder` with its contents.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[entry.path().string()] = HostRig::read(entry.path());
    }
  }
  return files;
}

json memory_keys(const HostRig& rig) {
  json keys = json::array();
  for (const auto& fact : json::parse(HostRig::read(rig.data() / "memory.json"))) {
    keys.push_back(fact.at("key"));
  }
  return keys;
}

std::vector<ControlFrame> memory_reply(HostRig& rig) {
  return {control::Memory{data::AgentData(rig.data()).memory_json()}};
}
std::vector<ControlFrame> schedules_reply(HostRig& rig) {
  return {control::Schedules{HostRig::read(rig.data() / "schedule.json")}};
}
std::vector<ControlFrame> followups_reply(HostRig& rig) {
  return {control::Followups{followups::list_json(rig.tasks()).value()}};
}
// The policy as the host reads it; without approvals.json every read makes up a new host id,
// so the rows with a policy reply have a file with one.
std::vector<ControlFrame> policy_reply(HostRig& rig) {
  return {control::Policy{rig.host_->policy_json()}};
}
void with_approvals(HostRig& rig) {
  HostRig::put(rig.data() / "approvals.json",
               R"({"version":1,"host_id":"0b7e8d52-2c4f-4c1e-9a57-3f0a1d2b6c11","entries":[]})");
}
std::vector<ControlFrame> providers_reply(HostRig& rig, std::string active) {
  providers::ProviderStore store(rig.data(), std::make_shared<NoSecrets>(), rig.machine());
  return {control::Providers{std::move(active), rig.runtime_.run(store.available_json())}};
}
std::vector<ControlFrame> none(HostRig&) {
  return {};
}

void with_memory(HostRig& rig) {
  HostRig::put(rig.data() / "memory.json", kMemory);
}
void with_schedule(HostRig& rig) {
  HostRig::put(rig.data() / "schedule.json", kSchedule);
}
void with_followups(HostRig& rig) {
  rig.configure_vault();
  HostRig::put(rig.notes() / "followups.md", kFollowups);
}
void with_held_run(HostRig& rig) {
  rig.start_held_run();
}
void with_everything(HostRig& rig) {
  with_memory(rig);
  with_schedule(rig);
  with_followups(rig);
}

struct Row {
  const char* name;
  std::function<void(HostRig&)> setup;
  ControlFrame frame;
  // The replies, worked out once the frame has been handled.
  std::function<std::vector<ControlFrame>(HostRig&)> replies;
  // The pushes: none, the reply itself, or these.
  enum class Push { None, Reply, Queued } push = Push::None;
  // What the frame changed; empty: no file of the data folder or the vault changed.
  std::function<void(HostRig&)> check{};
};

TEST(AgentDispatch, EveryAgentKindRepliesPushesAndChangesAsItShould) {
  const Row rows[] = {
      {"7 run task", [](HostRig& rig) { rig.executor_->script({.hold = true}); },
       control::RunTask{"Tidy the desktop", true, "garden", 2}, none, Row::Push::None,
       [](HostRig& rig) {
         rig.executor_->wait_started(1);
         const auto request = rig.executor_->seen(0).request;
         EXPECT_EQ(request.prompt, "Tidy the desktop");
         EXPECT_EQ(request.scope, std::optional<std::string>("garden"));
         EXPECT_EQ(request.origin.kind, sarvinmac_agent::run::OriginKind::Peer);
         EXPECT_EQ(request.origin.id, kSevens);
         EXPECT_EQ(request.reach, agent_core::bounds::Reach::Tools);
         EXPECT_TRUE(request.attended);
       }},
      {"7 run task while a run is current", with_held_run, control::RunTask{"Next", false, "", 0},
       none, Row::Push::Queued,
       [](HostRig& rig) {
         EXPECT_EQ(rig.host_->coordinator()->running_or_queued_sync(),
                   (std::pair<bool, std::uint32_t>{true, 1}));
       }},
      {"8 task event", nullptr, control::TaskEvent{4, "done"}, none},
      {"9 stop tasks", with_held_run, control::StopTasks{}, none, Row::Push::None,
       [](HostRig& rig) {
         EXPECT_FALSE(rig.host_->coordinator()->running_or_queued_sync().first);
         EXPECT_TRUE(rig.executor_->seen(0).handle->is_cancelled());
       }},
      {"10 answer delivered", [](HostRig& rig) { rig.start_held_run("held", {"c1"}); },
       control::AnswerTask{"yes", "c1", true}, none, Row::Push::None,
       [](HostRig& rig) {
         rig.executor_->release(0);
         rig.join_threads();
         EXPECT_EQ(rig.executor_->seen(0).decisions.at("c1"),
                   Decision::allow_and_remember("Pixel"));
       }},
      {"11 set provider", nullptr, control::SetProvider{"grok", "grok-4"},
       [](HostRig& rig) { return providers_reply(rig, "grok"); }, Row::Push::None,
       [](HostRig& rig) {
         const auto stored = json::parse(HostRig::read(rig.data() / "provider.json"));
         EXPECT_EQ(stored, (json{{"provider", "grok"}, {"model", "grok-4"}}));
       }},
      {"12 get providers", nullptr, control::GetProviders{},
       [](HostRig& rig) { return providers_reply(rig, "claude"); }},
      {"13 providers", nullptr, control::Providers{"x", "[]"}, none},
      {"14 get memory", with_memory, control::GetMemory{}, memory_reply},
      {"15 memory", with_memory, control::Memory{"[]"}, none},
      {"16 forget", with_memory, control::Forget{"k1"}, memory_reply, Row::Push::Reply,
       [](HostRig& rig) { EXPECT_EQ(memory_keys(rig), json::array({"k2"})); }},
      {"17 get history",
       [](HostRig& rig) {
         HostRig::put(rig.tasks() / "t1.json",
                      R"({"id":"t1","prompt":"Sort the invoices","status":"done"})");
       },
       control::GetHistory{},
       [](HostRig& rig) -> std::vector<ControlFrame> {
         const std::string history = data::AgentData(rig.data()).history_json(30);
         EXPECT_NE(history.find("Sort the invoices"), std::string::npos);
         return {control::History{history}};
       }},
      {"18 history", nullptr, control::History{"[]"}, none},
      {"19 get schedules", with_schedule, control::GetSchedules{}, schedules_reply},
      {"20 schedules", with_schedule, control::Schedules{"[]"}, none},
      {"21 upsert schedule", with_schedule,
       control::UpsertSchedule{
           R"({"id":"d2","prompt":"Read the news","cadence":{"kind":"daily","hour":8,"minute":0},)"
           R"("enabled":false,"next_run_unix":7})"},
       schedules_reply, Row::Push::Reply,
       [](HostRig& rig) {
         const auto stored = json::parse(HostRig::read(rig.data() / "schedule.json"));
         ASSERT_EQ(stored.size(), 2U);
         EXPECT_EQ(stored[1].at("id"), "d2");
       }},
      {"22 remove schedule", with_schedule, control::RemoveSchedule{"d1"},
       [](HostRig&) -> std::vector<ControlFrame> { return {control::Schedules{"[]"}}; },
       Row::Push::Reply,
       [](HostRig& rig) { EXPECT_EQ(HostRig::read(rig.data() / "schedule.json"), "[]"); }},
      {"23 remember", with_memory, control::Remember{"k3", "v3"}, memory_reply, Row::Push::Reply,
       [](HostRig& rig) {
         EXPECT_EQ(memory_keys(rig), json::array({"k1", "k2", "k3"}));
         EXPECT_NE(HostRig::read(rig.data() / "memory.json").find("v3"), std::string::npos);
       }},
      {"24 get workspaces",
       [](HostRig& rig) {
         HostRig::put(rig.data() / "workspaces.json", R"({"workspaces":[{"slug":"garden"}]})");
       },
       control::GetWorkspaces{},
       [](HostRig&) -> std::vector<ControlFrame> {
         return {control::Workspaces{R"({"workspaces":[{"slug":"garden"}]})"}};
       }},
      {"25 workspaces", nullptr, control::Workspaces{"{}"}, none},
      {"26 get briefings",
       [](HostRig& rig) {
         rig.configure_vault();
         HostRig::put(rig.notes() / "briefings" / "2026-01-05-morning.md", "Good morning.");
       },
       control::GetBriefings{},
       [](HostRig& rig) -> std::vector<ControlFrame> {
         const std::string list = briefing::recent_json(rig.tasks(), 4);
         EXPECT_NE(list.find("Good morning."), std::string::npos);
         return {control::Briefings{list}};
       }},
      {"27 briefings", nullptr, control::Briefings{"[]"}, none},
      {"28 get snapshot", with_held_run, control::GetSnapshot{},
       [](HostRig&) -> std::vector<ControlFrame> {
         return {control::Snapshot{R"({"events":[],"prompt":"held","queued":0,"running":true})"}};
       }},
      {"29 snapshot", nullptr, control::Snapshot{"{}"}, none},
      {"30 get follow-ups", with_followups, control::GetFollowups{},
       [](HostRig&) -> std::vector<ControlFrame> {
         return {control::Followups{R"([{"id":"a1","text":"Pay rent","done":false}])"}};
       }},
      {"31 follow-ups", nullptr, control::Followups{"[]"}, none},
      {"32 upsert follow-up", with_followups, control::UpsertFollowup{"", "Buy milk", false},
       followups_reply, Row::Push::None,
       [](HostRig& rig) {
         const auto items = followups::load(rig.tasks());
         ASSERT_EQ(items.size(), 2U);
         EXPECT_EQ(items[1].text, "Buy milk");
         EXPECT_FALSE(items[1].id.empty());
       }},
      {"33 remove follow-up", with_followups, control::RemoveFollowup{"a1"},
       [](HostRig&) -> std::vector<ControlFrame> { return {control::Followups{"[]"}}; },
       Row::Push::None, [](HostRig& rig) { EXPECT_TRUE(followups::load(rig.tasks()).empty()); }},
      {"34 get policy", with_approvals, control::GetPolicy{},
       [](HostRig& rig) {
         auto replies = policy_reply(rig);
         const auto policy = json::parse(std::get<control::Policy>(replies.at(0)).json);
         EXPECT_EQ(policy.at("settings").at("paused"), false);
         return replies;
       }},
      {"35 policy", nullptr, control::Policy{"{}"}, none},
      {"36 update policy", with_approvals, control::UpdatePolicy{R"({"op":"pause"})"},
       [](HostRig& rig) {
         auto replies = policy_reply(rig);
         const auto policy = json::parse(std::get<control::Policy>(replies.at(0)).json);
         EXPECT_EQ(policy.at("settings").at("paused"), true);
         return replies;
       },
       Row::Push::None,
       [](HostRig& rig) {
         const auto settings = json::parse(HostRig::read(rig.data() / "policy.json"));
         EXPECT_EQ(settings.at("paused"), true);
       }},
      {"65", with_everything, control::AgentText65{"anything"}, none},
      {"67", with_everything, control::AgentValue67{7}, none},
      {"68", with_everything, control::AgentValueText68{7, "x"}, none},
      {"69", with_everything, control::AgentPair69{1, 2}, none},
      {"70", with_everything, control::AgentValue70{7}, none},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HostRig rig;
    if (row.setup) {
      row.setup(rig);
    }
    auto pushes = rig.host_->subscribe();
    const auto before = files_of(rig.root_.path());

    const auto replies = rig.handle(row.frame);

    const auto pushed = rig.pushes_until_marker(pushes);
    const auto expected = row.replies(rig);
    EXPECT_EQ(replies, expected);
    switch (row.push) {
      case Row::Push::None:
        EXPECT_TRUE(pushed.empty());
        break;
      case Row::Push::Reply:
        EXPECT_EQ(pushed, expected);
        break;
      case Row::Push::Queued:
        EXPECT_EQ(pushed, (std::vector<ControlFrame>{WireEvent{0, coord::queued_notice(1)}}));
        break;
    }
    if (row.check) {
      row.check(rig);
    } else {
      EXPECT_EQ(files_of(rig.root_.path()), before);
    }
  }
}

// A follow-up list the owner saved so that it cannot be read has no items to show, and an empty
// list would say there is nothing to follow up: listing, adding and removing are each answered
// with why, as a failed file operation (code 6), and the file is left as it was.
TEST(AgentDispatch, AFollowUpListThatCannotBeReadIsAnsweredWithWhy) {
  const struct {
    const char* name;
    std::string bytes;
    std::string why;
  } lists[] = {
      {"UTF-16 without a mark", ::testing::utf16le("\u03A9 Errands\n- [ ] Pay rent ^a1\n", false),
       "followups.md cannot be read: the file is in UTF-16 LE; save it as UTF-8"},
      {"UTF-8 holding a NUL", std::string("# Follow-ups\n\n- [ ] Pay") + '\0' + " rent ^a1\n",
       "followups.md cannot be read: the file holds NUL bytes; save it as UTF-8 text"},
  };
  const ControlFrame frames[] = {
      control::GetFollowups{}, control::UpsertFollowup{"", "Buy milk", false},
      control::UpsertFollowup{"a1", "", true}, control::RemoveFollowup{"a1"}};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.name);
    for (const ControlFrame& frame : frames) {
      SCOPED_TRACE(static_cast<int>(frame.opcode()));
      HostRig rig;
      rig.configure_vault();
      HostRig::put(rig.notes() / "followups.md", list.bytes);
      auto pushes = rig.host_->subscribe();
      EXPECT_EQ(rig.handle(frame), (std::vector<ControlFrame>{control::Error{6, list.why}}));
      EXPECT_TRUE(rig.pushes_until_marker(pushes).empty());
      EXPECT_EQ(HostRig::read(rig.notes() / "followups.md"), list.bytes);
    }
  }
}

// A change of memory that cannot be made is answered with why, as a failed file operation (code
// 6): the list as it was would read as if the change had been made. Nothing is pushed.
TEST(AgentDispatch, AMemoryChangeThatCannotBeMadeIsAnsweredWithWhy) {
  const struct {
    const char* name;
    const char* folder;  // made where a file should be
    std::string why;     // the start of the answer's text after the change's words
  } places[] = {
      {"memory.json is a folder", "memory.json", "memory.json: "},
      {"its lock file is a folder", "memory.json.lock", "memory.json.lock: "},
  };
  const std::pair<ControlFrame, std::string> changes[] = {
      {control::Remember{"city", "Lyon"}, "The fact was not saved: "},
      {control::Forget{"city"}, "The fact was not forgotten: "},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    for (const auto& [frame, words] : changes) {
      SCOPED_TRACE(words);
      HostRig rig;
      fs::create_directories(rig.data() / place.folder);
      auto pushes = rig.host_->subscribe();
      const auto replies = rig.handle(frame);
      ASSERT_EQ(replies.size(), 1U);
      const auto* error = std::get_if<control::Error>(&replies[0]);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code, 6);
      EXPECT_THAT(error->message, ::testing::StartsWith(words + place.why));
      EXPECT_GT(error->message.size(), (words + place.why).size());
      EXPECT_TRUE(rig.pushes_until_marker(pushes).empty());
    }
  }
}

// An answer the run cannot take gets the current state instead, so the phone drops its card.
TEST(AgentDispatch, AnAnswerThatReachesNoQuestionGetsTheSnapshot) {
  struct Case {
    const char* name;
    bool run;
    control::AnswerTask answer;
  };
  const Case cases[] = {
      {"no run", false, {"yes", "c1", false}},
      {"a card the run does not wait for", true, {"yes", "zz", false}},
      {"no card id while two cards wait", true, {"yes", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRig rig;
    auto pushes = rig.host_->subscribe();
    std::string expected = "{}";
    if (c.run) {
      rig.executor_->script(
          {.park = {"c1", "c2"},
           .before = {{EventKind::NeedsPin, card("c1")}, {EventKind::NeedsPin, card("c2")}},
           .hold = true});
      EXPECT_TRUE(rig.handle(control::RunTask{"held", false, "", 0}).empty());
      // Both cards have reached the coordinator once they are pushed.
      for (int i = 0; i < 2; ++i) {
        const auto pushed = rig.runtime_.run(pushes.receive());
        ASSERT_TRUE(pushed.has_value());
        EXPECT_EQ(pushed->frame.opcode(), sarvin_wire::ControlOpcode::TaskEvent);
      }
      expected = rig.runtime_.run(rig.host_->coordinator()->snapshot_json_async());
      EXPECT_NE(expected, "{}");
    }
    EXPECT_EQ(rig.handle(c.answer), std::vector<ControlFrame>{control::Snapshot{expected}});
    if (c.run) {
      // Neither question was answered.
      rig.executor_->release(0);
      rig.join_threads();
      const auto decisions = rig.executor_->seen(0).decisions;
      EXPECT_EQ(decisions.at("c1"), std::nullopt);
      EXPECT_EQ(decisions.at("c2"), std::nullopt);
    }
  }
}

// Every session gets the new memory, the sender too, which also gets it as the reply.
TEST(AgentDispatch, ForgetReachesTheSenderAsReplyAndEverySessionAsPush) {
  HostRig rig;
  with_memory(rig);
  auto sender = rig.host_->subscribe();
  auto other = rig.host_->subscribe();
  const auto replies = rig.handle(control::Forget{"k2"});
  const std::vector<ControlFrame> memory{
      control::Memory{data::AgentData(rig.data()).memory_json()}};
  EXPECT_EQ(replies, memory);
  EXPECT_EQ(rig.pushes_until_marker(sender), memory);
  EXPECT_EQ(rig.pushes_until_marker(other), memory);
  EXPECT_EQ(memory_keys(rig), json::array({"k1"}));
}

// A phone may store any provider id; one too long to share the Providers frame with the list
// is cut in the reply, which still goes out, and stays whole in provider.json.
TEST(AgentDispatch, AnOverlongProviderIdStillGetsAReplyThatFits) {
  HostRig rig;
  const std::string id(65'400, 'p');
  const auto replies = rig.handle(control::SetProvider{id, ""});
  ASSERT_EQ(replies.size(), 1U);
  const auto& providers = std::get<control::Providers>(replies[0]);
  EXPECT_EQ(providers.active, id.substr(0, sarvin_wire::frame::kMaxPayload - 4 -
                                               keltopc_host_core::budget::kJsonBudget));
  EXPECT_TRUE(sarvin_wire::frame::encode(sarvin_wire::Frame(replies[0])).has_value());
  EXPECT_EQ(json::parse(HostRig::read(rig.data() / "provider.json")).at("provider"), id);
}

// A history above the reply budget loses whole entries from its end and never cuts one.
TEST(AgentDispatch, AnOversizedHistoryDropsWholeEntries) {
  HostRig rig;
  // Control characters take six bytes each once escaped: 30 prompts of 1500 of them are far
  // above the budget.
  const std::string prompt(data::kPromptLimit, '\x01');
  for (int i = 0; i < 30; ++i) {
    json record{{"id", "t" + std::to_string(i)},
                {"prompt", prompt},
                {"status", "done"},
                {"created_at_unix", 1767000000 + i}};
    HostRig::put(rig.tasks() / ("t" + std::to_string(i) + ".json"), record.dump());
  }
  const std::string full = data::AgentData(rig.data()).history_json(30);
  ASSERT_GT(full.size(), keltopc_host_core::budget::kJsonBudget);

  const auto replies = rig.handle(control::GetHistory{});
  ASSERT_EQ(replies.size(), 1U);
  const std::string& fitted = std::get<control::History>(replies[0]).json;
  EXPECT_LE(fitted.size(), keltopc_host_core::budget::kJsonBudget);
  const auto kept = json::parse(fitted);
  const auto all = json::parse(full);
  ASSERT_TRUE(kept.is_array());
  ASSERT_GT(kept.size(), 0U);
  ASSERT_LT(kept.size(), all.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i], all[i]) << i;
  }
}

}  // namespace
}  // namespace agent_test
