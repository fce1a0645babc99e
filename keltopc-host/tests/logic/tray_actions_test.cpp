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

// The offset in force at a given moment, as the system converts it: a daylight-saving change
// between two moments shows in their offsets; a moment the system cannot convert gets the
// offset in force now.
TEST(TrayActionsTest, UtcOffsetAtAMomentFollowsTheSystemsConversion) {
  // 2026-03-29 01:00 UTC, when central Europe moves from +01:00 to +02:00.
  constexpr std::int64_t kSwitch = 1774746000;
  constexpr std::uint64_t kTicks = 10'000'000;
  constexpr std::uint64_t kEpoch = 116'444'736'000'000'000;
  class Europe final : public la::TimeZonePort {
   public:
    std::optional<std::uint64_t> local_time_of(std::uint64_t utc) override {
      asked.push_back(utc);
      if (utc >= kEpoch + 4'000'000'000ULL * kTicks) {
        return std::nullopt;  // beyond what this system converts
      }
      const bool summer = utc >= kEpoch + static_cast<std::uint64_t>(kSwitch) * kTicks;
      return utc + (summer ? 7200 : 3600) * kTicks;
    }
    la::TimeZoneReading current() override { return {2, -60, 0, -60}; }
    std::vector<std::uint64_t> asked;
  };
  struct Case {
    std::int64_t at;
    std::int64_t expected;
  };
  const Case cases[] = {
      {kSwitch - 1, 3600},    // the last second of winter time
      {kSwitch, 7200},        // summer time
      {0, 3600},              // 1970
      {-11644473600, 3600},   // 1601-01-01, the first file time
      {-11644473601, 7200},   // before it: the offset now
      {4'000'000'000, 7200},  // not converted: the offset now
      {INT64_MAX / 2, 7200},  // no file time at all
  };
  for (const auto& c : cases) {
    Europe port;
    EXPECT_EQ(la::utc_offset_at(c.at, port), c.expected) << c.at;
  }
  Europe port;
  (void)la::utc_offset_at(1, port);
  EXPECT_EQ(port.asked, std::vector<std::uint64_t>{kEpoch + kTicks});
}

}  // namespace
