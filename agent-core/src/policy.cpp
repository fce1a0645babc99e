/*
 * Names the classes of action that may need approval, builds the question for one such action, and
 * derives the key under which a lasting permission can be kept. The table `kClasses`, indexed by
 * the enum's value, serves lookups in both directions. `ApprovalRequest::new_` settles the id, the
 * shortened evidence and whether the answer may be remembered; `grant_key` and `card_json` later
 * read those fields. The PrintTo overloads write requests, decisions and verdicts as readable
 * text.
 */
#include "agent_core/policy.hpp"

#include <array>
#include <fmt/format.h>
#include <ostream>

#include "support/fatal.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace agent_core::policy {

namespace {

struct ClassInfo {
  std::string_view json_name;
  std::string_view description;
};

// The rows must stand in the order of the enum, since its value is the index. A surplus row does
// not compile, but a missing one would leave an entry with empty texts at the end.
constexpr std::array<ClassInfo, kApprovalClassCount> kClasses{{
    {"external_send", "sends something outside this computer"},
    {"money_movement", "moves money"},
    {"irreversible_data_loss", "destroys data that cannot be recovered"},
    {"shared_history_rewrite", "rewrites history other people rely on"},
    {"cross_identity", "acts for a different identity"},
    {"credential_entry", "enters a password or secret"},
    {"sensitive_app", "acts in an app that guards settings or secrets"},
    {"destructive_key", "presses a key combination that deletes or quits"},
    {"destructive_command", "runs a command that deletes or takes admin rights"},
    {"new_app", "uses an app for the first time"},
    {"new_tool_server", "uses a tool server for the first time"},
}};

const ClassInfo& info(ApprovalClass c) {
  // A cast can give an enum a value that has no row, so the index is checked before use.
  const auto code = static_cast<std::size_t>(c);
  if (code >= kClasses.size()) {
    support::fatal(fmt::format("approval class code {} out of range", code));
  }
  return kClasses[code];
}

// Outside text as valid UTF-8: ill-formed sequences replaced, as the evidence is.
std::string repaired(std::string_view text) {
  return support::utf8::is_valid(text) ? std::string(text) : support::utf8::replace_invalid(text);
}

// A null pointer stands for an absent text and becomes JSON null, which keeps it distinct from an
// empty string.
nlohmann::ordered_json text_or_null(const std::string* text) {
  return text ? nlohmann::ordered_json(repaired(*text)) : nlohmann::ordered_json(nullptr);
}

constexpr std::size_t kMaxEvidenceChars = 200;
constexpr int kCardVersion = 2;
constexpr std::string_view kToolServerSeparator = "__";
constexpr std::string_view kNoTarget = "this computer";

}  // namespace

std::string_view json_name(ApprovalClass c) {
  return info(c).json_name;
}

std::string_view description(ApprovalClass c) {
  return info(c).description;
}

// The reverse of `json_name`: an exact, case-sensitive match, with an unknown name giving nullopt
// instead of a fatal error.
std::optional<ApprovalClass> approval_class_named(std::string_view name) {
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    if (kClasses[i].json_name == name) {
      return static_cast<ApprovalClass>(i);
    }
  }
  return std::nullopt;
}

ApprovalRequest ApprovalRequest::new_(ApprovalClass c, std::optional<AppIdentity> app,
                                      std::optional<std::string> tool,
                                      std::string_view evidence) {
  // The question is identified by this id, so there is no fallback when random bytes cannot be
  // had.
  auto uuid = support::Uuid::v4();
  if (!uuid) {
    support::fatal(fmt::format("no randomness for an approval question id: {}", uuid.error()));
  }
  ApprovalRequest request;
  request.id = uuid->to_string();
  // The evidence is cut by characters, with no sign of the cut: of 250 characters the first 200
  // stay.
  if (support::utf8::is_valid(evidence)) {
    request.evidence = support::utf8::first_chars(evidence, kMaxEvidenceChars);
  } else {
    // The repaired text needs a name of its own, because the shortened view points into it until
    // the assignment has copied it.
    const std::string whole = support::utf8::replace_invalid(evidence);
    request.evidence = support::utf8::first_chars(whole, kMaxEvidenceChars);
  }
  request.app = std::move(app);
  request.tool = std::move(tool);
  request.rememberable = is_rememberable(c);
  request.class_ = c;
  return request;
}

// The server is what stands before the first separator: "files__read__all" gives "files". The view
// points into `tool` and is valid only while that string stays unchanged.
std::optional<std::string_view> ApprovalRequest::tool_server() const {
  if (!tool) {
    return std::nullopt;
  }
  const std::string_view name = *tool;
  const auto at = name.find(kToolServerSeparator);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  return name.substr(0, at);
}

// The app takes precedence over the tool when both are set. The result may point into the request,
// so it must not outlive it.
std::string_view ApprovalRequest::target() const {
  if (app) {
    return app->name;
  }
  if (tool) {
    return *tool;
  }
  return kNoTarget;
}

std::optional<std::string> ApprovalRequest::grant_key() const {
  // The field alone is not enough: it can be changed after `new_` has set it, so the class is
  // asked again before a lasting key is given out.
  if (!rememberable || !is_rememberable(class_)) {
    return std::nullopt;
  }
  // An app is keyed by its bundle, not by its display name.
  if (app) {
    return fmt::format("app:{}", app->bundle);
  }
  // The key names the server and not the tool, so "files__read" and "files__write" share
  // "tool_server:files". A tool without a separator has no key, and its approval cannot be
  // remembered.
  if (auto server = tool_server()) {
    return fmt::format("tool_server:{}", *server);
  }
  return std::nullopt;
}

std::string ApprovalRequest::card_json(std::uint64_t expires) const {
  // Members in name order; the writer keeps insertion order.
  nlohmann::ordered_json card = nlohmann::ordered_json::object();
  // Without an app both this member and "bundle" are null; the members stay in the card, so its
  // shape does not vary.
  card["app"] = text_or_null(app ? &app->name : nullptr);
  card["bundle"] = text_or_null(app ? &app->bundle : nullptr);
  card["class"] = json_name(class_);
  card["evidence"] = repaired(evidence);
  card["expires"] = expires;
  card["id"] = id;
  card["rememberable"] = rememberable;
  card["tool"] = text_or_null(tool ? &*tool : nullptr);
  card["v"] = kCardVersion;
  return support::to_compact(card);
}

void PrintTo(const ApprovalRequest& request, std::ostream* out) {
  *out << request.card_json(0);
}

// The last branch takes every remaining alternative, so a kind added to the variant would print as
// "Decline" until it gets a branch.
void PrintTo(const Decision& decision, std::ostream* out) {
  std::visit(
      [out](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, decision::AllowOnce>) {
          *out << "AllowOnce(by \"" << d.by << "\")";
        } else if constexpr (std::is_same_v<D, decision::AllowAndRemember>) {
          *out << "AllowAndRemember(by \"" << d.by << "\")";
        } else {
          *out << "Decline";
        }
      },
      decision.kind);
}

// Here the last branch reads `reason`, so an added alternative without that member fails to
// compile.
void PrintTo(const Verdict& verdict, std::ostream* out) {
  std::visit(
      [out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, verdict::Allow>) {
          *out << "Allow";
        } else if constexpr (std::is_same_v<V, verdict::Ask>) {
          *out << "Ask(";
          PrintTo(v.request, out);
          *out << ")";
        } else {
          *out << "Refuse(\"" << v.reason << "\")";
        }
      },
      verdict.kind);
}

// A subject that is not a tool call goes by the name "computer".
std::string_view StepSubject::tool_name() const {
  if (const auto* call = std::get_if<subject::ToolCall>(&kind)) {
    return call->name;
  }
  return "computer";
}

}  // namespace agent_core::policy
