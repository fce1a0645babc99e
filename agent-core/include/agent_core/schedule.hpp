// When a scheduled task runs: once, every day or every working day at a local time of day, or
// every N hours; the JSON form kept in schedule.json, and the next-run rule. Pure functions
// and plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.hpp"

namespace agent_core::schedule {

struct Cadence {
  // A single run at `at_unix` (UTC).
  struct Once {
    std::uint64_t at_unix = 0;
    bool operator==(const Once&) const = default;
  };
  // Every day at hour:minute local time.
  struct Daily {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    bool operator==(const Daily&) const = default;
  };
  // Monday to Friday at hour:minute local time.
  struct Weekdays {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    bool operator==(const Weekdays&) const = default;
  };
  // Every `hours` hours from the moment the next run is computed.
  struct EveryHours {
    std::uint8_t hours = 0;
    bool operator==(const EveryHours&) const = default;
  };

  std::variant<Once, Daily, Weekdays, EveryHours> kind;

  bool operator==(const Cadence&) const = default;

  // {"kind":"daily","hour":7,"minute":0}: "kind" first, then the variant's fields.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // The compact text of to_json.
  [[nodiscard]] std::string to_json_text() const;

  // Reads an object whose "kind" is "once", "daily", "weekdays" or "every_hours" (exactly) and
  // that holds every field of that kind as a JSON integer within the field's type. Other
  // members are ignored. Errors are worded as every agent reader words them.
  [[nodiscard]] static std::expected<Cadence, std::string> from_json(
      const nlohmann::json& value);
  // The same from a JSON text, read strictly (a member given twice is an error).
  [[nodiscard]] static std::expected<Cadence, std::string> parse(std::string_view text);
};

// The Unix time of the next run after `now` for a zone `utc_offset` seconds east of UTC.
// Daily and working-day runs fall strictly after `now` (clamped at 0 before 1970); a single
// run is its own time, whether past or not; hour, minute and hours are taken as at most 23, at
// most 59 and at least 1. Results that do not fit saturate: any arguments are safe.
[[nodiscard]] std::int64_t next_run(const Cadence& cadence, std::int64_t now,
                                    std::int64_t utc_offset);

}  // namespace agent_core::schedule
