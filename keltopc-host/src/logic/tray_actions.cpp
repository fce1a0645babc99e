/*
 * Translates tray menu item ids into commands, and works out how far local time is from UTC, in
 * seconds east.
 */
#include "keltopc_host/logic/tray_actions.hpp"

#include <array>
#include <utility>

namespace keltopc_host::logic::tray_actions {

namespace {

constexpr std::array<std::pair<std::string_view, Command>, 7> kCommands = {{
    {kStatusId, Command::Status},
    {kPairNewId, Command::PairNew},
    {kCopyLinkId, Command::CopyLink},
    {kPauseAgentId, Command::PauseAgent},
    {kSettingsId, Command::Settings},
    {kLaunchLoginId, Command::LaunchLogin},
    {kQuitId, Command::Quit},
}};

constexpr std::int64_t kSecondsPerMinute = 60;
// File times count 100 ns ticks from 1601-01-01; 1970-01-01 is this many ticks later.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

}  // namespace

// Fixed ids are tried first, then the revoke prefix; anything else gives no command. The text
// after the prefix is passed on unchecked, and revoke_target() parses it later.
std::optional<std::variant<Command, Revoke>> command_of(std::string_view item_id) {
  for (const auto& [id, command] : kCommands) {
    if (id == item_id) {
      return command;
    }
  }
  if (item_id.starts_with(kRevokePrefix)) {
    return Revoke{std::string(item_id.substr(kRevokePrefix.size()))};
  }
  return std::nullopt;
}

std::optional<sarvin_wire::identity::PeerId> revoke_target(std::string_view id_text) {
  return sarvin_wire::identity::PeerId::from_hex(id_text);
}

// The biases are minutes west of UTC, hence the sign change at the end. With a bias of -60, a
// daylight bias of -60 and result 2, the sum is -120 and the offset 7200. An unknown result counts
// as UTC.
std::int64_t utc_offset(const TimeZoneReading& reading) {
  std::int64_t minutes_west = 0;
  switch (reading.result) {
    case 0:
      minutes_west = reading.bias;
      break;
    case 1:
      minutes_west = static_cast<std::int64_t>(reading.bias) + reading.standard_bias;
      break;
    case 2:
      minutes_west = static_cast<std::int64_t>(reading.bias) + reading.daylight_bias;
      break;
    default:
      return 0;
  }
  return -minutes_west * kSecondsPerMinute;
}

std::int64_t utc_offset_at(std::int64_t unix_seconds, TimeZonePort& port) {
  std::int64_t ticks = 0;
  // A time that overflows, or lies before 1601, has no file time and falls through to the current
  // offset, as does a failed conversion. One hour ahead is 36,000,000,000 ticks, which gives 3600.
  if (!__builtin_mul_overflow(unix_seconds, kTicksPerSecond, &ticks) &&
      !__builtin_add_overflow(ticks, kUnixEpochTicks, &ticks) && ticks >= 0) {
    const auto utc = static_cast<std::uint64_t>(ticks);
    if (const auto local = port.local_time_of(utc)) {
      // Two's complement: the difference of two file times is their signed distance.
      return static_cast<std::int64_t>(*local - utc) / kTicksPerSecond;
    }
  }
  return utc_offset(port.current());
}

}  // namespace keltopc_host::logic::tray_actions
