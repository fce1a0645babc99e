// The host's policy for agent tasks: for each planned step it gathers the findings of the
// action classifier and the stop-condition detectors, lets the most serious decide, and
// otherwise asks before the first use of an app or tool server unless the owner granted it. It
// also halts a task at its token limit or the computer's daily spending ceiling, and stores
// the grants the owner asks to remember. The owner's settings and grants are read afresh on
// every call, so changes apply at the task's next step. Fields are fixed once built: any
// thread of a run may call it without a lock.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_core/policy.hpp"
#include "agent_core/types.hpp"
#include "agent_policy/store.hpp"

namespace agent_policy {

using agent_core::policy::ApprovalClass;

// One finding as the policy ranks them.
struct Found {
  std::string evidence;
  ApprovalClass class_ = ApprovalClass::ExternalSend;

  friend bool operator==(const Found&, const Found&) = default;
};

// The identity a run acts as, and the others known on this computer.
struct Identities {
  std::string own;
  std::vector<std::string> others;
};

// Orders findings for the decision, stably: the stop conditions first.
void rank(std::vector<Found>& found);

// The server part of a tool name: what comes before its first "__", the whole name without one.
[[nodiscard]] std::string_view tool_server_of(std::string_view tool_name);

class HostPolicy final : public agent_core::policy::Policy {
 public:
  // `spent_today_usd` is what the agent spent here in the 24 hours before the run; a value that
  // is not finite or not above 0 counts as 0. A one-shot run's steps are not classified.
  HostPolicy(std::shared_ptr<store::PolicyStore> store, double spent_today_usd, bool one_shot);

  // The run's workspace scope, stored with every grant made.
  [[nodiscard]] HostPolicy with_scope(std::string scope) &&;
  // Tools of the agent's own making: never classified, never a first use.
  [[nodiscard]] HostPolicy with_first_party_tools(std::span<const std::string> names) &&;
  [[nodiscard]] HostPolicy with_first_party_tools(std::initializer_list<std::string_view> names) &&;
  // Tool calls are then also tested for naming one of the other identities.
  [[nodiscard]] HostPolicy with_identities(Identities identities) &&;

  agent_core::policy::Verdict evaluate(const agent_core::policy::PlannedStep& step) override;
  std::optional<std::string> before_model_call(const agent_core::llm::Usage& usage,
                                               std::string_view model) override;
  std::optional<std::string> remember(const agent_core::policy::ApprovalRequest& request,
                                      std::string_view by) override;

 private:
  struct FirstUse {
    ApprovalClass class_;
    std::vector<store::GrantSubject> subjects;
  };

  [[nodiscard]] std::vector<Found> findings(const agent_core::policy::PlannedStep& step) const;
  [[nodiscard]] std::optional<FirstUse> first_use(
      const agent_core::policy::PlannedStep& step) const;
  [[nodiscard]] bool is_first_party(std::string_view tool_name) const;

  std::optional<Identities> identities_;
  std::optional<std::string> scope_;
  std::shared_ptr<store::PolicyStore> store_;
  std::set<std::string, std::less<>> first_party_tools_;
  double spent_today_usd_ = 0;
  bool one_shot_ = false;
};

// The question for `step`: its app or tool, the class and the evidence.
[[nodiscard]] agent_core::policy::ApprovalRequest request_for(
    const agent_core::policy::PlannedStep& step, ApprovalClass class_, std::string_view evidence);
// "an unidentified app", the tool's full name, or the app's display name.
[[nodiscard]] std::string target_name(const agent_core::policy::PlannedStep& step);
// The action's wire name: "left_click".
[[nodiscard]] std::string_view action_name(const agent_core::types::Action& action);

}  // namespace agent_policy
