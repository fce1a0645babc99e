// The records of one policy consultation and the two interfaces the approval gate calls: the
// task's Policy (synchronous, never fails: problems come back as verdicts and texts) and its
// Approver (asynchronous: the owner's answer to one approval question). The records are plain
// values except PlannedStep, which borrows from the step being decided and lives only for one
// call. Implementations of both interfaces are shared objects that any thread of a run may call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_core/llm.hpp"
#include "agent_core/types.hpp"

namespace agent_core::bounds {
struct Bounds;
}  // namespace agent_core::bounds

namespace agent_core::policy {

// The kind of risk that makes a step need the owner's approval; the numbers are the codes.
enum class ApprovalClass : std::uint8_t {
  ExternalSend = 0,
  MoneyMovement = 1,
  IrreversibleDataLoss = 2,
  SharedHistoryRewrite = 3,
  CrossIdentity = 4,
  CredentialEntry = 5,
  SensitiveApp = 6,
  DestructiveKey = 7,
  DestructiveCommand = 8,
  NewApp = 9,
  NewToolServer = 10,
};

inline constexpr std::size_t kApprovalClassCount = 11;

// The name in approval cards and the approvals file: "external_send", ..., "new_tool_server".
[[nodiscard]] std::string_view json_name(ApprovalClass c);
// The class of a JSON name (exact, case-sensitive), if there is one.
[[nodiscard]] std::optional<ApprovalClass> approval_class_named(std::string_view name);
// The clause for texts the owner reads: "sends something outside this computer".
[[nodiscard]] std::string_view description(ApprovalClass c);
// Only a first use (new app, new tool server) may be remembered as a lasting grant.
[[nodiscard]] constexpr bool is_rememberable(ApprovalClass c) {
  return static_cast<std::uint8_t>(c) > 8;
}

// The app a computer action lands in.
struct AppIdentity {
  std::string bundle;  // stable identifier; grants are keyed by it
  std::string name;    // display name, shown to the owner
  friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

// One approval question.
struct ApprovalRequest {
  std::string id;        // random UUID v4, lower-case hyphenated; the answer is delivered under it
  std::string evidence;  // what the step would do, at most 200 characters, valid UTF-8
  std::optional<AppIdentity> app;
  std::optional<std::string> tool;  // MCP tools by their qualified name, "server__tool"
  bool rememberable = false;
  ApprovalClass class_ = ApprovalClass::ExternalSend;

  // A question with a fresh id. The evidence is cut to its first 200 characters, ill-formed
  // UTF-8 in it replaced first. A randomness source that fails ends the process.
  [[nodiscard]] static ApprovalRequest new_(ApprovalClass c, std::optional<AppIdentity> app,
                                            std::optional<std::string> tool,
                                            std::string_view evidence);

  // The part of `tool` before its first "__"; nothing without a tool or without "__".
  [[nodiscard]] std::optional<std::string_view> tool_server() const;
  // The app's name, else the tool's name, else "this computer".
  [[nodiscard]] std::string_view target() const;
  // "app:{bundle}" or "tool_server:{server}" for rememberable first uses; nothing otherwise.
  [[nodiscard]] std::optional<std::string> grant_key() const;
  // The approval card: one line of compact JSON, members sorted by name, "v" 2. `expires` is
  // the answer's deadline in Unix seconds (0 when it cannot be represented).
  [[nodiscard]] std::string card_json(std::uint64_t expires) const;

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

void PrintTo(const ApprovalRequest& request, std::ostream* out);

// The owner's answer. `by` is a note from the answering side, typically who answered.
namespace decision {
struct AllowOnce {
  std::string by;
  friend bool operator==(const AllowOnce&, const AllowOnce&) = default;
};
struct AllowAndRemember {
  std::string by;
  friend bool operator==(const AllowAndRemember&, const AllowAndRemember&) = default;
};
struct Decline {
  friend bool operator==(const Decline&, const Decline&) = default;
};
}  // namespace decision

struct Decision {
  using Kind = std::variant<decision::AllowOnce, decision::AllowAndRemember, decision::Decline>;
  Kind kind = decision::Decline{};

  [[nodiscard]] static Decision allow_once(std::string by = {}) {
    return {decision::AllowOnce{std::move(by)}};
  }
  [[nodiscard]] static Decision allow_and_remember(std::string by = {}) {
    return {decision::AllowAndRemember{std::move(by)}};
  }
  [[nodiscard]] static Decision decline() { return {decision::Decline{}}; }

  friend bool operator==(const Decision&, const Decision&) = default;
};

void PrintTo(const Decision& decision, std::ostream* out);

// The policy's answer for one planned step.
namespace verdict {
struct Allow {
  friend bool operator==(const Allow&, const Allow&) = default;
};
struct Ask {
  ApprovalRequest request;
  friend bool operator==(const Ask&, const Ask&) = default;
};
struct Refuse {
  std::string reason;  // a clause that reads after "refused that action: "
  friend bool operator==(const Refuse&, const Refuse&) = default;
};
}  // namespace verdict

struct Verdict {
  using Kind = std::variant<verdict::Allow, verdict::Ask, verdict::Refuse>;
  Kind kind;

  [[nodiscard]] static Verdict allow() { return {verdict::Allow{}}; }
  [[nodiscard]] static Verdict ask(ApprovalRequest request) {
    return {verdict::Ask{std::move(request)}};
  }
  [[nodiscard]] static Verdict refuse(std::string reason) {
    return {verdict::Refuse{std::move(reason)}};
  }

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

void PrintTo(const Verdict& verdict, std::ostream* out);

// What a step acts on. A tool call borrows the name and input of the model's tool-use block.
namespace subject {
struct ToolCall {
  std::string_view name;
  const nlohmann::json& input;
};
struct App {
  AppIdentity app;
};
// A computer action whose app was not identified.
struct NoApp {};
}  // namespace subject

struct StepSubject {
  using Kind = std::variant<subject::ToolCall, subject::App, subject::NoApp>;
  Kind kind;

  // The tool's name for a tool call, "computer" for a computer action.
  [[nodiscard]] std::string_view tool_name() const;
};

// What the gate hands to Policy::evaluate. Borrows everything; valid for that call only.
struct PlannedStep {
  const StepSubject& subject;
  // The computer action; null when the subject is a tool call.
  const types::Action* action = nullptr;
  const bounds::Bounds& bounds;
  // The task is attended and its reach is not quiet, so someone can answer a question.
  bool can_ask = false;
};

class Policy {
 public:
  virtual ~Policy() = default;

  // The verdict for one step.
  [[nodiscard]] virtual Verdict evaluate(const PlannedStep& step) = 0;
  // Called before every model request with the task's running totals and its model id; a
  // text halts the task with that text.
  [[nodiscard]] virtual std::optional<std::string> before_model_call(const llm::Usage& usage,
                                                                     std::string_view model) = 0;
  // Stores a lasting grant for the request; nothing on success, else why it was not stored.
  [[nodiscard]] virtual std::optional<std::string> remember(const ApprovalRequest& request,
                                                            std::string_view by) = 0;
};

class Approver {
 public:
  virtual ~Approver() = default;

  // The owner's answer to `request`. The question is registered before decide() returns, so
  // an answer given at any moment after that is kept for the returned operation. The operation
  // may stay pending for as long as nobody answers; when the gate stops waiting it cancels the
  // operation and leaves it, which should then end promptly, and destroying it (started or not)
  // withdraws the question. It copies what it needs of `request`: it may outlive the wait.
  [[nodiscard]] virtual boost::asio::awaitable<Decision> decide(
      const ApprovalRequest& request) = 0;
};

}  // namespace agent_core::policy
