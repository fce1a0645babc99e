// Durable facts the agent keeps from one task to the next: a fact and where it came from, the
// store interface, the "remember" tool through which the model adds, corrects and deletes
// facts, and the texts that put facts and a description of the machine into the system
// prompt. Stores are shared objects usable from any thread; everything else is plain values
// and pure functions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/tool.hpp"
#include "agent_core/types.hpp"
#include "support/json.hpp"

namespace agent_core::memory {

using types::AgentError;

// Who stated a fact: the computer's owner from the phone, a task's model through the
// "remember" tool, or unknown (an entry stored without saying).
struct Provenance {
  enum class Kind : std::uint8_t { Unknown = 0, Owner = 1, Task = 2 };

  Kind kind = Kind::Unknown;
  std::string id;  // the task's id, for Kind::Task only

  [[nodiscard]] static Provenance unknown() { return {}; }
  [[nodiscard]] static Provenance owner() { return {Kind::Owner, {}}; }
  [[nodiscard]] static Provenance task(std::string id) { return {Kind::Task, std::move(id)}; }

  [[nodiscard]] bool is_owner() const { return kind == Kind::Owner; }

  // {"kind": "unknown" | "owner"} or {"kind": "task", "id": id}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // Requires "kind" (and "id" for a task); other members are ignored.
  [[nodiscard]] static std::expected<Provenance, std::string> from_json(
      const nlohmann::json& value);

  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct MemoryEntry {
  std::string key;  // a later fact under the same key replaces this one
  std::string value;
  std::uint64_t updated_at_unix = 0;
  Provenance provenance;
  std::optional<std::string> scope;  // the one workspace whose runs see it; none: every run

  // All five members in field order, "scope" null when none.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // Members in any order; "provenance" and "scope" may be absent; unknown members are ignored.
  [[nodiscard]] static std::expected<MemoryEntry, std::string> from_json(
      const nlohmann::json& value);
  // The same for an entry that is part of `document` (a file's text), with the place of any
  // problem appended: a missing member at its object's closing brace, a bad value at its last
  // byte.
  [[nodiscard]] static std::expected<MemoryEntry, std::string> from_json(
      const nlohmann::json& value, const support::LocatedJson& document);

  friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

void PrintTo(const MemoryEntry& entry, std::ostream* out);

class Memory {
 public:
  virtual ~Memory() = default;

  // Up to `limit` facts, most recently updated first. Never fails: an unreadable store reads as
  // empty.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<MemoryEntry>> recall(
      std::size_t limit) = 0;
  // Stores the fact as of now, replacing the one under the same key.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, AgentError>> remember(
      std::string key, std::string value, Provenance provenance,
      std::optional<std::string> scope) = 0;
  // Removes every fact under the key.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, AgentError>> forget(
      std::string key) = 0;

  // What a change on a task's behalf did: made it, or found a fact the owner stated under the
  // key and changed nothing.
  enum class TaskChange : std::uint8_t { Done, OwnerFact };
  // remember() and forget() unless a fact the owner stated is stored under the key. The look
  // and the change are one step of the store, so an owner's fact stored meanwhile (by the phone,
  // in another process) is never replaced or removed.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<TaskChange, AgentError>>
  remember_unless_owner(std::string key, std::string value, Provenance provenance,
                        std::optional<std::string> scope) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<TaskChange, AgentError>>
  forget_unless_owner(std::string key) = 0;
};

// The text cut to its first `n` characters (Unicode scalar values) followed by "…" when it has
// more; otherwise unchanged.
[[nodiscard]] std::string clamp(std::string_view text, std::size_t n);

// The text made into one line of at most `n` characters (then "…"): line breaks, tabs, other
// control characters and invisible direction and width marks separate words, and each run of
// them becomes one space; none at the start, no white space at the end.
[[nodiscard]] std::string one_line(std::string_view text, std::size_t n);

// The facts a run sees, at most `n`: with a scope, that scope's facts and then the unscoped
// ones; without, only the unscoped ones; each group in the given order.
[[nodiscard]] std::vector<MemoryEntry> select_for_scope(std::span<const MemoryEntry> entries,
                                                        const std::optional<std::string>& scope,
                                                        std::size_t n);

// The block of facts for the system prompt; empty for no facts. Facts that the owner did not
// state are marked as reported whenever the owner stated any.
[[nodiscard]] std::string describe_recall(std::span<const MemoryEntry> entries);

// The machine as the system prompt describes it.
struct Environment {
  std::string os;
  std::string os_version;
  std::string user;
  std::string machine;
  std::uint32_t width = 0;  // the screen size in the model's coordinate space
  std::uint32_t height = 0;

  // Windows, with the user from USER or else USERNAME and the machine from HOSTNAME or else
  // COMPUTERNAME (each when set and valid Unicode).
  [[nodiscard]] static Environment detect(std::uint32_t width, std::uint32_t height);
  // Lines "- operating system: ...", "- signed in as: ...", "- machine: ...", "- screen: ...",
  // the middle two only when known, without a final line break.
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const Environment&, const Environment&) = default;
};

// The "remember" tool: stores, corrects and forgets facts for the model, under this tool's
// provenance and scope. Facts the owner stated are never changed or forgotten through it.
class RememberTool final : public tool::Tool {
 public:
  RememberTool(std::shared_ptr<Memory> memory, Provenance provenance,
               std::optional<std::string> scope);

  [[nodiscard]] std::string_view name() const override;
  [[nodiscard]] nlohmann::json schema() const override { return definition(); }
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<llm::ContentBlock>, AgentError>>
  call(const nlohmann::json& input) override;

  // The definition every remember tool offers, for a run that counts it before it has one.
  [[nodiscard]] static nlohmann::json definition();

 private:
  std::shared_ptr<Memory> memory_;
  Provenance provenance_;
  std::optional<std::string> scope_;
};

// Longest key and value the tool stores, in characters; longer ones are clamped.
inline constexpr std::size_t kMaxKeyChars = 200;
inline constexpr std::size_t kMaxValueChars = 4000;

}  // namespace agent_core::memory
