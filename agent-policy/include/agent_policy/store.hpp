// The owner's policy settings (policy.json) and remembered grants (approvals.json) in the
// agent's home folder. Every write replaces a file whole through a temporary file and a rename,
// so readers never see half a file and take no lock. Writers (grant, update) hold one
// process-wide mutex and a lock file beside the file they change over their whole
// read-modify-write, so neither another run nor another process loses their change. Nothing
// is cached: every call reads what is on disk. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_core/policy.hpp"
#include "support/bytes.hpp"

namespace agent_policy::store {

using agent_core::policy::ApprovalClass;

struct Settings {
  bool paused = false;
  std::optional<double> daily_usd_ceiling;  // US dollars in 24 hours; none: no ceiling
  std::optional<std::uint64_t> per_run_input_tokens;
  bool ask_before_new_apps = true;
  std::uint64_t approval_timeout_s = 120;

  // The five keys in field order, unset values as null.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // Any key may be absent; any other key, or one given twice, is an error.
  [[nodiscard]] static std::expected<Settings, std::string> parse(std::string_view text);

  friend bool operator==(const Settings&, const Settings&) = default;
};

enum class GrantKind : std::uint8_t { App, ToolServer, Tool };

// "app", "tool_server", "tool".
[[nodiscard]] std::string_view kind_name(GrantKind kind);

struct GrantSubject {
  GrantKind kind = GrantKind::App;
  std::string id;  // a bundle id, a tool-server name or a full tool name

  friend bool operator==(const GrantSubject&, const GrantSubject&) = default;
};

// A hybrid logical clock value: ordered by wall_ms, then counter, then node bytewise.
struct Hlc {
  std::uint64_t wall_ms = 0;
  std::uint32_t counter = 0;
  std::string node;

  // The value after `previous` at `now_ms`: the wall clock when it moved past the previous
  // value, else the previous wall clock with the counter one up (held at its largest value).
  [[nodiscard]] static Hlc tick(const std::optional<Hlc>& previous, std::uint64_t now_ms,
                                std::string node);

  friend bool operator==(const Hlc&, const Hlc&) = default;
  friend auto operator<=>(const Hlc&, const Hlc&) = default;
};

struct Approval {
  std::string id;  // UUID v4; revocations name it
  GrantSubject subject;
  std::string class_;  // the class name of the answered question
  std::optional<std::string> scope;
  std::string granted_by;
  std::uint64_t granted_at = 0;  // Unix seconds of the last grant
  Hlc hlc;                       // the last change
  bool tombstone = false;        // revoked

  friend bool operator==(const Approval&, const Approval&) = default;
};

struct Approvals {
  std::uint32_t version = 1;
  std::string host_id;
  std::vector<Approval> entries;  // in the order first granted; revoked ones stay

  [[nodiscard]] nlohmann::ordered_json to_json() const;
  [[nodiscard]] static std::expected<Approvals, std::string> parse(std::string_view text);

  friend bool operator==(const Approvals&, const Approvals&) = default;
};

// One command of the front doors.
namespace update {
struct Set {
  nlohmann::json entries;  // an object: setting name to new value
  friend bool operator==(const Set&, const Set&) = default;
};
struct Revoke {
  std::string id;
  friend bool operator==(const Revoke&, const Revoke&) = default;
};
struct Pause {
  friend bool operator==(const Pause&, const Pause&) = default;
};
struct Resume {
  friend bool operator==(const Resume&, const Resume&) = default;
};
}  // namespace update

struct Update {
  using Kind = std::variant<update::Set, update::Revoke, update::Pause, update::Resume>;
  Kind kind;

  // {"op": "set", "paused": true}, {"op": "revoke", "id": "..."}, {"op": "pause"}, ...
  [[nodiscard]] static std::expected<Update, std::string> parse(std::string_view text);

  friend bool operator==(const Update&, const Update&) = default;
};

struct UpdateError {
  enum class Kind : std::uint8_t {
    Request,  // the command or one of its values is wrong
    Store,    // a file cannot be read or written
  };
  Kind kind = Kind::Request;
  std::string text;

  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// What the host policy needs of the settings and grants.
class PolicyStore {
 public:
  virtual ~PolicyStore() = default;

  [[nodiscard]] virtual std::expected<Settings, std::string> settings() = 0;
  // False when the grants cannot be read.
  [[nodiscard]] virtual bool is_granted(const GrantSubject& subject) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> grant(
      const GrantSubject& subject, ApprovalClass class_, const std::optional<std::string>& scope,
      std::string_view granted_by) = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kSettingsFile = "policy.json";
inline constexpr std::string_view kApprovalsFile = "approvals.json";
// How long a writer waits for the lock file held by another writer.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

class FsPolicyStore final : public PolicyStore {
 public:
  // The store in `folder`. Touches no file.
  explicit FsPolicyStore(std::filesystem::path folder, Clock clock = {});
  // The store of a task folder: its parent folder (the agent home), or the folder itself when
  // it has no parent.
  [[nodiscard]] static FsPolicyStore beside(const std::filesystem::path& store_dir,
                                            Clock clock = {});

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  std::expected<Settings, std::string> settings() override;
  bool is_granted(const GrantSubject& subject) override;
  std::expected<void, std::string> grant(const GrantSubject& subject, ApprovalClass class_,
                                         const std::optional<std::string>& scope,
                                         std::string_view granted_by) override;

  // A missing file gives the defaults; any other problem "{path}: {error}".
  [[nodiscard]] std::expected<Settings, std::string> read_settings() const;
  // A missing file gives an empty list with a new host id (nothing is written).
  [[nodiscard]] std::expected<Approvals, std::string> read_approvals() const;
  [[nodiscard]] std::expected<void, std::string> write_settings(const Settings& settings) const;
  [[nodiscard]] std::expected<void, std::string> write_approvals(const Approvals& approvals) const;

  // Applies one update under the writers' locks. A pause or resume starts from the defaults
  // when policy.json is missing or cannot be parsed: a copy of the unparsable file is kept
  // beside it, and the file stays in place until the new one replaces it, so a run never finds
  // it missing; when the new one cannot be written the unparsable file stays. One that cannot
  // read the file at all writes nothing and fails with the store's error.
  [[nodiscard]] std::expected<void, UpdateError> update(const Update& update);
  // Settings, grants (revoked ones too), host id and the given spend as one value whose
  // objects all have their keys in byte order.
  [[nodiscard]] std::expected<nlohmann::json, std::string> snapshot_json(
      double spent_today_usd) const;

 private:
  [[nodiscard]] std::chrono::system_clock::time_point now() const;
  [[nodiscard]] std::filesystem::path path_of(std::string_view name) const;
  [[nodiscard]] std::expected<void, std::string> write(std::string_view name,
                                                       std::string_view text) const;
  // Replaces a policy.json that cannot be parsed (`damaged`, because of `problem`) with
  // `settings`, keeping a copy of it beside it.
  [[nodiscard]] std::expected<void, std::string> repair_settings(support::ByteView damaged,
                                                                 std::string_view problem,
                                                                 const Settings& settings) const;

  std::filesystem::path folder_;
  Clock clock_;
};

// Replaces the file at `path` with `data` through a temporary file named
// ".{name}.{process id}.{nanoseconds since 1970}.tmp" in the same folder, creating the folder
// and those above it first. Errors: "no directory to write into", the system's text when the
// folders cannot be made, else "{path}: {system text}"; a failed write leaves the old file and
// no temporary one.
[[nodiscard]] std::expected<void, std::string> write_atomically(
    const std::filesystem::path& path, std::string_view data,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace agent_policy::store
