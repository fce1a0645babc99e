/*
 * Checks how briefings are dated, written into the notes vault and listed back as JSON. The tests
 * that touch files build their own AgentFolder and pass its task folder, from which the briefing
 * code finds the vault set up by configure_vault. That call has to come before a write or a
 * listing can give anything but an empty result. Written reports are compared byte for byte,
 * listings mostly as parsed JSON.
 */
#include "keltopc_host_core/agent/briefing.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent_folder.hpp"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
namespace briefing = keltopc_host_core::agent::briefing;
using nlohmann::json;

// 2026-01-05 07:00 at UTC+8 is 2026-01-04 23:00 UTC.
constexpr briefing::ZonedTime kMorningEast{1767567600, 8 * 3600};
// 2026-01-05 18:30 at UTC-6 is 2026-01-06 00:30 UTC.
constexpr briefing::ZonedTime kEveningWest{1767659400, -6 * 3600};

// The length counts bytes, not characters: 9999 times a two-byte unit gives 19998 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += unit;
  }
  return out;
}

TEST(BriefingFiles, DatesAndTimesAreLocal) {
  struct Case {
    briefing::ZonedTime time;
    const char* date;
    const char* month;
    const char* text;
  };
  // The odd rows guard the arithmetic. An offset of -3:30 takes 23:00 back to 19:30 and must print
  // its minutes; -1 has to round down to the last minute of 1969, not toward zero. 253402300800 is
  // the first second of year 10000, which no longer fits a four-digit year, and INT64_MAX plus an
  // offset would overflow; both give empty strings.
  const Case cases[] = {
      {kMorningEast, "2026-01-05", "2026-01", "2026-01-05 07:00 +08:00"},
      {kEveningWest, "2026-01-05", "2026-01", "2026-01-05 18:30 -06:00"},
      {{1767567600, 0}, "2026-01-04", "2026-01", "2026-01-04 23:00 +00:00"},
      {{1767567600, -(3 * 3600 + 1800)}, "2026-01-04", "2026-01", "2026-01-04 19:30 -03:30"},
      {{-1, 0}, "1969-12-31", "1969-12", "1969-12-31 23:59 +00:00"},
      {{253402300800, 0}, "", "", ""},
      {{INT64_MAX, 3600}, "", "", ""},
  };
  for (const Case& c : cases) {
    const auto [date, month] = briefing::date_strings(c.time);
    EXPECT_EQ(date, c.date) << c.text;
    EXPECT_EQ(month, c.month) << c.text;
    EXPECT_EQ(briefing::time_text(c.time), c.text);
  }
}

// Before the vault is configured, a write returns no path and the listing is an empty array, with
// no error raised. The bool picks the slot: true files under evening, false under morning.
TEST(BriefingFiles, WritingFilesTheTrimmedReportAndReplacesTheSameSlot) {
  AgentFolder folder;
  EXPECT_FALSE(briefing::is_configured(folder.tasks()));
  EXPECT_EQ(briefing::write_body(folder.tasks(), "report", false, kMorningEast), std::nullopt);
  EXPECT_EQ(briefing::recent_json(folder.tasks(), 4), "[]");

  folder.configure_vault();
  EXPECT_TRUE(briefing::is_configured(folder.tasks()));
  EXPECT_EQ(briefing::recent_json(folder.tasks(), 4), "[]");  // no folder yet
  // The name takes the local date: this instant is already 6 January in UTC, yet the file is dated
  // the 5th.
  const fs::path evening = folder.notes() / "briefings" / "2026-01-05-evening.md";
  EXPECT_EQ(briefing::write_body(folder.tasks(), "\n\n  First report.\n\n", true, kEveningWest),
            evening);
  EXPECT_EQ(AgentFolder::read(evening),
            "---\ndate: 2026-01-05\nslot: evening\ngenerated: 2026-01-05 18:30 -06:00\n"
            "source: Sarvin Mac\n---\n\nFirst report.\n\n");
  EXPECT_EQ(briefing::write_body(folder.tasks(), "Second.", true, kEveningWest), evening);
  EXPECT_EQ(AgentFolder::read(evening),
            "---\ndate: 2026-01-05\nslot: evening\ngenerated: 2026-01-05 18:30 -06:00\n"
            "source: Sarvin Mac\n---\n\nSecond.\n\n");
  EXPECT_EQ(briefing::write_body(folder.tasks(), "Morning.", false, kMorningEast),
            folder.notes() / "briefings" / "2026-01-05-morning.md");
  // Three writes leave two files, since the second evening report replaced the first.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.notes() / "briefings")) {
    ++files;
  }
  EXPECT_EQ(files, 2U);
}

// Order is by file name, descending, so "notes.md" comes before the dated names ('n' sorts after
// '2') and morning before evening of the same day. A name without a slot gives its whole stem as
// date and counts as morning. "zz.MD", "zz.txt" and the bare ".md" are skipped; the first two
// would otherwise lead the list.
TEST(BriefingFiles, RecentListsMarkdownFilesByNameFromTheLast) {
  AgentFolder folder;
  folder.configure_vault();
  const fs::path dir = folder.notes() / "briefings";
  for (const char* name : {"2026-01-04-evening.md", "2026-01-05-morning.md",
                           "2026-01-05-evening.md", "notes.md", "zz.MD", ".md", "zz.txt"}) {
    AgentFolder::put(dir / name, std::string("body of ") + name);
  }
  const json expected = json::array({
      {{"body", "body of notes.md"}, {"date", "notes"}, {"slot", "morning"}},
      {{"body", "body of 2026-01-05-morning.md"}, {"date", "2026-01-05"}, {"slot", "morning"}},
      {{"body", "body of 2026-01-05-evening.md"}, {"date", "2026-01-05"}, {"slot", "evening"}},
      {{"body", "body of 2026-01-04-evening.md"}, {"date", "2026-01-04"}, {"slot", "evening"}},
  });
  // Comparing parsed objects ignores member order, so the raw text is checked as well.
  const std::string reply = briefing::recent_json(folder.tasks(), 4);
  EXPECT_EQ(json::parse(reply), expected);
  EXPECT_EQ(reply.substr(0, 9), R"([{"body":)");  // members in the order body, date, slot
  EXPECT_EQ(json::parse(briefing::recent_json(folder.tasks(), 2)).size(), 2U);

  // A file that is not UTF-8 is left out, so fewer come back.
  AgentFolder::put(dir / "zzz.md", "\xff");
  // The limit is applied before the contents are checked: "zzz.md" sorts first and uses up one of
  // the two places, which leaves just "notes".
  EXPECT_EQ(json::parse(briefing::recent_json(folder.tasks(), 2))[0]["date"], "notes");
  EXPECT_EQ(json::parse(briefing::recent_json(folder.tasks(), 2)).size(), 1U);
}

TEST(BriefingFiles, LongBodiesAreCutAtACharacterAndNoted) {
  AgentFolder folder;
  folder.configure_vault();
  const fs::path dir = folder.notes() / "briefings";
  // 1 + 2 * 9999 + 1 bytes: 12000 bytes would split a character.
  const std::string long_body = "x" + repeat("\u00e9", 9999) + "x";
  // Exactly at the limit, so it must come back whole and without the note.
  const std::string exact = repeat("a", 12000);
  AgentFolder::put(dir / "2026-01-05-morning.md", long_body);
  AgentFolder::put(dir / "2026-01-04-morning.md", exact);
  const json reply = json::parse(briefing::recent_json(folder.tasks(), 4));
  ASSERT_EQ(reply.size(), 2U);
  // After the leading "x", 5999 two-byte characters end at byte 11999 and the next would end at
  // 12001, past the limit of 12000. The cut therefore falls at 11999, and the 63 bytes of the note
  // come on top of the limit.
  const std::string cut = reply[0]["body"];
  EXPECT_EQ(cut, "x" + repeat("\u00e9", 5999) +
                     "\n\n\u2026 (trimmed for the phone; the full report is in your notes)");
  EXPECT_EQ(cut.size(), 11999U + 63U);
  EXPECT_EQ(reply[1]["body"], exact);
}

}  // namespace
}  // namespace agent_test
