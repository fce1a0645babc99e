// Whole runs of the step loop with the host's own policy and task files, in a temporary agent
// home: approval questions as the owner meets them, grants that last, the spending ceiling and
// the record on disk.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_core/step_loop.hpp"
#include "agent_policy/host_policy.hpp"
#include "agent_policy/store.hpp"
#include "agent_store_fs/task_store.hpp"
#include "support/files.hpp"
#include "testing/agent/doubles.hpp"
#include "testing/agent/policy_doubles.hpp"
#include "testing/agent/run_doubles.hpp"
#include "testing/agent/task_doubles.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_folder.hpp"

namespace {

namespace agent = agent_core::agent;
namespace llm = agent_core::llm;
namespace fs = std::filesystem;
using agent::AgentConfig;
using agent::Cancellation;
using agent::RunDeps;
using agent_core::policy::Decision;
using agent_core::task::TaskRecord;
using agent_core::task::TaskStatus;
using agent_core::types::AgentError;
using agent_core::types::EventKind;
using agent_core::types::TaskEvent;
using llm::ContentBlock;
using llm::LlmResponse;
using json = nlohmann::json;

using Outcome = std::expected<std::string, AgentError>;

// A fixed machine description, so a run does not depend on the computer the tests are run on.
const agent_core::memory::Environment kMachine{"windows", "", "ana", "desk", 1024, 576};

// A reply that keeps the run going: the loop carries out the tool uses and calls the model again,
// so a script needs a further reply after this one. The default usage is all zeros and adds
// nothing to the day's spending.
LlmResponse tools_reply(std::vector<ContentBlock> content, llm::Usage usage = {}) {
  return LlmResponse{std::move(content), "tool_use", usage};
}
// A reply that ends the run. Its text becomes the outcome and shows up in a thinking event and a
// done event.
LlmResponse answer(std::string text, llm::Usage usage = {}) {
  return LlmResponse{{ContentBlock::text(std::move(text))}, "end_turn", usage};
}

// An agent home with its task folder, the host's policy over it and fakes for the rest.
class StepLoopHostTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can use store_ without
  // checking it again.
  void SetUp() override {
    auto store = agent_store_fs::FsTaskStore::new_(home_ / "tasks");
    ASSERT_TRUE(store) << store.error().display_text();
    store_ = *store;
    // Placed beside the task folder, so approvals.json lands directly in home_, where the tool
    // server test reads it.
    policy_store_ = std::make_shared<agent_policy::store::FsPolicyStore>(
        agent_policy::store::FsPolicyStore::beside(home_ / "tasks"));
    config_.environment = kMachine;
    config_.attended = true;
    // The model name matters for the spending test, because the price of a call depends on it.
    config_.model = "claude-opus-5";
  }

  // Changes the host's settings through the same parse and update path as a JSON command. The
  // assertions return from this helper and not from the calling test, which carries on after a
  // failure.
  void set(std::string_view command) {
    const auto update = agent_policy::store::Update::parse(command);
    ASSERT_TRUE(update) << update.error();
    ASSERT_TRUE(policy_store_->update(*update));
  }

  // One run under a fresh HostPolicy, as the host builds one per run.
  Outcome run(std::string prompt = "go") {
    // The policy object is new for each run but policy_store_ is shared, so a permission survives
    // into the next run only if it was written to the store.
    auto policy = std::make_shared<agent_policy::HostPolicy>(
        agent_policy::HostPolicy(policy_store_, 0, false)
            .with_first_party_tools({"computer", "remember"}));
    // A new emitter per run means events() shows the latest run alone. Before the first run the
    // pointer is null, so events() must come after run().
    emitter_ = std::make_shared<testing::RecordingEmitter>();
    const RunDeps deps{llm_, tools_, backend_, store_, emitter_, policy, approver_, nullptr};
    // The runtime drives the coroutine to its end before returning, so the local deps outlives
    // everything the run does with it.
    return runtime_.run(agent::run_with(config_, deps, cancellation_, std::move(prompt)));
  }

  // Gives one "kind: text" line per event. An approval question is shown as "card", so the
  // expected lists need not spell out its contents.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const TaskEvent& e : emitter_->events()) {
      out.push_back(fmt::format("{}: {}", agent_core::types::event_kind_name(e.kind),
                                e.kind == EventKind::NeedsPin ? "card" : e.text));
    }
    return out;
  }

  // The newest record, read back from its file.
  TaskRecord newest_record_on_disk() {
    // Needs an earlier run that got far enough to create its record. Directory order is
    // unspecified, hence the sort; the last path counts as the newest. The tests that call this do
    // one run each, so there is a single record to find.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(home_ / "tasks")) {
      if (entry.path().extension() == ".json") {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    EXPECT_FALSE(files.empty());
    const auto bytes = support::read_file(files.back());
    EXPECT_TRUE(bytes);
    auto record = TaskRecord::parse(support::as_text(*bytes));
    EXPECT_TRUE(record) << record.error();
    return *record;
  }

  // The tool result the model was given last, as text.
  std::string last_result() const {
    // The scripted model keeps the requests of all runs in a test, so the last one belongs to the
    // latest run. Its last message carries the tool results, and the last block of that message is
    // the result of the latest tool use.
    const auto requests = llm_->requests();
    if (requests.empty()) {
      return "<no request>";
    }
    const llm::Message& last = requests.back().messages.back();
    const auto* result = last.content.back().get_if<llm::block::ToolResult>();
    if (result == nullptr) {
      return "<no result>";
    }
    // Only the first block is shown. A screenshot result starts with the text "screenshot" and has
    // its image after that, so it reads as "screenshot" here.
    const auto* text = result->content.front().get_if<llm::block::Text>();
    return fmt::format("{}{}", result->is_error ? "error: " : "", text ? text->text : "<image>");
  }

  // Declared first and therefore destroyed last, after the stores that work inside this folder.
  const testing::TempFolder home_{"kelto-step-loop-"};
  testing::Runtime runtime_;
  std::shared_ptr<agent_store_fs::FsTaskStore> store_;
  std::shared_ptr<agent_policy::store::FsPolicyStore> policy_store_;
  // Lives as long as the fixture, as do the backend and the approver, so their counts add up over
  // several runs in one test.
  std::shared_ptr<testing::ScriptedLlm> llm_ = std::make_shared<testing::ScriptedLlm>();
  agent_core::tool::ToolRegistry tools_;
  std::shared_ptr<testing::FakeComputerBackend> backend_ =
      std::make_shared<testing::FakeComputerBackend>();
  std::shared_ptr<testing::RecordingEmitter> emitter_;
  std::shared_ptr<testing::ScriptedApprover> approver_ =
      std::make_shared<testing::ScriptedApprover>();
  AgentConfig config_;
  Cancellation cancellation_;
};

// Wording for the cases in which the user can be asked. The unattended refusal names "an
// unidentified app" instead of "this computer" and so is written out in full.
const std::string kCommandLabel =
    "runs a command that deletes or takes admin rights (this computer)";

// Gives the same model turn four different endings at the approval gate. In all four the run still
// finishes normally: a declined or refused action goes back to the model as an error result and
// does not fail the run.
TEST_F(StepLoopHostTest, TypedDestructiveCommand) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The events between "started" and the typing or the final answer.
    std::vector<std::string> gate_events;
    bool typed;
    std::string result;
  };
  const Case cases[] = {
      {"allowed once",
       [this] { approver_->answer_next(Decision::allow_once("phone")); },
       {"needs_pin: card", "action: Allowed once by phone \u2014 " + kCommandLabel},
       true,
       "screenshot"},
      {"declined",
       [this] { approver_->answer_next(Decision::decline()); },
       {"needs_pin: card", "action: Declined \u2014 " + kCommandLabel + ": the user said no"},
       false,
       "error: The user declined this action (" + kCommandLabel +
           "; the user said no). It was not done. Do not try to do the same thing another "
           "way; carry on with the rest of the task if you can, or say what you could not do."},
      {"timed out",
       [this] {
         // The approver stays silent, so the run really waits this long. The value also appears in
         // the expected text, as "within 1 s".
         config_.approval_wait = std::chrono::seconds(1);
         approver_->never_answer_next();
       },
       {"needs_pin: card",
        "action: Declined \u2014 " + kCommandLabel + ": nobody answered within 1 s"},
       false,
       "error: The user declined this action (" + kCommandLabel +
           "; nobody answered within 1 s). It was not done. Do not try to do the same thing "
           "another way; carry on with the rest of the task if you can, or say what you could "
           "not do."},
      // Nobody can be asked, so the policy refuses the step itself.
      {"unattended",
       [this] { config_.attended = false; },
       {"action: Refused \u2014 runs a command that deletes or takes admin rights (an "
        "unidentified app), and nobody is there to approve it"},
       false,
       "error: This computer's policy refused that action: runs a command that deletes or takes "
       "admin rights (an unidentified app), and nobody is there to approve it. Do not try to do "
       "the same thing another way."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts are taken before each case and compared as differences, because the approver and the
    // backend are shared by all four.
    const std::size_t asked_before = approver_->requests().size();
    const std::size_t typed_before = backend_->actions().size();
    // Undoes what the previous case changed in config_. This must come before arrange(), which may
    // override either value.
    config_.approval_wait = std::chrono::seconds(120);
    config_.attended = true;
    c.arrange();
    // Typing this text is what the policy treats as a destructive command. "Allow once" in the
    // first case leaves no grant behind, so the second case is asked again.
    llm_->push(tools_reply(
        {ContentBlock::tool_use("t1", "computer", {{"action", "type"}, {"text", "rm -rf x"}})}));
    llm_->push(answer("Finished."));
    EXPECT_EQ(run(), Outcome("Finished."));

    // The approval events come before the action event, and the action event is expected only
    // where the text was really typed.
    std::vector<std::string> expected = {"started: go"};
    expected.insert(expected.end(), c.gate_events.begin(), c.gate_events.end());
    if (c.typed) {
      expected.push_back("action: typed \"rm -rf x\"");
    }
    expected.insert(expected.end(), {"thinking: Finished.", "done: Finished."});
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(backend_->actions().size() - typed_before, c.typed ? 1u : 0u);
    // An attended case asks exactly once, even when nobody answers. The unattended case asks
    // nobody.
    EXPECT_EQ(approver_->requests().size() - asked_before, config_.attended ? 1u : 0u);
    EXPECT_EQ(last_result(), c.result);
  }
}

// The first run asks about the tool server and the answer is remembered. The second run has a new
// policy object and must find the grant in the store.
TEST_F(StepLoopHostTest, ToolServerFirstUseRememberedForTheNextRun) {
  auto mcp = std::make_shared<testing::FakeMcpClient>(
      "notes", std::vector<agent_core::mcp::McpToolDef>{
                   {"search", "Searches notes.", json{{"type", "object"}}}});
  agent_core::tool::ToolBudget budget;
  const auto registered = runtime_.run(agent_core::mcp::register_mcp_server(tools_, mcp, budget));
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->registered, 1u);
  // The name is taken from the registry, so the test does not depend on how it is formed. The
  // server itself still receives "search", as the result text shows.
  const std::string name = tools_.tools().front()->name().data();

  for (int run_number = 1; run_number <= 2; ++run_number) {
    SCOPED_TRACE(run_number);
    // No answer is scripted for the second run, because no question may come up in it.
    if (run_number == 1) {
      approver_->answer_next(Decision::allow_and_remember("phone"));
    }
    llm_->push(tools_reply({ContentBlock::tool_use("t1", name, {{"q", "milk"}})}));
    llm_->push(answer("Found it."));
    EXPECT_EQ(run(), Outcome("Found it."));
    // Counted over both runs: still one question after the second, while the server's call count
    // rises to two.
    EXPECT_EQ(approver_->requests().size(), 1u);
    EXPECT_EQ(mcp->calls().size(), static_cast<std::size_t>(run_number));
    EXPECT_EQ(last_result(), "search {\"q\":\"milk\"}");
  }
  const auto approvals = support::read_file(home_ / "approvals.json");
  ASSERT_TRUE(approvals);
  // Parsing the file proves that the store can read back what it wrote. The grant is held for the
  // server name "notes" and not for the single tool.
  const auto parsed = agent_policy::store::Approvals::parse(support::as_text(*approvals));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_THAT(std::string(support::as_text(*approvals)), ::testing::HasSubstr("\"notes\""));
  EXPECT_TRUE(policy_store_->is_granted({agent_policy::store::GrantKind::ToolServer, "notes"}));
}

TEST_F(StepLoopHostTest, DailyCeilingStopsTheThirdCall) {
  set(R"({"op":"set","daily_usd_ceiling":1.5})");
  // 40,000 output tokens of this model cost $1.00.
  llm_->respond_with([](const llm::LlmRequest&) -> testing::ScriptedLlm::Reply {
    // Each reply asks for another screenshot, so the model never ends the run itself. The spending
    // before calls one, two and three is $0, $1.00 and $2.00; the third check is the first at or
    // above $1.50.
    return tools_reply({ContentBlock::tool_use("t", "computer", {{"action", "screenshot"}})},
                       {0, 40'000, 0, 0});
  });
  // The amount exceeds the limit because the check comes before a call, when the cost of that call
  // is not yet known.
  const std::string halt =
      "Stopped: the agent has spent $2.00 on this computer today, and the daily limit is $1.50.";
  EXPECT_EQ(run(), Outcome(std::unexpected(AgentError::halted(halt))));
  EXPECT_EQ(llm_->calls(), 2u);
  EXPECT_EQ(events().back(), "error: " + halt);
  // A halt by policy is stored as a failure, not as a cancellation.
  EXPECT_EQ(newest_record_on_disk().status, TaskStatus::Failed);
}

TEST_F(StepLoopHostTest, RecordReadBackFromDisk) {
  config_.scope = "home";
  // The two calls add up field by field: 100 + 50 = 150, 20 + 10 = 30, and 3 and 4 stay as they
  // are.
  llm_->push(tools_reply({ContentBlock::tool_use("t1", "computer", {{"action", "screenshot"}})},
                         {100, 20, 3, 4}));
  llm_->push(answer("All good.", {50, 10, 0, 0}));
  ASSERT_EQ(run("check the screen"), Outcome("All good."));
  // Read from the file and parsed again, so the checks below cover what was written and not what
  // the store holds in memory.
  const TaskRecord record = newest_record_on_disk();
  EXPECT_EQ(record.prompt, "check the screen");
  EXPECT_EQ(record.status, TaskStatus::Done);
  EXPECT_EQ(record.scope, "home");
  EXPECT_EQ(record.model, "claude-opus-5");
  EXPECT_EQ(record.usage, (llm::Usage{150, 30, 3, 4}));
  // Equality covers the order too, so each emitted event, the final one included, must have
  // reached the record.
  EXPECT_EQ(record.events, emitter_->events());
  EXPECT_EQ(events(),
            (std::vector<std::string>{"started: check the screen", "action: took a screenshot",
                                      "thinking: All good.", "done: All good."}));
}

}  // namespace
