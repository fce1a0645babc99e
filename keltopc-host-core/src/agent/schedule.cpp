#include "keltopc_host_core/agent/schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <set>
#include <utility>
#include <variant>

#include "agent_core/files.hpp"
#include "agent_core/json_read.hpp"
#include "keltopc_host_core/agent/briefing.hpp"
#include "support/blocking.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/named_lock.hpp"
#include "support/oneshot.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::agent::schedule {
namespace {

namespace fs = std::filesystem;
namespace json_read = agent_core::json_read;
using nlohmann::json;

constexpr std::string_view kFileName = "schedule.json";
constexpr std::string_view kTempName = "schedule.tmp";
constexpr std::string_view kFiledFormat = "Filed {}.\n\n{}";
constexpr std::string_view kPromptFormat = "Daily {} report";
// Reach byte of scheduled runs: unattended, without the screen.
constexpr std::uint8_t kScheduleReach = 1;
constexpr std::uint8_t kScheduleOrigin = 1;
// A briefing's run: its vault tools hide the workspaces excluded from automation.
constexpr std::uint8_t kBriefingOrigin = 2;

constexpr std::array<std::string_view, 9> kFields = {
    "id",           "prompt", "cadence", "enabled", "next_run_unix", "last_run_unix",
    "last_outcome", "scope",  "briefing"};
constexpr std::size_t kRequiredFields = 5;

// Every read-modify-write of schedule.json in this process holds this lock.
support::NamedMutex<std::monostate>& file_lock() {
  static support::NamedMutex<std::monostate> lock{"schedule file"};
  return lock;
}

std::uint64_t now_seconds(const agent_store_fs::Clock& clock) {
  return agent_store_fs::unix_seconds(clock());
}

std::int64_t signed_seconds(std::uint64_t seconds) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(seconds, std::numeric_limits<std::int64_t>::max()));
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string cut(std::string_view text, std::size_t limit) {
  if (support::utf8::is_valid(text)) {
    return std::string(support::utf8::cut(text, limit));
  }
  const std::string valid = support::utf8::replace_invalid(text);
  return std::string(support::utf8::cut(valid, limit));
}

bool is_briefing_slot(const std::optional<std::string>& slot) {
  return slot == "morning" || slot == "evening";
}

// A field of an entry, by name in an object or by place in an array; null when absent.
const json* field(const json& value, std::size_t index) {
  if (value.is_array()) {
    return index < value.size() ? &value[index] : nullptr;
  }
  return json_read::member(value, kFields[index]);
}

std::expected<std::string, std::string> read_string(const json* value, std::size_t index) {
  if (value == nullptr) {
    return std::unexpected(json_read::missing_field(kFields[index]));
  }
  if (!value->is_string()) {
    return std::unexpected(json_read::invalid_type(*value, "a string"));
  }
  return value->get_ref<const std::string&>();
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const json* value) {
  if (value == nullptr || value->is_null()) {
    return std::optional<std::string>();
  }
  if (!value->is_string()) {
    return std::unexpected(json_read::invalid_type(*value, "a string"));
  }
  return std::optional(value->get_ref<const std::string&>());
}

std::expected<std::uint64_t, std::string> read_u64(const json* value, std::size_t index) {
  if (value == nullptr) {
    return std::unexpected(json_read::missing_field(kFields[index]));
  }
  return json_read::u64_value(*value);
}

std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64(const json* value) {
  if (value == nullptr || value->is_null()) {
    return std::optional<std::uint64_t>();
  }
  auto number = json_read::u64_value(*value);
  if (!number) {
    return std::unexpected(std::move(number.error()));
  }
  return std::optional(*number);
}

// schedule.json for a write: its entries, empty when it is missing; a file that cannot be read
// or parsed is kept aside first, and none comes back when that fails.
std::optional<std::vector<ScheduleEntry>> load_for_write(const fs::path& path, std::uint64_t now) {
  const auto bytes = support::read_file(path);
  std::string problem;
  if (!bytes) {
    if (bytes.error().kind == support::FileError::Kind::NotFound) {
      return std::vector<ScheduleEntry>();
    }
    problem = bytes.error().text;
  } else if (auto entries = parse_entries(support::as_text(*bytes))) {
    return std::move(*entries);
  } else {
    problem = std::move(entries.error());
  }
  if (!agent_core::files::keep_aside(path, problem, now)) {
    return std::nullopt;
  }
  return std::vector<ScheduleEntry>();
}

// Loads for a write, lets `change` edit the list and saves it, all under the file's lock.
template <typename Change>
void edit(const fs::path& path, std::uint64_t now, Change change) {
  auto guard = file_lock().lock();
  auto entries = load_for_write(path, now);
  if (!entries) {
    return;
  }
  change(*entries);
  ScheduleRunner::save_static(path, *entries);
}

void seed_briefings(const fs::path& path, const fs::path& home, const agent_store_fs::Clock& clock,
                    const UtcOffset& utc_offset) {
  if (!briefing::is_configured(home)) {
    return;
  }
  auto guard = file_lock().lock();
  const std::uint64_t now = now_seconds(clock);
  auto entries = load_for_write(path, now);
  if (!entries) {
    return;
  }
  std::set<std::string, std::less<>> ids;
  for (const auto& entry : *entries) {
    ids.insert(entry.id);
  }
  for (const bool evening : {false, true}) {
    if (ids.contains(evening ? kEveningId : kMorningId)) {
      continue;
    }
    const Cadence daily{evening ? Cadence::Daily{18, 30} : Cadence::Daily{7, 0}};
    const std::int64_t next = next_local_run(daily, signed_seconds(now), utc_offset);
    if (next > signed_seconds(now)) {
      entries->push_back(briefing_entry(evening, static_cast<std::uint64_t>(next)));
    }
  }
  ScheduleRunner::save_static(path, *entries);
}

void upsert_file(const fs::path& path, std::string_view text, const agent_store_fs::Clock& clock,
                 const UtcOffset& utc_offset) {
  auto guard = file_lock().lock();
  const std::uint64_t now = now_seconds(clock);
  // The request is checked against the file as it is; the file is kept aside only for a write.
  json stored = json::array();
  if (const auto bytes = support::read_file(path)) {
    if (auto parsed = support::parse_strict(support::as_text(*bytes))) {
      stored = std::move(*parsed);
    }
  }
  auto entry = upsert_entry(text, stored, now, utc_offset);
  if (!entry) {
    return;
  }
  auto entries = load_for_write(path, now);
  if (!entries) {
    return;
  }
  const auto same = std::find_if(entries->begin(), entries->end(),
                                 [&](const ScheduleEntry& old) { return old.id == entry->id; });
  if (same != entries->end()) {
    *same = std::move(*entry);
  } else {
    entries->push_back(std::move(*entry));
  }
  ScheduleRunner::save_static(path, *entries);
}

std::string list_file(const fs::path& path) {
  const auto bytes = support::read_file(path);
  if (!bytes) {
    return "[]";
  }
  const std::string_view text = support::as_text(*bytes);
  if (!support::utf8::is_valid(text)) {
    return "[]";
  }
  return std::string(text);
}

// Puts a ran entry's record into the file: a recurring entry is replaced by `ran`, a one-time
// entry leaves the list; an entry removed meanwhile stays removed. False when the runner was
// stopped, in which case nothing is written.
bool record(const fs::path& path, const ScheduleEntry& ran, const std::atomic<bool>& stopped,
            std::uint64_t now) {
  auto guard = file_lock().lock();
  if (stopped.load()) {
    return false;
  }
  auto entries = load_for_write(path, now);
  if (!entries) {
    return true;
  }
  const auto same = std::find_if(entries->begin(), entries->end(),
                                 [&](const ScheduleEntry& old) { return old.id == ran.id; });
  if (same != entries->end()) {
    if (std::holds_alternative<Cadence::Once>(ran.cadence.kind)) {
      entries->erase(same);
    } else {
      *same = ran;
    }
  }
  ScheduleRunner::save_static(path, *entries);
  return true;
}

boost::asio::awaitable<void> tick_loop(ScheduleRunnerHandle handle) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await handle.tick_once();
    // A tick that took longer than the period is followed at once by the ones that fell due.
    next += kTickPeriod;
  }
}

}  // namespace

nlohmann::ordered_json ScheduleEntry::to_json() const {
  using ordered = nlohmann::ordered_json;
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? ordered(*text) : ordered(nullptr);
  };
  ordered out = ordered::object();
  out["id"] = id;
  out["prompt"] = prompt;
  out["cadence"] = cadence.to_json();
  out["enabled"] = enabled;
  out["next_run_unix"] = next_run_unix;
  out["last_run_unix"] = last_run_unix ? ordered(*last_run_unix) : ordered(nullptr);
  out["last_outcome"] = optional_text(last_outcome);
  out["scope"] = optional_text(scope);
  out["briefing"] = optional_text(briefing);
  return out;
}

std::expected<ScheduleEntry, std::string> ScheduleEntry::from_json(const json& value) {
  if (value.is_array()) {
    if (value.size() < kRequiredFields || value.size() > kFields.size()) {
      return std::unexpected(
          json_read::invalid_length(value.size(), "struct ScheduleEntry with 9 elements"));
    }
  } else if (!value.is_object()) {
    return std::unexpected(json_read::invalid_type(value, "struct ScheduleEntry"));
  }
  ScheduleEntry entry;
  auto id = read_string(field(value, 0), 0);
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  entry.id = std::move(*id);
  auto prompt = read_string(field(value, 1), 1);
  if (!prompt) {
    return std::unexpected(std::move(prompt.error()));
  }
  entry.prompt = std::move(*prompt);
  const json* cadence_value = field(value, 2);
  if (cadence_value == nullptr) {
    return std::unexpected(json_read::missing_field(kFields[2]));
  }
  auto cadence = Cadence::from_json(*cadence_value);
  if (!cadence) {
    return std::unexpected(std::move(cadence.error()));
  }
  entry.cadence = *cadence;
  const json* enabled = field(value, 3);
  if (enabled == nullptr) {
    return std::unexpected(json_read::missing_field(kFields[3]));
  }
  if (!enabled->is_boolean()) {
    return std::unexpected(json_read::invalid_type(*enabled, "a boolean"));
  }
  entry.enabled = enabled->get<bool>();
  auto next = read_u64(field(value, 4), 4);
  if (!next) {
    return std::unexpected(std::move(next.error()));
  }
  entry.next_run_unix = *next;
  auto last_run = read_optional_u64(field(value, 5));
  if (!last_run) {
    return std::unexpected(std::move(last_run.error()));
  }
  entry.last_run_unix = *last_run;
  std::optional<std::string>* texts[] = {&entry.last_outcome, &entry.scope, &entry.briefing};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = read_optional_string(field(value, 6 + i));
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    *texts[i] = std::move(*text);
  }
  return entry;
}

std::expected<std::vector<ScheduleEntry>, std::string> entries_from_json(const json& value) {
  if (!value.is_array()) {
    return std::unexpected(json_read::invalid_type(value, "a sequence"));
  }
  std::vector<ScheduleEntry> entries;
  entries.reserve(value.size());
  for (const json& item : value) {
    auto entry = ScheduleEntry::from_json(item);
    if (!entry) {
      return std::unexpected(std::move(entry.error()));
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<std::vector<ScheduleEntry>, std::string> parse_entries(std::string_view text) {
  auto value = json_read::parse(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return entries_from_json(*value);
}

std::string render_entries(std::span<const ScheduleEntry> entries) {
  std::string out;
  out.reserve(128);
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const ScheduleEntry& entry : entries) {
    array.push_back(entry.to_json());
  }
  out += support::to_compact(array);
  return out;
}

std::int64_t next_local_run(const Cadence& cadence, std::int64_t now, const UtcOffset& utc_offset) {
  const std::int64_t offset_now = utc_offset(now);
  const std::int64_t next = agent_core::schedule::next_run(cadence, now, offset_now);
  if (!std::holds_alternative<Cadence::Daily>(cadence.kind) &&
      !std::holds_alternative<Cadence::Weekdays>(cadence.kind)) {
    return next;
  }
  const std::int64_t offset_then = utc_offset(next);
  // Not the next run again under the other offset: from a tick just after 07:00 local before
  // clocks go back, that would find 07:00 of the same day once more.
  std::int64_t moved = 0;
  if (offset_then == offset_now || __builtin_add_overflow(next, offset_now, &moved) ||
      __builtin_sub_overflow(moved, offset_then, &moved) || moved <= now ||
      utc_offset(moved) != offset_then) {
    return next;
  }
  return moved;
}

std::optional<ScheduleEntry> upsert_entry(std::string_view text, const json& stored,
                                          std::uint64_t now, const UtcOffset& utc_offset) {
  auto parsed = support::parse_strict(text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  json merged = std::move(*parsed);
  const json* id = json_read::member(merged, "id");
  if (id == nullptr || !id->is_string()) {
    return std::nullopt;
  }
  if (stored.is_array()) {
    const auto same = std::find_if(stored.begin(), stored.end(), [&](const json& old) {
      if (!old.is_object()) {
        return false;
      }
      const json* old_id = json_read::member(old, "id");
      return old_id != nullptr && old_id->is_string() && *old_id == *id;
    });
    if (same != stored.end()) {
      for (const auto& [name, kept] : same->items()) {
        if (!merged.contains(name)) {
          merged[name] = kept;
        }
      }
    }
  }
  auto entry = ScheduleEntry::from_json(merged);
  if (!entry) {
    return std::nullopt;
  }
  // A disabled entry waits for nothing: it may keep a moment that has passed.
  if (entry->next_run_unix <= now && entry->enabled) {
    const std::int64_t next = next_local_run(entry->cadence, signed_seconds(now), utc_offset);
    if (next <= signed_seconds(now)) {
      return std::nullopt;
    }
    entry->next_run_unix = static_cast<std::uint64_t>(next);
  }
  return std::move(*entry);
}

ScheduleEntry recorded_run(ScheduleEntry ran, std::uint64_t now, std::string_view outcome,
                           const UtcOffset& utc_offset) {
  ran.last_run_unix = now;
  ran.last_outcome = cut(outcome, kOutcomeLimit);
  if (!std::holds_alternative<Cadence::Once>(ran.cadence.kind)) {
    const std::int64_t next = next_local_run(ran.cadence, signed_seconds(now), utc_offset);
    if (next > signed_seconds(now)) {
      ran.next_run_unix = static_cast<std::uint64_t>(next);
    } else {
      ran.enabled = false;
      ran.last_outcome = std::string(kUnreadableTimingText);
    }
  }
  return ran;
}

std::optional<std::size_t> due_index(std::span<const ScheduleEntry> entries, std::uint64_t now) {
  std::optional<std::size_t> due;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ScheduleEntry& entry = entries[i];
    if (!entry.enabled || entry.next_run_unix > now) {
      continue;
    }
    if (!due || entry.next_run_unix < entries[*due].next_run_unix) {
      due = i;
    }
  }
  return due;
}

ScheduleEntry briefing_entry(bool evening, std::uint64_t next_run_unix) {
  const std::string slot = evening ? "evening" : "morning";
  ScheduleEntry entry;
  entry.id = evening ? kEveningId : kMorningId;
  entry.prompt = fmt::format(fmt::runtime(kPromptFormat), slot);
  entry.cadence = Cadence{evening ? Cadence::Daily{18, 30} : Cadence::Daily{7, 0}};
  entry.enabled = true;
  entry.next_run_unix = next_run_unix;
  entry.briefing = slot;
  return entry;
}

boost::asio::awaitable<std::string> ScheduleRunnerHandle::run_agent(
    std::string prompt, std::optional<std::string> scope, std::uint8_t origin_kind) {
  auto [sender, receiver] = support::make_oneshot<std::string>();
  coordinator::PendingRun run;
  run.reply.emplace(std::move(sender));
  run.prompt = std::move(prompt);
  run.workspace = scope.value_or("");
  run.origin_kind = origin_kind;
  run.origin_id = kOriginId;
  run.reach = kScheduleReach;
  co_await coordinator_->submit(std::move(run));
  auto reply = co_await receiver.receive();
  if (!reply) {
    co_return std::string(kFinishedText);
  }
  co_return std::move(*reply);
}

boost::asio::awaitable<std::string> ScheduleRunnerHandle::run_briefing(std::string slot) {
  const bool evening = slot == "evening";
  const std::int64_t now = signed_seconds(now_seconds(clock_));
  const briefing::ZonedTime time{now, utc_offset_(now)};
  auto [date, month] = briefing::date_strings(time);
  auto make_prompt = [home = home_, evening, date = std::move(date), month = std::move(month)] {
    return briefing::prompt(home, evening, date, month);
  };
  auto prompt = co_await support::run_blocking(std::move(make_prompt));
  if (!prompt) {
    co_return std::string(kNothingToReportText);
  }
  std::string report = co_await run_agent(std::move(*prompt), std::nullopt, kBriefingOrigin);
  auto file = [home = home_, report, evening, time] {
    return briefing::write_body(home, report, evening, time);
  };
  const auto path = co_await support::run_blocking(std::move(file));
  if (!path) {
    co_return report;
  }
  co_return fmt::format(fmt::runtime(kFiledFormat), support::path_to_utf8(path->filename()),
                        report);
}

boost::asio::awaitable<void> ScheduleRunnerHandle::tick_once() {
  const auto [running, queued] = coordinator_->running_or_queued_sync();
  if (running || queued > 0) {
    co_return;
  }
  auto read = [path = schedule_path_] { return ScheduleRunner::load_static(path); };
  const std::vector<ScheduleEntry> entries = co_await support::run_blocking(std::move(read));
  if (entries.empty()) {
    co_return;
  }
  const std::uint64_t now = now_seconds(clock_);
  const auto due = due_index(entries, now);
  if (!due) {
    co_return;
  }
  const ScheduleEntry& due_entry = entries[*due];
  std::string outcome;
  if (is_briefing_slot(due_entry.briefing)) {
    outcome = co_await run_briefing(*due_entry.briefing);
  } else {
    outcome = co_await run_agent(due_entry.prompt, due_entry.scope, kScheduleOrigin);
  }
  const ScheduleEntry ran = recorded_run(due_entry, now, outcome, utc_offset_);
  auto write = [path = schedule_path_, ran, stopped = stopped_, clock = clock_] {
    return record(path, ran, *stopped, now_seconds(clock));
  };
  const bool recorded = co_await support::run_blocking(std::move(write));
  if (!recorded || stopped_->load()) {
    co_return;
  }
  notifier_(cut(ran.prompt, kTitleLimit), cut(outcome, kOutcomeLimit));
}

ScheduleRunner::ScheduleRunner(const fs::path& data_folder,
                               std::shared_ptr<Coordinator> coordinator, UtcOffset utc_offset,
                               fs::path home, Notifier notifier, agent_store_fs::Clock clock) {
  handle_.schedule_path_ = data_folder / kFileName;
  handle_.coordinator_ = std::move(coordinator);
  handle_.utc_offset_ = std::move(utc_offset);
  handle_.home_ = std::move(home);
  handle_.notifier_ = std::move(notifier);
  handle_.clock_ = std::move(clock);
  handle_.stopped_ = std::make_shared<std::atomic<bool>>(false);
}

ScheduleRunner::~ScheduleRunner() {
  stop();
}

boost::asio::awaitable<void> ScheduleRunner::start() {
  if (task_) {
    co_return;
  }
  // A fresh flag: a tick of an earlier start that is still winding down stays stopped.
  handle_.stopped_ = std::make_shared<std::atomic<bool>>(false);
  auto seed = [path = handle_.schedule_path_, home = handle_.home_, clock = handle_.clock_,
               utc_offset = handle_.utc_offset_] { seed_briefings(path, home, clock, utc_offset); };
  co_await support::run_blocking(std::move(seed));
  task_ = support::spawn(co_await boost::asio::this_coro::executor, "schedule ticks",
                         tick_loop(handle_));
}

void ScheduleRunner::stop() {
  {
    auto guard = file_lock().lock();
    handle_.stopped_->store(true);
  }
  if (task_) {
    task_->abort();
    task_.reset();
  }
}

void ScheduleRunner::upsert_now(std::string_view json) const {
  upsert_file(handle_.schedule_path_, json, handle_.clock_, handle_.utc_offset_);
}

void ScheduleRunner::remove_now(std::string_view id) const {
  edit(handle_.schedule_path_, now_seconds(handle_.clock_),
       [id](std::vector<ScheduleEntry>& entries) {
         std::erase_if(entries, [id](const ScheduleEntry& entry) { return entry.id == id; });
       });
}

std::string ScheduleRunner::list_json_now() const {
  return list_file(handle_.schedule_path_);
}

boost::asio::awaitable<void> ScheduleRunner::upsert(std::string json) {
  auto work = [path = handle_.schedule_path_, clock = handle_.clock_,
               utc_offset = handle_.utc_offset_,
               json = std::move(json)] { upsert_file(path, json, clock, utc_offset); };
  co_await support::run_blocking(std::move(work));
}

boost::asio::awaitable<void> ScheduleRunner::remove(std::string id) {
  auto work = [path = handle_.schedule_path_, clock = handle_.clock_, id = std::move(id)] {
    edit(path, now_seconds(clock), [&id](std::vector<ScheduleEntry>& entries) {
      std::erase_if(entries, [&id](const ScheduleEntry& entry) { return entry.id == id; });
    });
  };
  co_await support::run_blocking(std::move(work));
}

boost::asio::awaitable<std::string> ScheduleRunner::list_json() const {
  auto work = [path = handle_.schedule_path_] { return list_file(path); };
  co_return co_await support::run_blocking(std::move(work));
}

std::vector<ScheduleEntry> ScheduleRunner::load() const {
  return load_static(schedule_path());
}

void ScheduleRunner::save(std::span<const ScheduleEntry> entries) const {
  save_static(schedule_path(), entries);
}

std::vector<ScheduleEntry> ScheduleRunner::load_static(const fs::path& path) {
  const auto bytes = support::read_file(path);
  if (!bytes) {
    return {};
  }
  auto entries = parse_entries(support::as_text(*bytes));
  return entries ? std::move(*entries) : std::vector<ScheduleEntry>();
}

void ScheduleRunner::save_static(const fs::path& path, std::span<const ScheduleEntry> entries) {
  const std::string text = render_entries(entries);
  (void)support::write_atomically(path, support::as_bytes(text), kTempName);
}

}  // namespace keltopc_host_core::agent::schedule
