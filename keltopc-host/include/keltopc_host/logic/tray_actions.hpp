// Decisions of the tray's menu commands that need no window: which command a menu item's id
// names, the device a "revoke:" id names, and the local offset from UTC from the system's time
// zone reading. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sarvin_wire/identity.hpp"

namespace keltopc_host::logic::tray_actions {

// Item ids of the tray menu.
inline constexpr std::string_view kStatusId = "status";
inline constexpr std::string_view kPairNewId = "pair-new";
inline constexpr std::string_view kCopyLinkId = "copy-link";
inline constexpr std::string_view kPairedDevicesId = "paired-devices";
inline constexpr std::string_view kPauseAgentId = "pause-agent";
inline constexpr std::string_view kSettingsId = "settings";
inline constexpr std::string_view kLaunchLoginId = "launch-login";
inline constexpr std::string_view kQuitId = "quit";
inline constexpr std::string_view kRevokePrefix = "revoke:";

enum class Command : std::uint8_t {
  Status,
  PairNew,
  CopyLink,
  PauseAgent,
  Settings,
  LaunchLogin,
  Quit,
};

// A "revoke:" item: the text after the prefix, untouched, for finding the device's name.
struct Revoke {
  std::string id_text;
  bool operator==(const Revoke&) const = default;
};

// The command of a menu item's id, compared exactly; nothing for any other id.
[[nodiscard]] std::optional<std::variant<Command, Revoke>> command_of(std::string_view item_id);

// The device that a revoke id's text names: white space around it is ignored, and it must be
// an even number of hexadecimal digits decoding to exactly 32 bytes.
[[nodiscard]] std::optional<sarvin_wire::identity::PeerId> revoke_target(std::string_view id_text);

// GetTimeZoneInformation's answer: its result and the three biases, in minutes west of UTC.
struct TimeZoneReading {
  std::uint32_t result = 0;  // TIME_ZONE_ID_UNKNOWN 0, _STANDARD 1, _DAYLIGHT 2, else invalid
  std::int32_t bias = 0;
  std::int32_t standard_bias = 0;
  std::int32_t daylight_bias = 0;
};

// Seconds east of UTC; 0 when the reading failed.
[[nodiscard]] std::int64_t utc_offset(const TimeZoneReading& reading);

// What the system tells about its time zone, for utc_offset_at. Times are file times: 100 ns
// ticks since 1601-01-01.
class TimeZonePort {
 public:
  virtual ~TimeZonePort() = default;
  // The local time of the UTC moment `utc` under the zone's rules for that moment (its year's
  // daylight-saving dates); none when the system cannot convert it.
  [[nodiscard]] virtual std::optional<std::uint64_t> local_time_of(std::uint64_t utc) = 0;
  // GetTimeZoneInformation's reading of the zone as it is now.
  [[nodiscard]] virtual TimeZoneReading current() = 0;
};

// Seconds east of UTC in force at `unix_seconds`: local minus UTC as the system converts that
// moment, or, for a moment it cannot convert (before 1601, past what its times hold), the
// offset in force now.
[[nodiscard]] std::int64_t utc_offset_at(std::int64_t unix_seconds, TimeZonePort& port);

}  // namespace keltopc_host::logic::tray_actions
