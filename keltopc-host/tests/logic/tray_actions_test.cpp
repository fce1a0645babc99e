#include "keltopc_host/logic/tray_actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace la = keltopc_host::logic::tray_actions;
using la::Command;
using la::Revoke;

TEST(TrayActionsTest, MenuIdsNameTheirCommandsExactly) {
  const std::vector<std::pair<std::string, std::optional<std::variant<Command, Revoke>>>> cases = {
      {"status", Command::Status},
      {"pair-new", Command::PairNew},
      {"copy-link", Command::CopyLink},
      {"pause-agent", Command::PauseAgent},
      {"settings", Command::Settings},
      {"launch-login", Command::LaunchLogin},
      {"quit", Command::Quit},
      {"revoke:ab", Revoke{"ab"}},
      {"revoke:", Revoke{""}},
      {"revoke: ab ", Revoke{" ab "}},
      {"paired-devices", std::nullopt},
      {"Quit", std::nullopt},
      {"quit ", std::nullopt},
      {"Revoke:ab", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(la::command_of(id), expected) << id;
  }
}

TEST(TrayActionsTest, RevokeIdsMustSpellThirtyTwoBytesInHex) {
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  auto id = la::revoke_target(upper);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_hex(), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_EQ(la::revoke_target(" \t" + upper + "\n"), id);

  const std::vector<std::string> invalid = {
      "",
      upper.substr(1),                  // odd number of digits
      upper.substr(2),                  // 31 bytes
      upper + "00",                     // 33 bytes
      "g" + upper.substr(1),            // not hexadecimal
      upper.substr(0, 32) + " " + upper.substr(33),
      "0x" + upper.substr(2),
  };
  for (const auto& text : invalid) {
    EXPECT_FALSE(la::revoke_target(text).has_value()) << text;
  }
}

TEST(TrayActionsTest, UtcOffsetFollowsTheTimeZoneReading) {
  struct Case {
    la::TimeZoneReading reading;
    std::int64_t expected;
  };
  const Case cases[] = {
      {{0, -60, 0, 0}, 3600},          // unknown: one hour east, no daylight saving time
      {{1, -60, 0, -60}, 3600},        // standard time
      {{2, 300, 0, -60}, -14400},      // daylight saving time five hours west
      {{1, 300, 0, -60}, -18000},
      {{1, -330, 0, 0}, 19800},        // half-hour zones
      {{2, -570, 0, -30}, 36000},
      {{0xFFFFFFFF, -60, 0, 0}, 0},    // TIME_ZONE_ID_INVALID
      {{3, -60, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(la::utc_offset(c.reading), c.expected)
        << c.reading.result << " " << c.reading.bias << " " << c.reading.daylight_bias;
  }
}

}  // namespace
