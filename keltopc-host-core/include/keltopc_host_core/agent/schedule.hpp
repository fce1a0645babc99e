// Scheduled agent tasks: the entries of schedule.json in the agent data folder, the phone's
// edits of them, and a tick task that once a minute starts the one entry that is due through
// the run coordinator, records its outcome and next run, and shows a notification. The morning
// and evening briefings are entries of their own, put in by the runner when a notes vault is
// configured; they run a prompt built from the notes and file the report in the vault.
// Every read-modify-write of schedule.json in the process holds one lock (never across a wait),
// and nothing is recorded once stop() has returned. A file that cannot be read or parsed is kept
// aside before anything replaces it. File work runs on the blocking pool, except in the
// synchronous forms, which are for callers already off the runtime's threads.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/schedule.hpp"
#include "agent_store_fs/clock.hpp"
#include "keltopc_host_core/agent/coordinator.hpp"
#include "support/task.hpp"

namespace keltopc_host_core::agent::schedule {

using agent_core::schedule::Cadence;
using coordinator::Coordinator;

// The local time zone's offset from UTC in seconds, east positive, in force at the given
// moment (Unix seconds); asked at every use, so that a daylight-saving or time-zone change
// shows at once.
using UtcOffset = std::function<std::int64_t(std::int64_t unix_seconds)>;
// Shows a desktop notification with a title and a body.
using Notifier = std::function<void(std::string title, std::string body)>;

inline constexpr std::chrono::seconds kTickPeriod{60};
// Byte limits of a recorded outcome and of a notification's title and body.
inline constexpr std::size_t kOutcomeLimit = 180;
inline constexpr std::size_t kTitleLimit = 60;

inline constexpr std::string_view kMorningId = "briefing-morning";
inline constexpr std::string_view kEveningId = "briefing-evening";
inline constexpr std::string_view kFinishedText = "Finished.";
inline constexpr std::string_view kNothingToReportText =
    "Nothing to report \u2014 no notes were available to summarise.";
inline constexpr std::string_view kUnreadableTimingText =
    "Disabled: this schedule's timing could not be read.";
// The origin id of scheduled runs.
inline constexpr std::string_view kOriginId = "schedule";

// One scheduled task of schedule.json.
struct ScheduleEntry {
  std::string id;      // the first entry with an id is that entry
  std::string prompt;  // the task of a plain run, and the notification's title
  Cadence cadence{Cadence::Once{}};
  bool enabled = false;
  std::uint64_t next_run_unix = 0;  // due at or after this moment
  std::optional<std::uint64_t> last_run_unix;
  std::optional<std::string> last_outcome;  // at most kOutcomeLimit bytes when recorded here
  std::optional<std::string> scope;         // the workspace of a plain run
  std::optional<std::string> briefing;      // "morning" or "evening": a briefing of that slot

  bool operator==(const ScheduleEntry&) const = default;

  // All nine members in field order, null for an absent optional value.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // An object (members in any order, unknown ones ignored, the optional ones absent or null) or
  // an array of the values in field order, of which the first five are required. A member of
  // the wrong type fails (a negative or fractional number, text for a boolean).
  [[nodiscard]] static std::expected<ScheduleEntry, std::string> from_json(
      const nlohmann::json& value);
};

// schedule.json's text as entries; any problem fails the whole list.
[[nodiscard]] std::expected<std::vector<ScheduleEntry>, std::string> parse_entries(
    std::string_view text);
// The same for an already parsed value.
[[nodiscard]] std::expected<std::vector<ScheduleEntry>, std::string> entries_from_json(
    const nlohmann::json& value);
// The compact text of the list.
[[nodiscard]] std::string render_entries(std::span<const ScheduleEntry> entries);

// The next run of `cadence` after `now` in the local time that `utc_offset` gives: computed with
// the offset in force now and, when the offset in force at that result differs (a daylight-
// saving or time-zone change in between), moved to the same local time of day under that
// offset, so that a 07:00 entry stays at 07:00. A local time that the change skips keeps the
// first answer. Cadences without a time of day take no offset.
[[nodiscard]] std::int64_t next_local_run(const Cadence& cadence, std::int64_t now,
                                          const UtcOffset& utc_offset);

// The entry that an upsert text makes, or none when it cannot be used: the text must be an
// object with a string "id"; members it lacks come from the first stored entry with that id in
// `stored` (schedule.json as any JSON value); the merged object must read as an entry. An
// enabled entry whose next run is not after `now` is moved to the cadence's next run, and is
// refused when that is not after `now` either (a one-time entry in the past); a disabled one is
// kept as it is.
[[nodiscard]] std::optional<ScheduleEntry> upsert_entry(std::string_view text,
                                                        const nlohmann::json& stored,
                                                        std::uint64_t now,
                                                        const UtcOffset& utc_offset);

// `ran` as it is recorded after its run in the tick at `now` ended with `outcome`: the time and
// the outcome (cut to kOutcomeLimit bytes) noted, and a recurring entry's next run after `now`;
// one whose next run cannot be placed after `now` is disabled with kUnreadableTimingText.
[[nodiscard]] ScheduleEntry recorded_run(ScheduleEntry ran, std::uint64_t now,
                                         std::string_view outcome, const UtcOffset& utc_offset);

// The entry that runs at `now`: the enabled one due the longest, the first in the list on a tie.
[[nodiscard]] std::optional<std::size_t> due_index(std::span<const ScheduleEntry> entries,
                                                   std::uint64_t now);

// The seeded briefing entry of a slot, due at `next_run_unix`.
[[nodiscard]] ScheduleEntry briefing_entry(bool evening, std::uint64_t next_run_unix);

// What the tick task owns: the runner's file, coordinator, clock, zone, task folder and
// notifier, and the stop flag of the runner's current start.
class ScheduleRunnerHandle {
 public:
  // Runs at most one due entry unless the coordinator is busy, then records it and notifies.
  [[nodiscard]] boost::asio::awaitable<void> tick_once();
  // Submits an unattended run without the screen, from the schedule (origin kind 1) or for a
  // briefing (2), and waits for its final text; a run whose reply never comes reads
  // "Finished.".
  [[nodiscard]] boost::asio::awaitable<std::string> run_agent(std::string prompt,
                                                              std::optional<std::string> scope,
                                                              std::uint8_t origin_kind);
  // Runs the briefing of `slot` ("morning" or "evening") for the local date and files it.
  [[nodiscard]] boost::asio::awaitable<std::string> run_briefing(std::string slot);

 private:
  friend class ScheduleRunner;

  std::filesystem::path schedule_path_;
  std::shared_ptr<Coordinator> coordinator_;
  UtcOffset utc_offset_;
  std::filesystem::path home_;
  Notifier notifier_;
  agent_store_fs::Clock clock_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

class ScheduleRunner {
 public:
  // Touches no file. `home` is the host's task folder; `clock` gives the current time.
  ScheduleRunner(const std::filesystem::path& data_folder, std::shared_ptr<Coordinator> coordinator,
                 UtcOffset utc_offset, std::filesystem::path home, Notifier notifier,
                 agent_store_fs::Clock clock = agent_store_fs::system_clock());
  // Stops the tick task.
  ~ScheduleRunner();
  ScheduleRunner(const ScheduleRunner&) = delete;
  ScheduleRunner& operator=(const ScheduleRunner&) = delete;

  // With a vault, puts the missing briefing entries back (and rewrites the file); then starts
  // the tick task on the caller's executor, whose first tick comes at once. Nothing while a
  // task is held. The caller gives exclusive access.
  [[nodiscard]] boost::asio::awaitable<void> start();
  // Ends the tick task; a run it waits for goes on, but its outcome is not recorded.
  void stop();

  // The phone's edits and the list as stored ("[]" when the file cannot be read as text).
  [[nodiscard]] boost::asio::awaitable<void> upsert(std::string json);
  [[nodiscard]] boost::asio::awaitable<void> remove(std::string id);
  [[nodiscard]] boost::asio::awaitable<std::string> list_json() const;
  void upsert_now(std::string_view json) const;
  void remove_now(std::string_view id) const;
  [[nodiscard]] std::string list_json_now() const;

  // The entries of the file (none when it cannot be read or parsed), and writing them whole.
  [[nodiscard]] std::vector<ScheduleEntry> load() const;
  void save(std::span<const ScheduleEntry> entries) const;
  [[nodiscard]] static std::vector<ScheduleEntry> load_static(const std::filesystem::path& path);
  static void save_static(const std::filesystem::path& path,
                          std::span<const ScheduleEntry> entries);

  // A handle sharing this runner's current stop flag, as the tick task has it.
  [[nodiscard]] ScheduleRunnerHandle handle() const { return handle_; }
  [[nodiscard]] const std::filesystem::path& schedule_path() const {
    return handle_.schedule_path_;
  }

 private:
  ScheduleRunnerHandle handle_;
  std::optional<support::Task<void>> task_;
};

}  // namespace keltopc_host_core::agent::schedule
