/*
 * Keeps an agent's policy settings and its list of approvals as two JSON documents in one folder,
 * and turns requests into changes of them. Reading goes from file bytes through small typed
 * readers that stop at the first fault and tie it to the JSON value concerned, so that the error
 * can name its place. A change runs under the process-wide mutex and then the lock file of its
 * target: the document is read, altered in memory and written back whole through an atomic write.
 * Plain reads take neither lock. Approvals are ordered by a logical clock, and revoking one marks
 * its entry instead of removing it.
 */
#include "agent_policy/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "agent_core/files.hpp"
#include "agent_core/json_read.hpp"
#include "process_id.hpp"
#include "support/file_lock.hpp"
#include "support/files.hpp"
#include "support/hand_edited.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace agent_policy::store {
namespace {

namespace fs = std::filesystem;
namespace jr = agent_core::json_read;
using jr::Problem;
using nlohmann::json;

// Serves the error for an unknown key; the if-chain in read_settings_value decides what is really
// accepted. A new setting has to be added in both, and in settings_json and apply_setting too.
constexpr std::array<std::string_view, 5> kSettingKeys{"paused", "daily_usd_ceiling",
                                                       "per_run_input_tokens",
                                                       "ask_before_new_apps", "approval_timeout_s"};
// The position of a name is the numeric value of its GrantKind: read_kind casts the index to the
// enum and kind_name indexes with it. The order must therefore follow the enum, or stored subjects
// would change their kind.
constexpr std::array<std::string_view, 3> kKindNames{"app", "tool_server", "tool"};

// Both bounds are inclusive for a "set" request: 10 and 3600 pass, 9 and 3601 are refused.
constexpr std::uint64_t kMinApprovalTimeout = 10;
constexpr std::uint64_t kMaxApprovalTimeout = 3600;

// One lock for every store in the process: two read-modify-writes never interleave, whichever
// store objects they go through. The lock files keep other processes out.
std::mutex& writers() {
  // Created on first use, which the language makes thread-safe. The mutex is not recursive, so
  // code that holds it must not call grant or update.
  static std::mutex mutex;
  return mutex;
}

std::string display(const fs::path& path) {
  return support::path_to_utf8(path);
}

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  // A time before the epoch gives 0; the cast alone would turn -1 into a huge unsigned number.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point time) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

// An empty string means that no random id could be made; grant checks for it before it adds an
// entry.
std::string new_id() {
  auto id = support::Uuid::v4();
  if (!id) {
    return {};
  }
  return id->to_string();
}

// --- Readers ----------------------------------------------------------------------------

std::expected<bool, Problem> read_bool(const json& value) {
  if (!value.is_boolean()) {
    // The address of the offending value travels with the message so that read_document can place
    // the error. A Problem is thus of use only while the parsed JSON is alive.
    return std::unexpected(Problem{jr::invalid_type(value, "a boolean"), &value});
  }
  return value.get<bool>();
}

std::expected<std::uint64_t, Problem> read_u64(const json& value) {
  auto number = jr::u64_value(value);
  if (!number) {
    return std::unexpected(Problem{std::move(number.error()), &value});
  }
  return *number;
}

std::expected<std::uint32_t, Problem> read_u32(const json& value) {
  auto number = read_u64(value);
  if (!number) {
    return std::unexpected(std::move(number.error()));
  }
  // Checked before the cast, which would drop the high bits: 4294967296 would silently become 0.
  if (*number > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Problem{jr::invalid_integer(*number, "u32"), &value});
  }
  return static_cast<std::uint32_t>(*number);
}

std::expected<const json*, Problem> required(const json& object, std::string_view name) {
  const json* value = jr::member(object, name);
  if (value == nullptr) {
    // There is no value to point at, so the error is tied to the object that lacks the member.
    return std::unexpected(Problem{jr::missing_field(name), &object});
  }
  return value;
}

std::expected<void, Problem> expect_object(const json& value, std::string_view what) {
  if (!value.is_object()) {
    return std::unexpected(Problem{jr::invalid_type(value, what), &value});
  }
  return {};
}

// Reads the member `name` of `object` with `read`, when it is there.
template <typename Read, typename Target>
std::expected<void, Problem> optional_member(const json& object, std::string_view name, Read read,
                                             Target& target) {
  const json* value = jr::member(object, name);
  // Absence is no error: `target` keeps what it held, so the caller's default stands. A member
  // that is present but malformed still fails.
  if (value == nullptr) {
    return {};
  }
  auto read_value = read(*value);
  if (!read_value) {
    return std::unexpected(std::move(read_value.error()));
  }
  target = std::move(*read_value);
  return {};
}

// The return type is whatever `read` returns; the call inside decltype is never executed and only
// supplies that type. A missing member and a malformed one reach the caller in the same way, as a
// Problem.
template <typename Read>
auto required_member(const json& object, std::string_view name, Read read)
    -> decltype(read(object)) {
  const auto value = required(object, name);
  if (!value) {
    return std::unexpected(value.error());
  }
  return read(**value);
}

std::expected<std::string, Problem> read_string(const json& value) {
  if (!value.is_string()) {
    return std::unexpected(Problem{jr::invalid_type(value, "a string"), &value});
  }
  return value.get<std::string>();
}

std::expected<GrantKind, Problem> read_kind(const json& value) {
  auto name = read_string(value);
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  // Names match exactly, including case. For "tool_server" the loop stops at i = 1, and that index
  // becomes the enum value.
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (*name == kKindNames[i]) {
      return static_cast<GrantKind>(i);
    }
  }
  return std::unexpected(Problem{jr::unknown_variant(*name, kKindNames), &value});
}

// Leaves the enclosing function with the Problem on failure and otherwise moves the value into
// `target`. The expression is evaluated once, and the do-while makes the macro a single statement,
// so it also works as the body of an if.
#define KELTO_TRY(target, expression)               \
  do {                                              \
    auto kelto_result = (expression);               \
    if (!kelto_result) {                            \
      return std::unexpected(kelto_result.error()); \
    }                                               \
    target = std::move(*kelto_result);              \
  } while (false)

// The same early return for results without a value to move, such as expected<void, Problem>.
#define KELTO_CHECK(expression)                     \
  do {                                              \
    auto kelto_result = (expression);               \
    if (!kelto_result) {                            \
      return std::unexpected(kelto_result.error()); \
    }                                               \
  } while (false)

// The object check comes first, so the member lookups below it only ever see an object. Members
// are then read in a fixed order, and the first bad one decides the error.
std::expected<GrantSubject, Problem> read_subject(const json& value) {
  KELTO_CHECK(expect_object(value, "struct GrantSubject"));
  GrantSubject subject;
  KELTO_TRY(subject.kind, required_member(value, "kind", read_kind));
  KELTO_TRY(subject.id, required_member(value, "id", read_string));
  return subject;
}

std::expected<Hlc, Problem> read_hlc(const json& value) {
  KELTO_CHECK(expect_object(value, "struct Hlc"));
  Hlc hlc;
  KELTO_TRY(hlc.wall_ms, required_member(value, "wall_ms", read_u64));
  KELTO_TRY(hlc.counter, required_member(value, "counter", read_u32));
  KELTO_TRY(hlc.node, required_member(value, "node", read_string));
  return hlc;
}

std::expected<Approval, Problem> read_approval(const json& value) {
  KELTO_CHECK(expect_object(value, "struct Approval"));
  Approval approval;
  KELTO_TRY(approval.id, required_member(value, "id", read_string));
  KELTO_TRY(approval.subject, required_member(value, "subject", read_subject));
  KELTO_TRY(approval.class_, required_member(value, "class", read_string));
  const json* scope = jr::member(value, "scope");
  // A missing scope and a null one both leave the optional empty. approval_json leaves the member
  // out in that case, so a null does not survive a rewrite.
  if (scope != nullptr && !scope->is_null()) {
    KELTO_TRY(approval.scope, read_string(*scope));
  }
  KELTO_TRY(approval.granted_by, required_member(value, "granted_by", read_string));
  KELTO_TRY(approval.granted_at, required_member(value, "granted_at", read_u64));
  KELTO_TRY(approval.hlc, required_member(value, "hlc", read_hlc));
  // The one member besides scope that may be left out; without it the approval keeps the default
  // of its type.
  KELTO_CHECK(optional_member(value, "tombstone", read_bool, approval.tombstone));
  return approval;
}

// Members with unknown names are passed over here and in the nested readers, unlike in the
// settings, and they are lost at the next write. The version is kept as read and written back
// unchanged.
std::expected<Approvals, Problem> read_approvals_value(const json& value) {
  KELTO_CHECK(expect_object(value, "struct Approvals"));
  Approvals approvals;
  KELTO_TRY(approvals.version, required_member(value, "version", read_u32));
  KELTO_TRY(approvals.host_id, required_member(value, "host_id", read_string));
  // No "entries" member means an empty list, while one that is there must be an array. One bad
  // entry fails the whole document, so an approval is never dropped silently.
  if (const json* entries = jr::member(value, "entries"); entries != nullptr) {
    if (!entries->is_array()) {
      return std::unexpected(Problem{jr::invalid_type(*entries, "a sequence"), entries});
    }
    for (const json& entry : *entries) {
      Approval approval;
      KELTO_TRY(approval, read_approval(entry));
      approvals.entries.push_back(std::move(approval));
    }
  }
  return approvals;
}

std::expected<Settings, Problem> read_settings_value(const json& value) {
  KELTO_CHECK(expect_object(value, "struct Settings"));
  Settings settings;
  // Walks the members that are present instead of looking up the expected ones, so that an unknown
  // key is noticed. Settings that the document does not mention keep their defaults.
  for (const auto& [key, member] : value.items()) {
    if (key == "paused") {
      KELTO_TRY(settings.paused, read_bool(member));
    } else if (key == "daily_usd_ceiling") {
      // Null stands for no ceiling. Integers count as numbers too, so 5 is read as 5.0.
      if (!member.is_null() && !member.is_number()) {
        return std::unexpected(Problem{jr::invalid_type(member, "f64"), &member});
      }
      settings.daily_usd_ceiling =
          member.is_null() ? std::nullopt : std::optional(member.get<double>());
    } else if (key == "per_run_input_tokens") {
      if (member.is_null()) {
        settings.per_run_input_tokens.reset();
      } else {
        KELTO_TRY(settings.per_run_input_tokens, read_u64(member));
      }
    } else if (key == "ask_before_new_apps") {
      KELTO_TRY(settings.ask_before_new_apps, read_bool(member));
    } else if (key == "approval_timeout_s") {
      KELTO_TRY(settings.approval_timeout_s, read_u64(member));
    } else {
      // A misspelt key such as "pausd" has to fail: if it were ignored, the setting the owner
      // meant would quietly stay at its default.
      return std::unexpected(Problem{jr::unknown_field(key, kSettingKeys), &member});
    }
  }
  return settings;
}

#undef KELTO_TRY
#undef KELTO_CHECK

// Joins a reader to the text parser and changes the error type from Problem to plain text.
template <typename T>
std::expected<T, std::string> read_document(std::string_view text,
                                            std::expected<T, Problem> (*read)(const json&)) {
  return jr::read_text(
      text,
      [read](const json& value,
             const support::LocatedJson* document) -> std::expected<T, std::string> {
        auto result = read(value);
        if (!result) {
          // Done inside the callback because the Problem points into `value`, which is only known
          // to be valid here.
          return std::unexpected(jr::placed(document, std::move(result.error())));
        }
        return std::move(*result);
      });
}

// --- Writers ----------------------------------------------------------------------------

template <typename Json>
Json settings_json(const Settings& settings) {
  Json out = Json::object();
  out["paused"] = settings.paused;
  // An unset limit is written as null and not left out, so the output always shows every setting;
  // read_settings_value takes the null back as unset.
  out["daily_usd_ceiling"] =
      settings.daily_usd_ceiling ? Json(*settings.daily_usd_ceiling) : Json(nullptr);
  out["per_run_input_tokens"] =
      settings.per_run_input_tokens ? Json(*settings.per_run_input_tokens) : Json(nullptr);
  out["ask_before_new_apps"] = settings.ask_before_new_apps;
  out["approval_timeout_s"] = settings.approval_timeout_s;
  return out;
}

template <typename Json>
Json approval_json(const Approval& approval) {
  Json subject = Json::object();
  // The name is stored, not the number of the enum, and it comes from the same table that
  // read_kind searches.
  subject["kind"] = kind_name(approval.subject.kind);
  subject["id"] = approval.subject.id;
  Json hlc = Json::object();
  hlc["wall_ms"] = approval.hlc.wall_ms;
  hlc["counter"] = approval.hlc.counter;
  hlc["node"] = approval.hlc.node;

  Json out = Json::object();
  out["id"] = approval.id;
  out["subject"] = std::move(subject);
  out["class"] = approval.class_;
  if (approval.scope) {
    out["scope"] = *approval.scope;
  }
  out["granted_by"] = approval.granted_by;
  out["granted_at"] = approval.granted_at;
  out["hlc"] = std::move(hlc);
  out["tombstone"] = approval.tombstone;
  return out;
}

// The clock value of a change to `approvals` at `now`: after every value in the list, so
// values never go back even when the system clock does.
Hlc change_clock(const Approvals& approvals, std::chrono::system_clock::time_point now) {
  // Revoked entries count as well, since their clock values are still in the list. With an empty
  // list this stays unset and the tick starts from the system time alone.
  std::optional<Hlc> greatest;
  for (const Approval& entry : approvals.entries) {
    if (!greatest || *greatest < entry.hlc) {
      greatest = entry.hlc;
    }
  }
  // If the greatest value is {1000, 3} and the system clock says 900, the change gets {1000, 4};
  // at 1200 it gets {1200, 0}.
  return Hlc::tick(greatest, millis_since_epoch(now), approvals.host_id);
}

// The lock file beside `target`, taken after the process-wide lock.
std::expected<support::FileLock, std::string> lock_file_of(const fs::path& target) {
  std::error_code error;
  // The lock file lies in the same folder as the target, and before the first write that folder
  // may not exist. An existing folder is not an error.
  fs::create_directories(target.parent_path(), error);
  if (error) {
    return std::unexpected(fmt::format("{}: {}", display(target.parent_path()), error.message()));
  }
  // Waits for at most kLockWait, then gives up with an error that names the lock file. Callers
  // keep the returned lock in a local variable until their write is done.
  auto lock = support::FileLock::acquire(target, kLockWait);
  if (!lock) {
    return std::unexpected(
        fmt::format("{}: {}", display(support::FileLock::lock_file(target)), lock.error().text));
  }
  return std::move(*lock);
}

std::string compact(const json& value) {
  return support::to_compact(value);
}

// Applies one "set" entry to `settings`; the error is the request's fault.
std::expected<void, std::string> apply_setting(Settings& settings, const std::string& key,
                                               const json& value) {
  const auto cannot_be = [&] {
    return std::unexpected(fmt::format("set: '{}' cannot be {}", key, compact(value)));
  };
  if (key == "approval_timeout_s") {
    // The type test must come first: only then is the conversion to an unsigned integer
    // meaningful. It also refuses -5, 60.5 and the string "60", with the same message as a number
    // out of range.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() < kMinApprovalTimeout ||
        value.get<std::uint64_t>() > kMaxApprovalTimeout) {
      return std::unexpected(
          fmt::format("set: 'approval_timeout_s' must be between {} and {} seconds, not {}",
                      kMinApprovalTimeout, kMaxApprovalTimeout, compact(value)));
    }
    settings.approval_timeout_s = value.get<std::uint64_t>();
  } else if (key == "ask_before_new_apps" || key == "paused") {
    if (!value.is_boolean()) {
      return cannot_be();
    }
    (key == "paused" ? settings.paused : settings.ask_before_new_apps) = value.get<bool>();
  } else if (key == "daily_usd_ceiling") {
    if (value.is_null()) {
      // Zero is a valid ceiling and differs from null, which removes the limit. Negative and
      // non-finite numbers are refused.
      settings.daily_usd_ceiling.reset();
    } else if (value.is_number() && std::isfinite(value.get<double>()) &&
               value.get<double>() >= 0) {
      settings.daily_usd_ceiling = value.get<double>() + 0.0;  // -0 becomes 0
    } else {
      return cannot_be();
    }
  } else if (key == "per_run_input_tokens") {
    if (value.is_null()) {
      // Only whole numbers written as integers pass; 1000.0 is a floating-point value in
      // nlohmann::json and is refused.
      settings.per_run_input_tokens.reset();
    } else if (value.is_number_unsigned()) {
      settings.per_run_input_tokens = value.get<std::uint64_t>();
    } else {
      return cannot_be();
    }
  } else {
    return std::unexpected(fmt::format("set: unknown setting '{}'", key));
  }
  return {};
}

// Writes `damaged`, the content of the file at `path`, to a new file "<name>.bad-<now>" beside it
// ("<name>.bad-<now>.<n>" when that name is taken), leaving the file itself in place.
std::expected<fs::path, std::string> copy_aside(const fs::path& path, support::ByteView damaged,
                                                std::uint64_t now) {
  // Used for the temporary name only. The copy's own name is built from `path` itself, so a file
  // name that has no exact UTF-8 form is still kept.
  const std::string name = support::path_to_utf8_exact(path.filename()).value_or("policy");
  // Tries to create the file instead of first asking whether the name is free, so another process
  // cannot take it in between. With now = 500 the suffixes tried are ".bad-500", ".bad-500.1",
  // ".bad-500.2" and so on.
  for (int n = 0;; ++n) {
    fs::path aside = path;
    aside += n == 0 ? fmt::format(".bad-{}", now) : fmt::format(".bad-{}.{}", now, n);
    const std::string temp = fmt::format(".{}.bad.{}.tmp", name, detail::process_id());
    const auto created = support::create_atomically(aside, damaged, temp);
    if (created) {
      return aside;
    }
    // Only a taken name is worth another try; any other failure, such as a full disk, would repeat
    // without end.
    if (created.error().kind != support::FileError::Kind::Exists) {
      return std::unexpected(created.error().text);
    }
  }
}

// policy.json, which the owner may also have saved by hand, from bytes that its repair keeps
// aside as they are.
std::expected<Settings, std::string> settings_in(support::ByteView file) {
  const auto text = support::hand_edited_text(file);
  if (!text) {
    return std::unexpected(text.error());
  }
  return Settings::parse(*text);
}

}  // namespace

std::string_view kind_name(GrantKind kind) {
  // at() throws std::out_of_range for a value outside the table instead of reading past its end.
  return kKindNames.at(static_cast<std::size_t>(kind));
}

nlohmann::ordered_json Settings::to_json() const {
  return settings_json<nlohmann::ordered_json>(*this);
}

std::expected<Settings, std::string> Settings::parse(std::string_view text) {
  return read_document<Settings>(text, read_settings_value);
}

Hlc Hlc::tick(const std::optional<Hlc>& previous, std::uint64_t now_ms, std::string node) {
  // The time has not moved past the previous value, so the counter has to set the two apart:
  // {5000, 2} at 4000 or at exactly 5000 gives {5000, 3}. Once the time is later, the counter
  // starts again at 0.
  if (previous && previous->wall_ms >= now_ms) {
    // At its maximum the counter stays put; wrapping to 0 would place the new value before the old
    // one.
    const std::uint32_t counter = previous->counter == std::numeric_limits<std::uint32_t>::max()
                                      ? previous->counter
                                      : previous->counter + 1;
    return Hlc{previous->wall_ms, counter, std::move(node)};
  }
  return Hlc{now_ms, 0, std::move(node)};
}

nlohmann::ordered_json Approvals::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = version;
  out["host_id"] = host_id;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Revoked entries are written as well; their tombstones and clock values have to survive the
  // rewrite.
  for (const Approval& entry : entries) {
    list.push_back(approval_json<nlohmann::ordered_json>(entry));
  }
  out["entries"] = std::move(list);
  return out;
}

std::expected<Approvals, std::string> Approvals::parse(std::string_view text) {
  return read_document<Approvals>(text, read_approvals_value);
}

std::expected<Update, std::string> Update::parse(std::string_view text) {
  auto parsed = jr::parse(text);
  if (!parsed) {
    return std::unexpected(fmt::format("update: {}", parsed.error()));
  }
  // Taken by reference because it is used up step by step: each member that has been understood is
  // erased, and what is left is either the content of a "set" or a field that does not belong
  // there.
  json& object = *parsed;
  if (!object.is_object()) {
    return std::unexpected("update: expected a JSON object");
  }
  const auto op_member = object.find("op");
  if (op_member == object.end() || !op_member->is_string()) {
    return std::unexpected("update: 'op' is required");
  }
  // Copied before the erase, which invalidates the iterator.
  const std::string op = op_member->get<std::string>();
  object.erase(op_member);
  // Call it after the known members have been erased. For {"op":"pause","x":1} it reports that
  // 'pause' takes no field 'x'; with several left over it names the first in key order.
  const auto takes_nothing_more = [&]() -> std::expected<void, std::string> {
    if (!object.empty()) {
      return std::unexpected(
          fmt::format("update: '{}' takes no field '{}'", op, object.begin().key()));
    }
    return {};
  };
  if (op == "set") {
    // The remaining members are handed on unchecked. Their names and values are judged by
    // apply_setting, when update has the current settings at hand.
    return Update{update::Set{std::move(object)}};
  }
  if (op == "pause" || op == "resume") {
    if (auto nothing = takes_nothing_more(); !nothing) {
      return std::unexpected(std::move(nothing.error()));
    }
    return op == "pause" ? Update{update::Pause{}} : Update{update::Resume{}};
  }
  if (op == "revoke") {
    const auto id = object.find("id");
    if (id == object.end() || !id->is_string()) {
      return std::unexpected("update: revoke needs an 'id'");
    }
    // As with the op, the text is copied out before its member is erased.
    std::string approval_id = id->get<std::string>();
    object.erase(id);
    if (auto nothing = takes_nothing_more(); !nothing) {
      return std::unexpected(std::move(nothing.error()));
    }
    return Update{update::Revoke{std::move(approval_id)}};
  }
  return std::unexpected(fmt::format("update: unknown op '{}' (set, revoke, pause, resume)", op));
}

std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view data,
                                                  std::chrono::system_clock::time_point now) {
  const fs::path folder = path.parent_path();
  // A bare file name has no parent path, and it is refused rather than written to whatever the
  // working directory happens to be.
  if (folder.empty()) {
    return std::unexpected("no directory to write into");
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return std::unexpected(error.message());
  }
  const std::string name = support::path_to_utf8_exact(path.filename()).value_or("policy");
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::string temp =
      fmt::format(".{}.{}.{}.tmp", name, detail::process_id(), nanos < 0 ? 0 : nanos);
  const auto written = support::write_atomically(path, support::as_bytes(data), temp);
  if (!written) {
    return std::unexpected(fmt::format("{}: {}", display(path), written.error().text));
  }
  return {};
}

FsPolicyStore::FsPolicyStore(fs::path folder, Clock clock)
    : folder_(std::move(folder)), clock_(std::move(clock)) {}

FsPolicyStore FsPolicyStore::beside(const fs::path& store_dir, Clock clock) {
  auto home = agent_core::files::agent_home(store_dir);
  // Uses the agent home that belongs to the store folder when one is found, and otherwise the
  // store folder itself.
  return FsPolicyStore(home ? std::move(*home) : store_dir, std::move(clock));
}

std::chrono::system_clock::time_point FsPolicyStore::now() const {
  // An unset clock_ means the system clock. Every time the store uses comes through here, so a
  // supplied clock governs clock values, grant times and file names alike.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

fs::path FsPolicyStore::path_of(std::string_view name) const {
  return folder_ / name;
}

std::expected<void, std::string> FsPolicyStore::write(std::string_view name,
                                                      std::string_view text) const {
  // Takes no lock itself: grant and update must already hold both when they get here.
  return write_atomically(path_of(name), text, now());
}

std::expected<Settings, std::string> FsPolicyStore::settings() {
  return read_settings();
}

std::expected<Settings, std::string> FsPolicyStore::read_settings() const {
  const fs::path path = path_of(kSettingsFile);
  const auto text = support::read_hand_edited(path);
  if (!text) {
    // Only a file that does not exist means defaults. One that is there but cannot be read or
    // parsed is an error, so damage is never mistaken for "not paused, no ceiling".
    if (text.error().kind == support::HandEditedError::Kind::NotFound) {
      return Settings{};
    }
    return std::unexpected(fmt::format("{}: {}", display(path), text.error().text));
  }
  auto settings = Settings::parse(*text);
  if (!settings) {
    return std::unexpected(fmt::format("{}: {}", display(path), settings.error()));
  }
  return settings;
}

std::expected<Approvals, std::string> FsPolicyStore::read_approvals() const {
  const fs::path path = path_of(kApprovalsFile);
  const auto bytes = support::read_file(path);
  if (!bytes) {
    if (bytes.error().kind == support::FileError::Kind::NotFound) {
      // Without a file the list is empty and gets a fresh host id. That id lasts only if the
      // caller writes the list back; until then each read makes another one.
      auto host_id = support::Uuid::v4();
      if (!host_id) {
        return std::unexpected(fmt::format("{}: {}", display(path), host_id.error()));
      }
      return Approvals{1, host_id->to_string(), {}};
    }
    return std::unexpected(fmt::format("{}: {}", display(path), bytes.error().text));
  }
  auto approvals = Approvals::parse(support::as_text(*bytes));
  if (!approvals) {
    return std::unexpected(fmt::format("{}: {}", display(path), approvals.error()));
  }
  return approvals;
}

std::expected<void, std::string> FsPolicyStore::write_settings(const Settings& settings) const {
  return write(kSettingsFile, support::to_pretty(settings.to_json()));
}

std::expected<void, std::string> FsPolicyStore::write_approvals(const Approvals& approvals) const {
  return write(kApprovalsFile, support::to_pretty(approvals.to_json()));
}

// Any failure to read the list counts as not granted. A subject is granted when at least one entry
// for it is not revoked; class and scope play no part in the answer.
bool FsPolicyStore::is_granted(const GrantSubject& subject) {
  const auto approvals = read_approvals();
  if (!approvals) {
    return false;
  }
  return std::any_of(
      approvals->entries.begin(), approvals->entries.end(),
      [&](const Approval& entry) { return !entry.tombstone && entry.subject == subject; });
}

std::expected<void, std::string> FsPolicyStore::grant(const GrantSubject& subject,
                                                      ApprovalClass class_,
                                                      const std::optional<std::string>& scope,
                                                      std::string_view granted_by) {
  // Refused before a lock is taken or a file touched: only approvals of a new app or a new tool
  // server are kept.
  if (class_ != ApprovalClass::NewApp && class_ != ApprovalClass::NewToolServer) {
    return std::unexpected(
        fmt::format("{} is never stored as an approval", agent_core::policy::json_name(class_)));
  }
  // grant and update both take the mutex before the lock file, so two threads cannot each hold one
  // and wait for the other. The list is read only after both are held; read earlier, it could miss
  // another process's change, which the write below would then undo.
  const std::lock_guard guard(writers());
  const fs::path path = path_of(kApprovalsFile);
  const auto file_lock = lock_file_of(path);
  if (!file_lock) {
    return std::unexpected(file_lock.error());
  }
  auto approvals = read_approvals();
  if (!approvals) {
    return std::unexpected(std::move(approvals.error()));
  }
  // Read once, so that the clock value and granted_at describe the same moment.
  const auto at = now();
  Hlc hlc = change_clock(*approvals, at);
  // Revoked entries match too: granting a subject again revives its old entry under the same id
  // instead of adding a second one.
  const auto same = std::find_if(approvals->entries.begin(), approvals->entries.end(),
                                 [&](const Approval& entry) { return entry.subject == subject; });
  Approval* entry = nullptr;
  if (same != approvals->entries.end()) {
    entry = &*same;
  } else {
    std::string id = new_id();
    if (id.empty()) {
      return std::unexpected(fmt::format("{}: no random id for the grant", display(path)));
    }
    // The id is made before the entry is added, so no entry without an id can arise. The pointer
    // stays valid because the list does not grow again before it is written.
    entry = &approvals->entries.emplace_back();
    entry->id = std::move(id);
    entry->subject = subject;
  }
  entry->tombstone = false;
  entry->class_ = std::string(agent_core::policy::json_name(class_));
  entry->scope = scope;
  entry->granted_by = std::string(granted_by);
  // In seconds, whereas the clock value of the same entry counts milliseconds.
  entry->granted_at = seconds_since_epoch(at);
  entry->hlc = std::move(hlc);
  return write_approvals(*approvals);
}

std::expected<void, UpdateError> FsPolicyStore::update(const Update& update) {
  // Tells faults of the files and locks apart from faults of the request itself, so that the
  // caller can answer them differently.
  const auto store_error = [](std::string text) {
    return std::unexpected(UpdateError{UpdateError::Kind::Store, std::move(text)});
  };
  const auto request_error = [](std::string text) {
    return std::unexpected(UpdateError{UpdateError::Kind::Request, std::move(text)});
  };
  const std::lock_guard guard(writers());

  // Revoking touches only the approvals and their lock file; every other kind of update goes on to
  // the settings below.
  if (const auto* revoke = std::get_if<update::Revoke>(&update.kind)) {
    const auto file_lock = lock_file_of(path_of(kApprovalsFile));
    if (!file_lock) {
      return store_error(file_lock.error());
    }
    auto approvals = read_approvals();
    if (!approvals) {
      return store_error(std::move(approvals.error()));
    }
    Hlc hlc = change_clock(*approvals, now());
    const auto entry = std::find_if(approvals->entries.begin(), approvals->entries.end(),
                                    [&](const Approval& e) { return e.id == revoke->id; });
    if (entry == approvals->entries.end()) {
      // Nothing has been written yet, so an unknown id leaves the file untouched. An entry that is
      // already revoked is found, however, and simply gets a newer clock value.
      return request_error(fmt::format("revoke: no approval with id '{}'", revoke->id));
    }
    // The entry stays in the list: is_granted skips it, and its clock value still counts when
    // change_clock looks for the greatest one.
    entry->tombstone = true;
    entry->hlc = std::move(hlc);
    if (auto written = write_approvals(*approvals); !written) {
      return store_error(std::move(written.error()));
    }
    return {};
  }

  const auto file_lock = lock_file_of(path_of(kSettingsFile));
  if (!file_lock) {
    return store_error(file_lock.error());
  }
  Settings settings;
  if (const auto* set = std::get_if<update::Set>(&update.kind)) {
    // A "set" builds on the current values, so it fails on a file that cannot be parsed and leaves
    // any repair to pause and resume.
    auto current = read_settings();
    if (!current) {
      return store_error(std::move(current.error()));
    }
    settings = std::move(*current);
    // nlohmann::json keeps members sorted by key bytes: the entries apply in that order.
    for (const auto& [key, value] : set->entries.items()) {
      // All or nothing: the entries change a local copy, and the first bad one returns before the
      // write. With {"ask_before_new_apps":true,"paused":"x"} the first entry is applied to the
      // copy, the second fails, and the file stays as it was.
      if (auto applied = apply_setting(settings, key, value); !applied) {
        return request_error(std::move(applied.error()));
      }
    }
  } else {
    // A pause or resume also repairs a settings file that cannot be parsed, but never replaces
    // one it could not read: that may be a passing fault, and the file the owner's.
    const fs::path path = path_of(kSettingsFile);
    // Read once as raw bytes, so that what fails to parse is exactly what gets copied aside.
    const auto bytes = support::read_file(path);
    if (bytes) {
      if (auto current = settings_in(*bytes)) {
        settings = std::move(*current);
      } else {
        // `settings` still holds the defaults here, so apart from the pause state the repaired
        // file starts from them; nothing is salvaged from the damaged one.
        settings.paused = std::holds_alternative<update::Pause>(update.kind);
        if (auto repaired = repair_settings(*bytes, current.error(), settings); !repaired) {
          return store_error(std::move(repaired.error()));
        }
        return {};
      }
    } else if (bytes.error().kind != support::FileError::Kind::NotFound) {
      return store_error(fmt::format("{}: {}", display(path), bytes.error().text));
    }
    settings.paused = std::holds_alternative<update::Pause>(update.kind);
  }
  if (auto written = write_settings(settings); !written) {
    return store_error(std::move(written.error()));
  }
  return {};
}

// The damaged file stays where it is until the new one replaces it in one rename: a run that
// checks the settings meanwhile sees the damaged file and is refused, never a missing file and
// with it the defaults (not paused, no ceiling). Should the new file not be written, the damaged
// one keeps every run refused, as it did before the repair was tried.
std::expected<void, std::string> FsPolicyStore::repair_settings(support::ByteView damaged,
                                                                std::string_view problem,
                                                                const Settings& settings) const {
  const fs::path path = path_of(kSettingsFile);
  // The copy must exist before the original is replaced. If it cannot be made, the repair stops
  // here and the damaged file is not touched.
  const auto aside = copy_aside(path, damaged, seconds_since_epoch(now()));
  if (!aside) {
    return std::unexpected(fmt::format("{}: {}; it could not be kept aside: {}", display(path),
                                       problem, aside.error()));
  }
  if (auto written = write_settings(settings); !written) {
    std::error_code ignored;
    // The original is still in place, so the copy would only be a duplicate, and one more would
    // pile up with each failed try. A failure to remove it is ignored, because the write error is
    // the one to report.
    fs::remove(*aside, ignored);
    // The problem text can contain words taken from the damaged file, so it goes through
    // quote_for_log before it is printed.
    const std::string line = fmt::format(
        "sarvinmac: {} is unreadable ({}) and could not be replaced ({}); it is left as it was\n",
        display(path), support::quote_for_log(problem), written.error());
    std::fputs(line.c_str(), stderr);
    return std::unexpected(std::move(written.error()));
  }
  const std::string line =
      fmt::format("sarvinmac: {} is unreadable ({}); kept a copy as {} and started afresh\n",
                  display(path), support::quote_for_log(problem), display(aside->filename()));
  // The caller only sees success, so this line is the one notice that the old settings were set
  // aside and where the copy is.
  std::fputs(line.c_str(), stderr);
  return {};
}

std::expected<nlohmann::json, std::string> FsPolicyStore::snapshot_json(
    double spent_today_usd) const {
  // A failure of either file fails the whole snapshot; no half-filled one is returned.
  const auto settings = read_settings();
  if (!settings) {
    return std::unexpected(settings.error());
  }
  const auto approvals = read_approvals();
  if (!approvals) {
    return std::unexpected(approvals.error());
  }
  // nlohmann::json sorts the members of every object by key bytes.
  json entries = json::array();
  // Revoked approvals are included, and their "tombstone" member tells them apart.
  for (const Approval& entry : approvals->entries) {
    entries.push_back(approval_json<json>(entry));
  }
  // Rounds to four decimals: 1.23456 becomes 12345.6, then 12346, then 1.2346.
  const double rounded = std::round(spent_today_usd * 1e4) / 1e4;
  json snapshot = json::object();
  snapshot["approvals"] = std::move(entries);
  snapshot["hostId"] = approvals->host_id;
  snapshot["settings"] = settings_json<json>(*settings);
  // JSON has no form for infinity or NaN, so they become null. Testing the rounded value also
  // catches an amount so large that the multiplication overflowed.
  snapshot["spentTodayUsd"] = std::isfinite(rounded) ? json(rounded) : json(nullptr);
  return snapshot;
}

}  // namespace agent_policy::store
