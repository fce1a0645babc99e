/*
 * Decides whether a planned step may run, must be put to a person or is refused, and whether the
 * next model call may start. A step passes the settings, pause and bounds checks first, then the
 * risks found in its tool call or action, then the question about an app or tool not yet allowed.
 * A yes to that last question can be stored as a grant, which later evaluations look up through
 * the same policy store. Settings are requested from the store on each evaluation and before each
 * model call, and an error there stops both.
 */
#include "agent_policy/host_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "agent_core/bounds.hpp"
#include "agent_policy/budget.hpp"
#include "agent_policy/classify.hpp"
#include "agent_policy/stop.hpp"

namespace agent_policy {
namespace {

namespace policy = agent_core::policy;
namespace subject = agent_core::policy::subject;
using policy::PlannedStep;
using policy::Verdict;

constexpr std::string_view kUnreadable =
    "The agent's policy settings are unreadable ({}), so it stays paused until that is fixed.";
constexpr std::string_view kNobodyToApprove = "{}, and nobody is there to approve it";

// Depends on the order of ApprovalClass: each value up to and including CredentialEntry counts as
// a stop condition. Moving or inserting an enumerator therefore changes what rank puts first and
// what remember refuses to store.
bool is_stop_condition(ApprovalClass class_) {
  return static_cast<std::uint8_t>(class_) <=
         static_cast<std::uint8_t>(ApprovalClass::CredentialEntry);
}

// For these classes remember stores no grant, even when the request itself is marked rememberable.
bool is_asked_every_time(ApprovalClass class_) {
  return class_ == ApprovalClass::SensitiveApp || class_ == ApprovalClass::DestructiveKey ||
         class_ == ApprovalClass::DestructiveCommand;
}

// The question when someone can answer it, else a refusal that says nobody can.
Verdict ask_or_refuse(bool can_ask, const PlannedStep& step, ApprovalClass class_,
                      std::string_view evidence, std::string_view why) {
  if (can_ask) {
    return Verdict::ask(request_for(step, class_, evidence));
  }
  // The reason becomes the start of the sentence, so callers pass a clause without a closing full
  // stop.
  return Verdict::refuse(fmt::format(fmt::runtime(kNobodyToApprove), why));
}

}  // namespace

// Stop conditions move to the front, and both groups keep the order in which they were found. With
// S1 and S2 as stop conditions, [A, S1, S2] becomes [S1, S2, A], so evaluate asks about S1.
void rank(std::vector<Found>& found) {
  std::stable_partition(found.begin(), found.end(),
                        [](const Found& f) { return is_stop_condition(f.class_); });
}

// The part before the first "__": "files__read__all" gives "files", and a name without the
// separator is its own server. The result is a view into the argument and must not outlive its
// text.
std::string_view tool_server_of(std::string_view tool_name) {
  const std::size_t separator = tool_name.find("__");
  return separator == std::string_view::npos ? tool_name : tool_name.substr(0, separator);
}

// An amount that is NaN, infinite or negative counts as 0, so the sum in before_model_call starts
// from a finite number.
HostPolicy::HostPolicy(std::shared_ptr<store::PolicyStore> store, double spent_today_usd,
                       bool one_shot)
    : store_(std::move(store)),
      spent_today_usd_(std::isfinite(spent_today_usd) && spent_today_usd > 0 ? spent_today_usd : 0),
      one_shot_(one_shot) {}

// Like the other with_ methods, consumes the policy it is called on, so a named policy must be
// moved and replaced by the result.
HostPolicy HostPolicy::with_scope(std::string scope) && {
  scope_ = std::move(scope);
  return std::move(*this);
}

HostPolicy HostPolicy::with_first_party_tools(std::span<const std::string> names) && {
  first_party_tools_.insert(names.begin(), names.end());
  return std::move(*this);
}

HostPolicy HostPolicy::with_first_party_tools(std::initializer_list<std::string_view> names) && {
  for (const std::string_view name : names) {
    first_party_tools_.emplace(name);
  }
  return std::move(*this);
}

HostPolicy HostPolicy::with_identities(Identities identities) && {
  identities_ = std::move(identities);
  return std::move(*this);
}

// Matches the full tool name, not its server: an entry "files" does not cover "files__read".
bool HostPolicy::is_first_party(std::string_view tool_name) const {
  return first_party_tools_.contains(tool_name);
}

Verdict HostPolicy::evaluate(const PlannedStep& step) {
  const auto settings = store_->settings();
  if (!settings) {
    return Verdict::refuse(fmt::format(fmt::runtime(kUnreadable), settings.error()));
  }
  if (settings->paused) {
    return Verdict::refuse("the agent is paused on this computer");
  }
  // Bounds are checked ahead of the one-shot exit, so a one-shot run is still held to them, as it
  // is to the pause.
  if (auto permitted = step.bounds.permits(step.subject.tool_name()); !permitted) {
    return Verdict::refuse(std::move(permitted.error()));
  }
  if (one_shot_) {
    return Verdict::allow();
  }
  // A quiet reach rules out questions even if the step allows them; what would have been asked is
  // then refused.
  const bool can_ask = step.can_ask && step.bounds.reach != agent_core::bounds::Reach::Quiet;

  std::vector<Found> found = findings(step);
  rank(found);
  // Grants are not consulted here: a finding leads to a question or a refusal even for an app or
  // tool already allowed.
  if (!found.empty()) {
    const Found& first = found.front();
    const std::string why =
        fmt::format("{} ({})", policy::description(first.class_), target_name(step));
    return ask_or_refuse(can_ask, step, first.class_, first.evidence, why);
  }

  if (!settings->ask_before_new_apps) {
    return Verdict::allow();
  }
  const auto use = first_use(step);
  if (!use) {
    return Verdict::allow();
  }
  // One matching grant is enough, so a grant for a tool server covers each of its tools.
  if (std::any_of(use->subjects.begin(), use->subjects.end(),
                  [&](const store::GrantSubject& s) { return store_->is_granted(s); })) {
    return Verdict::allow();
  }
  std::string evidence;
  if (const auto* call = std::get_if<subject::ToolCall>(&step.subject.kind)) {
    evidence = std::string(call->name);
  } else if (step.action != nullptr) {
    evidence = std::string(action_name(*step.action));
  }
  const std::string why =
      fmt::format("{} has not been allowed on this computer yet", target_name(step));
  return ask_or_refuse(can_ask, step, use->class_, evidence, why);
}

// First-party tools yield no findings. Other tool calls are judged by the text made from their
// name and input, and everything else by its action, if it has one.
std::vector<Found> HostPolicy::findings(const PlannedStep& step) const {
  std::vector<Found> found;
  if (const auto* call = std::get_if<subject::ToolCall>(&step.subject.kind)) {
    if (is_first_party(call->name)) {
      return found;
    }
    const std::string text = stop::subject_of(call->name, call->input);
    for (stop::StopMatch& match : stop::detect_stop_conditions(text)) {
      found.push_back({std::move(match.evidence), match.class_});
    }
    if (identities_) {
      if (auto match = stop::detect_cross_identity(text, identities_->own, identities_->others)) {
        found.push_back({std::move(match->evidence), match->class_});
      }
    }
    return found;
  }
  if (step.action == nullptr) {
    return found;
  }
  // Stays empty when the subject is not an app; the action is classified all the same.
  std::optional<policy::AppIdentity> app;
  if (const auto* in_app = std::get_if<subject::App>(&step.subject.kind)) {
    app = in_app->app;
  }
  for (classify::Finding& finding : classify::classify_action(*step.action, app)) {
    found.push_back({std::move(finding.evidence), finding.class_});
  }
  return found;
}

// Gives the class to ask under and the grants that would settle it; nullopt means there is nothing
// to ask, and evaluate then allows the step.
std::optional<HostPolicy::FirstUse> HostPolicy::first_use(const PlannedStep& step) const {
  if (const auto* call = std::get_if<subject::ToolCall>(&step.subject.kind)) {
    if (is_first_party(call->name)) {
      return std::nullopt;
    }
    return FirstUse{ApprovalClass::NewToolServer,
                    {{store::GrantKind::ToolServer, std::string(tool_server_of(call->name))},
                     {store::GrantKind::Tool, std::string(call->name)}}};
  }
  const auto* in_app = std::get_if<subject::App>(&step.subject.kind);
  if (in_app == nullptr || step.action == nullptr || !classify::is_use(*step.action) ||
      classify::is_system_ui(in_app->app.bundle)) {
    return std::nullopt;
  }
  return FirstUse{ApprovalClass::NewApp, {{store::GrantKind::App, in_app->app.bundle}}};
}

// Returns the reason to stop, or nullopt to go on.
std::optional<std::string> HostPolicy::before_model_call(const agent_core::llm::Usage& usage,
                                                         std::string_view model) {
  const auto settings = store_->settings();
  if (!settings) {
    return fmt::format(fmt::runtime(kUnreadable), settings.error());
  }
  if (settings->paused) {
    return "The agent is paused on this computer. Resume it to run tasks.";
  }
  if (settings->per_run_input_tokens) {
    const std::uint64_t limit = *settings->per_run_input_tokens;
    const std::uint64_t read = usage.input_total();
    // Reaching the limit is enough: with a limit of 1000, a task that has read 1000 tokens makes
    // no further call.
    if (read >= limit) {
      return fmt::format(
          "Stopped: this task has read {} input tokens, and this computer's limit per task is {}.",
          read, limit);
    }
  }
  // The daily ceiling is applied only when the model has known rates.
  const auto rates = budget::rates_for(model);
  if (rates && settings->daily_usd_ceiling) {
    const double ceiling = *settings->daily_usd_ceiling;
    // The earlier spending is fixed at construction, so `usage` has to hold what was used since.
    // With 4.00 spent before, 1.00 in `usage` and a ceiling of 5.00, the call is stopped.
    const double total = budget::cost_at(usage, *rates) + spent_today_usd_;
    if (total >= ceiling) {  // never for a total that is not a number
      return fmt::format(
          "Stopped: the agent has spent ${:.2f} on this computer today, and the daily limit is "
          "${:.2f}.",
          total, ceiling);
    }
  }
  return std::nullopt;
}

// Returns nullopt once the grant is stored, else why it was not. The class is checked before the
// request's own rememberable flag, so that flag cannot make a stop condition permanent.
std::optional<std::string> HostPolicy::remember(const policy::ApprovalRequest& request,
                                                std::string_view by) {
  const ApprovalClass class_ = request.class_;
  if (is_stop_condition(class_)) {
    return fmt::format("a stop-condition ({}) is never remembered", policy::json_name(class_));
  }
  if (is_asked_every_time(class_) || !request.rememberable) {
    return fmt::format("{} is asked about every time", policy::json_name(class_));
  }
  store::GrantSubject grant_subject;
  if (request.app) {
    grant_subject = {store::GrantKind::App, request.app->bundle};
  } else if (request.tool) {
    // The grant is for the whole server: a yes to "files__read" stores "files", which also settles
    // the first use of "files__write".
    grant_subject = {store::GrantKind::ToolServer, std::string(tool_server_of(*request.tool))};
  } else {
    return "there is nothing to remember it for";
  }
  if (auto granted = store_->grant(grant_subject, class_, scope_, by); !granted) {
    return std::move(granted.error());
  }
  return std::nullopt;
}

// Fills in the app or the tool, never both. With neither, remember has no subject to store a grant
// for.
policy::ApprovalRequest request_for(const PlannedStep& step, ApprovalClass class_,
                                    std::string_view evidence) {
  std::optional<policy::AppIdentity> app;
  std::optional<std::string> tool;
  if (const auto* in_app = std::get_if<subject::App>(&step.subject.kind)) {
    app = in_app->app;
  } else if (const auto* call = std::get_if<subject::ToolCall>(&step.subject.kind)) {
    tool = std::string(call->name);
  }
  return policy::ApprovalRequest::new_(class_, std::move(app), std::move(tool), evidence);
}

std::string target_name(const PlannedStep& step) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, subject::ToolCall>) {
          return std::string(kind.name);
        } else if constexpr (std::is_same_v<Kind, subject::App>) {
          return kind.app.name;
        } else {
          return "an unidentified app";
        }
      },
      step.subject.kind);
}

std::string_view action_name(const agent_core::types::Action& action) {
  return action.tag();
}

}  // namespace agent_policy
