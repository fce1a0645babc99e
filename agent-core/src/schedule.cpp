#include "agent_core/schedule.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>

#include "agent_core/json_read.hpp"
#include "support/fatal.hpp"

namespace agent_core::schedule {
namespace {

using Wide = __int128;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHour = 3600;
// Today and the next fourteen days: every cadence finds its next run among them.
constexpr int kCandidateDays = 15;

std::int64_t saturate(Wide value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  return value > kMax ? kMax : value < kMin ? kMin : static_cast<std::int64_t>(value);
}

Wide floor_div(Wide value, Wide divisor) {
  const Wide quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// 0 Sunday .. 6 Saturday; day 0 (1970-01-01) was a Thursday.
int day_of_week(Wide day) {
  const Wide remainder = (day + 4) % 7;
  return static_cast<int>(remainder < 0 ? remainder + 7 : remainder);
}

std::int64_t next_at_time_of_day(std::uint8_t hour, std::uint8_t minute, bool weekdays_only,
                                 std::int64_t now, std::int64_t utc_offset) {
  const Wide local = Wide(now) + utc_offset;
  const Wide day = floor_div(local, kDay);
  const Wide time_of_day =
      Wide(std::min<int>(hour, 23)) * kHour + Wide(std::min<int>(minute, 59)) * 60;
  for (int k = 0; k < kCandidateDays; ++k) {
    const Wide candidate = (day + k) * kDay + time_of_day;
    if (candidate <= local) {
      continue;
    }
    if (weekdays_only) {
      const int weekday = day_of_week(day + k);
      if (weekday < 1 || weekday > 5) {
        continue;
      }
    }
    const Wide result = candidate - utc_offset;
    return result <= 0 ? 0 : saturate(result);
  }
  support::fatal("no run time among fifteen candidate days");
}

std::expected<std::uint64_t, std::string> u64_field(const nlohmann::json& object,
                                                    std::string_view name) {
  const nlohmann::json* value = json_read::member(object, name);
  if (value == nullptr) {
    return std::unexpected(json_read::missing_field(name));
  }
  return json_read::u64_value(*value);
}

std::expected<std::uint8_t, std::string> u8_field(const nlohmann::json& object,
                                                  std::string_view name) {
  const auto value = u64_field(object, name);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (*value > std::numeric_limits<std::uint8_t>::max()) {
    return std::unexpected(json_read::invalid_integer(*value, "u8"));
  }
  return static_cast<std::uint8_t>(*value);
}

}  // namespace

nlohmann::ordered_json Cadence::to_json() const {
  return std::visit(
      [](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        if constexpr (std::is_same_v<T, Once>) {
          out["kind"] = "once";
          out["at_unix"] = variant.at_unix;
        } else if constexpr (std::is_same_v<T, Daily> || std::is_same_v<T, Weekdays>) {
          out["kind"] = std::is_same_v<T, Daily> ? "daily" : "weekdays";
          out["hour"] = variant.hour;
          out["minute"] = variant.minute;
        } else {
          out["kind"] = "every_hours";
          out["hours"] = variant.hours;
        }
        return out;
      },
      kind);
}

std::string Cadence::to_json_text() const { return support::to_compact(to_json()); }

std::expected<Cadence, std::string> Cadence::from_json(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::unexpected(json_read::invalid_type(value, "a cadence object"));
  }
  const auto kind = json_read::string_field(value, "kind");
  if (!kind) {
    return std::unexpected(kind.error());
  }
  if (*kind == "once") {
    const auto at = u64_field(value, "at_unix");
    if (!at) {
      return std::unexpected(at.error());
    }
    return Cadence{Once{*at}};
  }
  if (*kind == "daily" || *kind == "weekdays") {
    const auto hour = u8_field(value, "hour");
    if (!hour) {
      return std::unexpected(hour.error());
    }
    const auto minute = u8_field(value, "minute");
    if (!minute) {
      return std::unexpected(minute.error());
    }
    if (*kind == "daily") {
      return Cadence{Daily{*hour, *minute}};
    }
    return Cadence{Weekdays{*hour, *minute}};
  }
  if (*kind == "every_hours") {
    const auto hours = u8_field(value, "hours");
    if (!hours) {
      return std::unexpected(hours.error());
    }
    return Cadence{EveryHours{*hours}};
  }
  return std::unexpected(
      json_read::unknown_variant(*kind, {"once", "daily", "weekdays", "every_hours"}));
}

std::expected<Cadence, std::string> Cadence::parse(std::string_view text) {
  const auto value = json_read::parse(text);
  if (!value) {
    return std::unexpected(value.error());
  }
  return from_json(*value);
}

std::int64_t next_run(const Cadence& cadence, std::int64_t now, std::int64_t utc_offset) {
  return std::visit(
      [&](const auto& variant) -> std::int64_t {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, Cadence::Once>) {
          return saturate(Wide(variant.at_unix));
        } else if constexpr (std::is_same_v<T, Cadence::EveryHours>) {
          return saturate(Wide(now) + Wide(std::max<int>(variant.hours, 1)) * kHour);
        } else {
          return next_at_time_of_day(variant.hour, variant.minute,
                                     std::is_same_v<T, Cadence::Weekdays>, now, utc_offset);
        }
      },
      cadence.kind);
}

}  // namespace agent_core::schedule
