/*
 * Drives HostPolicy against a real FsPolicyStore in a temporary home folder and compares what it
 * answers for steps, for model calls and for grants to remember. A step goes through act or call
 * into evaluate, and outcome_of reduces the verdict to an Outcome that can be compared, because a
 * question carries a random id. The tests change the store through set, grant or a raw file write
 * while policies built on it already exist, and expect the next answer to follow the change.
 * Expected refusals and halts are compared word for word, so rewording one in the policy breaks
 * these tests.
 */
#include "agent_policy/host_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "agent_core/bounds.hpp"
#include "policy_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace policy = agent_core::policy;
namespace subject = agent_core::policy::subject;
namespace action = agent_core::types::action;
namespace store = agent_policy::store;
using agent_core::bounds::Bounds;
using agent_core::bounds::Reach;
using agent_core::llm::Usage;
using agent_core::types::Action;
using agent_policy::Found;
using agent_policy::HostPolicy;
using nlohmann::json;
using policy::AppIdentity;
using policy::ApprovalClass;
using policy::ApprovalRequest;
using policy::StepSubject;
using policy::Verdict;
using C = ApprovalClass;

// Ends a refusal that would have been a question if somebody could answer. It is expected both
// when can_ask is false and when the task's reach is Quiet.
constexpr std::string_view kNobody = ", and nobody is there to approve it";

// What a verdict comes to, without the question's random id.
struct Outcome {
  enum Kind { Allow, Ask, Refuse } kind = Allow;
  std::string text;  // the refusal, or the question's evidence
  // Carries meaning only for Ask. Allow and Refuse leave it at this default so that the memberwise
  // comparison below cannot fail on a class nobody set.
  C class_ = C::ExternalSend;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it in failure messages,
// where it would otherwise dump raw bytes. The class is printed for every kind, so for Allow and
// Refuse it is just the default.
void PrintTo(const Outcome& o, std::ostream* out) {
  *out << (o.kind == Outcome::Allow ? "Allow"
           : o.kind == Outcome::Ask ? "Ask"
                                    : "Refuse")
       << " " << policy::json_name(o.class_) << " \"" << o.text << "\"";
}

Outcome allow() {
  return {};
}
Outcome ask(C class_, std::string evidence) {
  return {Outcome::Ask, std::move(evidence), class_};
}
Outcome refuse(std::string reason) {
  return {Outcome::Refuse, std::move(reason)};
}

// Neither Ask nor Refuse means Allow, so a further kind of verdict would be read as Allow here
// until it gets a branch of its own.
Outcome outcome_of(const Verdict& verdict) {
  if (const auto* asked = std::get_if<policy::verdict::Ask>(&verdict.kind)) {
    return ask(asked->request.class_, asked->request.evidence);
  }
  if (const auto* refused = std::get_if<policy::verdict::Refuse>(&verdict.kind)) {
    return refuse(refused->reason);
  }
  return allow();
}

const AppIdentity kNotes{"com.apple.Notes", "Notes"};
const AppIdentity kTerminal{"com.apple.Terminal", "Terminal"};
// Clicking or typing in this app raises a finding (SensitiveApp, CredentialEntry), which is asked
// about even when the app has been granted.
const AppIdentity kPasswords{"com.1password.1password", "1Password"};
// Upper case on purpose: the click in the dock must be allowed without a grant however the id is
// cased, whereas the ids of grants are compared exactly.
const AppIdentity kDock{"COM.APPLE.DOCK", "Dock"};

class HostPolicyTest : public policy_test::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    // Built after the base SetUp. The clock captures the fixture, so the store and the policies
    // sharing it must not be used once the fixture is gone.
    store_ = std::make_shared<store::FsPolicyStore>(home_, clock());
  }

  // Every policy made here shares store_, so a pause or a grant reaches all of them. `spent` is
  // the day's spending in dollars before the run, and the scope "ws" reappears in the approvals
  // that remember stores.
  HostPolicy policy(bool one_shot = false, double spent = 0) {
    return HostPolicy(store_, spent, one_shot)
        .with_scope("ws")
        .with_first_party_tools({"computer", "remember", "vault__read"});
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
  // the old settings and is still reported as failed.
  void set(std::string_view command) {
    const auto update = store::Update::parse(command);
    ASSERT_TRUE(update) << update.error();
    ASSERT_TRUE(store_->update(*update));
  }
  void grant(store::GrantKind kind, std::string id) {
    // Writes to the store directly, without the checks in remember. The class is NewApp even for
    // tools and servers, and those grants still work because the kind and the id are what is
    // matched.
    ASSERT_TRUE(store_->grant({kind, std::move(id)}, C::NewApp, std::nullopt, "test"));
  }

  // A computer action in `app` (none: not identified).
  Verdict act(HostPolicy& p, const Action& a, const std::optional<AppIdentity>& app,
              bool can_ask = true, const Bounds& bounds = {}) {
    // A missing app becomes NoApp rather than an App with empty names: such a step has no first
    // use to ask about, but what it types is still examined.
    const StepSubject on = app ? StepSubject{subject::App{*app}} : StepSubject{subject::NoApp{}};
    return p.evaluate({on, &a, bounds, can_ask});
  }
  Verdict call(HostPolicy& p, std::string_view name, const json& input, bool can_ask = true,
               const Bounds& bounds = {}) {
    const StepSubject on{subject::ToolCall{name, input}};
    // A tool call carries no computer action, hence the null pointer.
    return p.evaluate({on, nullptr, bounds, can_ask});
  }

  std::shared_ptr<store::FsPolicyStore> store_;
};

Action click() {
  return {action::LeftClick{{1, 2}, std::nullopt}};
}
Action type(std::string text) {
  return {action::Type{std::move(text)}};
}

// The cases share one policy and no grants are made, so their order doesn't matter. Asking stores
// nothing: Notes is still new in the cases after its first question.
TEST_F(HostPolicyTest, DecidesStepsByFindingsThenFirstUse) {
  HostPolicy p = policy();
  // The bounds made for a quiet reach already exclude the tool server, so that case is refused by
  // the bounds and not for want of somebody to ask.
  const Bounds quiet = Bounds::for_reach(Reach::Quiet);
  struct Case {
    const char* name;
    // Deferred so that evaluation happens in the loop below, next to the case's name. The lambdas
    // capture by reference, so the policy and the bounds must outlive the table.
    std::function<Verdict()> step;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"first use of an app", [&] { return act(p, click(), kNotes); },
       ask(C::NewApp, "left_click")},
      {"first use, nobody to ask", [&] { return act(p, click(), kNotes, false); },
       refuse(std::string("Notes has not been allowed on this computer yet") +
              std::string(kNobody))},
      {"first use, quiet reach",
       [&] {
         // Only the reach is turned to Quiet; the other bounds stay as Tools sets them. The click
         // therefore gets past the bounds and reaches the first-use check, where can_ask being
         // true does not help.
         Bounds b = Bounds::for_reach(Reach::Tools);
         b.reach = Reach::Quiet;
         return act(p, click(), kNotes, true, b);
       },
       refuse(std::string("Notes has not been allowed on this computer yet") +
              std::string(kNobody))},
      {"mouse move in a new app",
       [&] {
         // Moving the pointer or scrolling is not held up by the first-use question, unlike a
         // click in the same app.
         return act(p, Action{action::MouseMove{{1, 1}}}, kNotes);
       },
       allow()},
      {"scroll in a new app",
       [&] {
         return act(p, Action{action::Scroll{{1, 1}, "up", 1, std::nullopt}}, kNotes);
       },
       allow()},
      {"click in the dock", [&] { return act(p, click(), kDock); }, allow()},
      {"click, no app", [&] { return act(p, click(), std::nullopt); }, allow()},
      {"destructive typing, no app", [&] { return act(p, type("rm -rf build"), std::nullopt); },
       ask(C::DestructiveCommand, "rm -rf build (deletes files permanently, not to the Trash)")},
      {"destructive typing, nobody to ask",
       [&] { return act(p, type("rm -rf build"), std::nullopt, false); },
       refuse("runs a command that deletes or takes admin rights (an unidentified app)" +
              std::string(kNobody))},
      {"money typed into a terminal, nobody to ask",
       [&] { return act(p, type("stripe payouts create"), kTerminal, false); },
       refuse("moves money (Terminal)" + std::string(kNobody))},
      {"stop condition before a destructive command",
       [&] { return act(p, type("rm -rf /tmp/x"), kTerminal); },
       ask(C::IrreversibleDataLoss, "rm -rf /")},
      {"two destructive commands: the first decides",
       [&] { return act(p, type("sudo ls; rm x"), kTerminal); },
       ask(C::DestructiveCommand, "sudo ls (takes administrator rights)")},
      {"typing into a password manager", [&] { return act(p, type("x"), kPasswords); },
       ask(C::CredentialEntry, "typing into 1Password")},
      {"a connector tool that sends",
       [&] {
         // The server "chat" is new as well, but the finding drawn from the tool's name wins over
         // the first-use question. The evidence is the name's telling part with a blank for the
         // underscore.
         return call(p, "chat__send_message", json{{"body", "hi"}});
       },
       ask(C::ExternalSend, "send message")},
      {"a connector tool, nobody to ask",
       [&] {
         return call(p, "chat__send_message", json{{"body", "hi"}}, false);
       },
       refuse("sends something outside this computer (chat__send_message)" + std::string(kNobody))},
      {"first use of a tool server", [&] { return call(p, "github__list_issues", json::object()); },
       ask(C::NewToolServer, "github__list_issues")},
      {"first use of a tool server, quiet reach",
       [&] { return call(p, "github__list_issues", json::object(), true, quiet); },
       refuse("'github__list_issues' is outside this task's reach")},
      {"a first-party tool",
       [&] {
         // Tools listed in with_first_party_tools skip both the first-use question and the
         // findings, so the words in their input do not count.
         return call(p, "remember", json{{"text", "send money"}});
       },
       allow()},
      {"a first-party tool with risky words",
       [&] {
         return call(p, "vault__read", json{{"path", "send_message"}});
       },
       allow()},
      {"bounds refusal word for word",
       [&] {
         Bounds b;
         // A list that is set admits only what it names, and its refusal comes before the question
         // about a new server.
         b.allowed = std::vector<std::string>{"other"};
         return call(p, "github__list_issues", json::object(), true, b);
       },
       refuse("'github__list_issues' is outside this task's reach")},
      {"no screen",
       [&] {
         Bounds b;
         // Refused outright although Notes is new and somebody could be asked: the bounds are
         // checked before first use.
         b.no_screen = true;
         return act(p, click(), kNotes, true, b);
       },
       refuse("this task was sent without the screen in reach")},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one failing case does not hide those after it.
    EXPECT_EQ(outcome_of(c.step()), c.outcome) << c.name;
  }
}

TEST_F(HostPolicyTest, GrantsLiftOnlyFirstUses) {
  // Made before the grants, so each grant has to be picked up from the store at the next
  // evaluation.
  HostPolicy p = policy();
  grant(store::GrantKind::App, "com.apple.Notes");
  grant(store::GrantKind::App, "com.1password.1password");
  EXPECT_EQ(outcome_of(act(p, click(), kNotes)), allow());
  // A grant never lifts a finding.
  EXPECT_EQ(outcome_of(act(p, click(), kPasswords)), ask(C::SensitiveApp, "1Password"));
  // Bundle ids are compared exactly for grants.
  EXPECT_EQ(outcome_of(act(p, click(), AppIdentity{"com.apple.notes", "Notes"})),
            ask(C::NewApp, "left_click"));

  // A tool S__T runs with a grant of the tool or of its server, not of an app named S.
  grant(store::GrantKind::App, "s1");
  // The part before "__" is the server: "s1__t" belongs to "s1". The app grant has the same id but
  // another kind, so it does not count.
  EXPECT_EQ(outcome_of(call(p, "s1__t", json::object())), ask(C::NewToolServer, "s1__t"));
  grant(store::GrantKind::Tool, "s1__t");
  EXPECT_EQ(outcome_of(call(p, "s1__t", json::object())), allow());
  // The tool grant covers that one name only; its sibling on the same server is still asked about
  // until the server itself is granted.
  EXPECT_EQ(outcome_of(call(p, "s1__u", json::object())), ask(C::NewToolServer, "s1__u"));
  grant(store::GrantKind::ToolServer, "s1");
  EXPECT_EQ(outcome_of(call(p, "s1__u", json::object())), allow());
  // Without "__" the whole name is the server.
  grant(store::GrantKind::ToolServer, "plain");
  EXPECT_EQ(outcome_of(call(p, "plain", json::object())), allow());
  grant(store::GrantKind::ToolServer, "");
  EXPECT_EQ(outcome_of(call(p, "__odd", json::object())), allow());

  // Not asking before new apps: nothing is looked up.
  set(R"({"op":"set","ask_before_new_apps":false})");
  EXPECT_EQ(outcome_of(act(p, click(), AppIdentity{"com.new", "New"})), allow());
  // The setting turns off first-use questions only; the finding for a sensitive app is still put
  // to the owner.
  EXPECT_EQ(outcome_of(act(p, click(), kPasswords)), ask(C::SensitiveApp, "1Password"));
}

TEST_F(HostPolicyTest, TheQuestionCarriesTheStepsAppOrTool) {
  HostPolicy p = policy();
  // Kept in a variable because get_if returns a pointer into the verdict, which would dangle if
  // the verdict were a temporary.
  const Verdict asked = act(p, click(), kNotes);
  const auto* question = std::get_if<policy::verdict::Ask>(&asked.kind);
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->request.app, kNotes);
  EXPECT_FALSE(question->request.tool);
  EXPECT_TRUE(question->request.rememberable);

  const Verdict tool = call(p, "gh__create_issue", json::object());
  const auto* tool_question = std::get_if<policy::verdict::Ask>(&tool.kind);
  ASSERT_NE(tool_question, nullptr);
  EXPECT_EQ(tool_question->request.tool, "gh__create_issue");
  EXPECT_FALSE(tool_question->request.app);
  EXPECT_TRUE(tool_question->request.rememberable);

  const Verdict sends = call(p, "mail__send_email", json::object());
  const auto* send_question = std::get_if<policy::verdict::Ask>(&sends.kind);
  ASSERT_NE(send_question, nullptr);
  // The question comes from a finding and not from first use, so no lasting grant may be offered
  // for it.
  EXPECT_FALSE(send_question->request.rememberable);
  EXPECT_EQ(agent_policy::target_name({StepSubject{subject::NoApp{}}, nullptr, Bounds{}, false}),
            "an unidentified app");
}

// Typed text goes through command classification (the desktop names no app); the question put
// to the owner shows a Windows path exactly as the agent typed it, backslashes and all.
TEST_F(HostPolicyTest, TheQuestionShowsAWindowsPathAsTyped) {
  HostPolicy p = policy();
  const Verdict verdict = act(p, type(R"(rd /s /q C:\Users\anna\Docs)"), std::nullopt);
  const auto* question = std::get_if<policy::verdict::Ask>(&verdict.kind);
  ASSERT_NE(question, nullptr);
  constexpr std::string_view kEvidence =
      R"(rd /s /q C:\Users\anna\Docs (deletes files permanently, not to the Trash))";
  EXPECT_EQ(question->request.class_, C::DestructiveCommand);
  EXPECT_EQ(question->request.evidence, kEvidence);
  // In the card's JSON text the backslashes are escaped, so the card is parsed before comparing;
  // escaping the path twice or not at all would show up here.
  const json card = json::parse(question->request.card_json(0));
  EXPECT_EQ(card.at("evidence"), kEvidence);
  EXPECT_EQ(card.at("class"), "destructive_command");

  // The whole drive: the stop condition decides, with the path as typed.
  EXPECT_EQ(outcome_of(act(p, type(R"(rd /s /q C:\)"), std::nullopt)),
            ask(C::IrreversibleDataLoss, R"(rd /s /q C:\)"));
}

// Checks the order of precedence: unreadable settings or a pause first, then the bounds, then
// everything that a one-shot policy skips.
TEST_F(HostPolicyTest, PauseAndUnreadableSettingsComeFirst) {
  HostPolicy p = policy();
  HostPolicy one_shot = policy(true);
  Bounds nothing;
  // An empty list is not the same as an unset one: it permits no tool at all.
  nothing.allowed = std::vector<std::string>{};
  // One-shot: what the bounds permit runs, whatever it does.
  EXPECT_EQ(outcome_of(act(one_shot, type("rm -rf /"), std::nullopt, false)), allow());
  // One-shot lifts questions and findings, not the bounds.
  EXPECT_EQ(outcome_of(call(one_shot, "x__y", json::object(), true, nothing)),
            refuse("'x__y' is outside this task's reach"));

  set(R"({"op":"pause"})");
  // The same call was refused by its bounds a moment ago. Now the pause must answer first, for the
  // one-shot policy too.
  for (HostPolicy* each : {&p, &one_shot}) {
    EXPECT_EQ(outcome_of(call(*each, "x__y", json::object(), true, nothing)),
              refuse("the agent is paused on this computer"));
    EXPECT_EQ(each->before_model_call(Usage{}, "claude-opus-5"),
              "The agent is paused on this computer. Resume it to run tasks.");
  }

  // The file says it is not paused but cannot be accepted as a whole, so its "paused" value must
  // not be believed: the policy stays paused.
  put(home_ / "policy.json", R"({"paused": false, "sixth": true})");
  // The reason is taken from the store instead of being spelled out, so this test does not depend
  // on the wording of the store's errors.
  const auto error = store_->settings().error();
  const std::string unreadable = "The agent's policy settings are unreadable (" + error +
                                 "), so it stays paused until that is fixed.";
  for (HostPolicy* each : {&p, &one_shot}) {
    EXPECT_EQ(outcome_of(act(*each, click(), kNotes)), refuse(unreadable));
    EXPECT_EQ(each->before_model_call(Usage{}, "claude-opus-5"), unreadable);
  }
  set(R"({"op":"resume"})");
  // Resuming has to work over an unreadable file, or the owner could not leave the pause this way.
  // The one-shot policy then runs the click with no grant for Notes.
  EXPECT_EQ(outcome_of(act(one_shot, click(), kNotes)), allow());
}

// Stop conditions b, d and e move ahead of a, c and f, and neither group is reordered: a b c d e f
// becomes b d e a c f. An unstable sort could change which of two equal findings comes first.
TEST(Rank, PutsStopConditionsFirstAndKeepsOrderWithinEach) {
  std::vector<Found> found = {{"a", C::SensitiveApp},    {"b", C::MoneyMovement},
                              {"c", C::DestructiveKey},  {"d", C::ExternalSend},
                              {"e", C::CredentialEntry}, {"f", C::NewApp}};
  agent_policy::rank(found);
  EXPECT_EQ(found, (std::vector<Found>{{"b", C::MoneyMovement},
                                       {"d", C::ExternalSend},
                                       {"e", C::CredentialEntry},
                                       {"a", C::SensitiveApp},
                                       {"c", C::DestructiveKey},
                                       {"f", C::NewApp}}));
}

TEST_F(HostPolicyTest, HaltsAtTheTokenLimitAndTheDailyCeiling) {
  set(R"({"op":"set","per_run_input_tokens":1000,"daily_usd_ceiling":1})");
  struct Case {
    // Only the first and third counts go towards the token limit: 600 + 400 = 1000 halts, since
    // reaching the limit is enough, while the ten million in second place are left out. 999
    // passes. The sum stops at the largest value instead of wrapping: UINT64_MAX + 5 is reported
    // as 18446744073709551615.
    Usage usage;
    // The daily ceiling applies only to a model whose name is recognised, case included:
    // "Claude-Haiku-4-5" with 10 dollars spent and "unknown-model" with 1e9 both go on.
    const char* model;
    // Added to the cost of this run's usage: 0.99 plus 500 input tokens stays below the one-dollar
    // ceiling, while 40,000 tokens in second place reach it from zero. A NaN or negative amount
    // does not halt the run. Amounts are rounded for display, 2.346 to $2.35.
    double spent;
    std::optional<std::string> halt;
  };
  const std::vector<Case> cases = {
      {{600, 10'000'000, 400, 0},
       "unknown-model",
       0,
       "Stopped: this task has read 1000 input tokens, and this computer's limit per task is "
       "1000."},
      {{UINT64_MAX, 0, 5, 0},
       "unknown-model",
       0,
       "Stopped: this task has read 18446744073709551615 input tokens, and this computer's "
       "limit per task is 1000."},
      {{999, 0, 0, 0}, "unknown-model", 1e9, std::nullopt},
      {{500, 0, 0, 0}, "claude-opus-5", 0.99, std::nullopt},
      {{500, 30'000, 0, 0}, "claude-opus-5-20261201", 0.0, std::nullopt},
      {{0, 40'000, 0, 0},
       "claude-opus-5",
       0.0,
       "Stopped: the agent has spent $1.00 on this computer today, and the daily limit is "
       "$1.00."},
      {{0, 0, 0, 0},
       "claude-haiku-4-5",
       2.346,
       "Stopped: the agent has spent $2.35 on this computer today, and the daily limit is "
       "$1.00."},
      {{0, 0, 0, 0}, "claude-haiku-4-5", std::nan(""), std::nullopt},
      {{0, 0, 0, 0}, "claude-haiku-4-5", -5, std::nullopt},
      {{0, 0, 0, 0}, "Claude-Haiku-4-5", 10, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new policy for each case, because the amount already spent is fixed at construction.
    HostPolicy p = policy(false, c.spent);
    EXPECT_EQ(p.before_model_call(c.usage, c.model), c.halt) << c.model << " " << c.spent;
  }
  set(R"({"op":"set","daily_usd_ceiling":0,"per_run_input_tokens":null})");
  HostPolicy p = policy();
  // A ceiling of zero is a real limit and not "no limit": zero spent already reaches it, so the
  // first call is stopped.
  EXPECT_EQ(p.before_model_call(Usage{}, "claude-sonnet-5"),
            "Stopped: the agent has spent $0.00 on this computer today, and the daily limit is "
            "$0.00.");
  EXPECT_EQ(p.before_model_call(Usage{5, 5, 5, 5}, "gpt-x"), std::nullopt);
}

// remember answers nullopt when the grant was stored and otherwise the reason it was not, so a
// value in the result means failure.
TEST_F(HostPolicyTest, RemembersOnlyFirstUses) {
  HostPolicy p = policy();
  const auto request = [](C class_, std::optional<AppIdentity> app,
                          std::optional<std::string> tool) {
    return ApprovalRequest::new_(class_, std::move(app), std::move(tool), "e");
  };
  EXPECT_EQ(p.remember(request(C::DestructiveCommand, std::nullopt, std::nullopt), "phone"),
            "destructive_command is asked about every time");
  EXPECT_EQ(p.remember(request(C::CredentialEntry, kPasswords, std::nullopt), "phone"),
            "a stop-condition (credential_entry) is never remembered");
  // The class alone would be accepted, as the same request is further down; clearing the flag must
  // be enough to refuse it.
  ApprovalRequest not_rememberable = request(C::NewApp, kNotes, std::nullopt);
  not_rememberable.rememberable = false;
  EXPECT_EQ(p.remember(not_rememberable, "phone"), "new_app is asked about every time");
  // A first use of the right class, but with no tool there is no server name to store a grant
  // under.
  EXPECT_EQ(p.remember(request(C::NewToolServer, std::nullopt, std::nullopt), "phone"),
            "there is nothing to remember it for");

  EXPECT_EQ(p.remember(request(C::NewApp, kNotes, std::nullopt), "phone"), std::nullopt);
  // Stored for the server "github" and not for the tool, which is why github__other runs below
  // without a question.
  EXPECT_EQ(p.remember(request(C::NewToolServer, std::nullopt, "github__list"), "pc"),
            std::nullopt);
  EXPECT_EQ(p.remember(request(C::NewToolServer, std::nullopt, "plain"), "pc"), std::nullopt);
  const auto list = store_->read_approvals();
  ASSERT_TRUE(list);
  // Three entries for the three accepted requests, so the refused ones left nothing behind.
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(list->entries.size(), 3u);
  EXPECT_EQ(list->entries[0].subject,
            (store::GrantSubject{store::GrantKind::App, "com.apple.Notes"}));
  // The scope comes from the policy's with_scope, while granted_by is the second argument of
  // remember.
  EXPECT_EQ(list->entries[0].scope, "ws");
  EXPECT_EQ(list->entries[0].granted_by, "phone");
  EXPECT_EQ(list->entries[1].subject,
            (store::GrantSubject{store::GrantKind::ToolServer, "github"}));
  EXPECT_EQ(list->entries[1].class_, "new_tool_server");
  EXPECT_EQ(list->entries[2].subject, (store::GrantSubject{store::GrantKind::ToolServer, "plain"}));
  EXPECT_EQ(outcome_of(act(p, click(), kNotes)), allow());
  EXPECT_EQ(outcome_of(call(p, "github__other", json::object())), allow());

  // The store's failure is the answer; nothing is stored.
  put(home_ / "approvals.json", "[]");
  const auto failed = p.remember(request(C::NewApp, kTerminal, std::nullopt), "phone");
  ASSERT_TRUE(failed);
  EXPECT_THAT(*failed, testing::HasSubstr("approvals.json: "));
  // The file must keep its exact content: a failed remember may not replace approvals it could not
  // read with a new list.
  EXPECT_EQ(read_text(home_ / "approvals.json"), "[]");
}

TEST_F(HostPolicyTest, CrossIdentityWhenIdentitiesAreKnown) {
  HostPolicy p = HostPolicy(store_, 0, false).with_identities({"alice", {"Alice", "bob"}});
  // Without this grant the calls expected to be allowed would ask about the new tool server
  // instead.
  grant(store::GrantKind::ToolServer, "notes");
  // "Bob" matches the known identity "bob" whatever the case, and the evidence keeps the spelling
  // of the input. "alice" is the policy's own identity, so writing to it is allowed although
  // "Alice" is in the list too.
  EXPECT_EQ(outcome_of(call(p, "notes__draft", json{{"to", "Bob"}})), ask(C::CrossIdentity, "Bob"));
  EXPECT_EQ(outcome_of(call(p, "notes__draft", json{{"to", "alice"}})), allow());
  // With no identities configured there is nothing to compare a recipient with, so the same call
  // to Bob passes.
  HostPolicy without = HostPolicy(store_, 0, false);
  EXPECT_EQ(outcome_of(call(without, "notes__draft", json{{"to", "Bob"}})), allow());
}

}  // namespace
