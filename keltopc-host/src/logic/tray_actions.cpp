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

}  // namespace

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

}  // namespace keltopc_host::logic::tray_actions
