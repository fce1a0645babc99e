// Briefing files: the morning and evening reports filed as Markdown in the notes vault's
// "briefings" folder, one file per local date and slot, and the newest of them as JSON for the
// phone. The vault is the one of the host's task folder; without one nothing is written and
// nothing listed. Every function does blocking file work, keeps no state and is safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace keltopc_host_core::agent::briefing {

// Largest body the phone gets of one briefing, in bytes, before the trimming note.
inline constexpr std::size_t kBodyLimit = 12000;
inline constexpr std::string_view kTrimmedNote =
    "\n\n\u2026 (trimmed for the phone; the full report is in your notes)";

// A moment and the time zone it is read in.
struct ZonedTime {
  std::int64_t unix_seconds = 0;
  std::int64_t utc_offset = 0;  // seconds east of UTC
};

// Whether the task folder `home` has a notes vault.
[[nodiscard]] bool is_configured(const std::filesystem::path& home);

// The briefing prompt over the vault for the date ("2026-01-05") and month ("2026-01"), or why
// there is none.
[[nodiscard]] std::expected<std::string, std::string> prompt(const std::filesystem::path& home,
                                                             bool evening, std::string_view date,
                                                             std::string_view month);

// The local date ("2026-01-05") and month ("2026-01") of `time`; both empty for a year outside
// 0000-9999.
[[nodiscard]] std::pair<std::string, std::string> date_strings(ZonedTime time);

// The local time with its offset, as in "2026-01-05 07:00 +08:00"; empty for a year outside
// 0000-9999.
[[nodiscard]] std::string time_text(ZonedTime time);

// Files the report, trimmed, as "briefings/<date>-<slot>.md" in the vault, replacing a file of
// the same date and slot. The file's path, or none when there is no vault or the write failed.
[[nodiscard]] std::optional<std::filesystem::path> write_body(const std::filesystem::path& home,
                                                              std::string_view report, bool evening,
                                                              ZonedTime time);

// Up to `limit` Markdown files of the briefings folder, by name from the last, as a compact
// array of {"body","date","slot"}; bodies above kBodyLimit bytes are cut and noted. "[]" when
// there is no vault or no folder.
[[nodiscard]] std::string recent_json(const std::filesystem::path& home, std::size_t limit);

}  // namespace keltopc_host_core::agent::briefing
