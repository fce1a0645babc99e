/*
 * Stores agent reports as dated Markdown files in the vault's briefings folder and reads recent
 * ones back as JSON. write_body turns a time into a local date and a morning or evening slot, and
 * puts both into the file name and the front matter. recent_json recovers date and slot from the
 * file name alone, so naming and parsing have to change together. Without a vault root, writing
 * yields nothing and reading yields an empty array.
 */
#include "keltopc_host_core/agent/briefing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "sarvinmac_agent/host.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::agent::briefing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolder = "briefings";
constexpr std::string_view kFileFormat = "{}-{}.md";
constexpr std::string_view kContentFormat =
    "---\ndate: {}\nslot: {}\ngenerated: {}\nsource: Sarvin Mac\n---\n\n{}\n\n";
// Has to equal a hyphen plus the evening word of slot_word: recent_json detects the slot with this
// constant but strips a suffix built from slot_word.
constexpr std::string_view kEveningSuffix = "-evening";

// 0000-01-01T00:00:00 and 9999-12-31T23:59:59 in Unix seconds.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;
constexpr std::int64_t kDaySeconds = 86400;

std::string_view slot_word(bool evening) {
  return evening ? "evening" : "morning";
}

struct Civil {
  std::chrono::year_month_day date;
  std::int64_t seconds_of_day = 0;
};

// The local calendar date and time of day of `time`, none outside years 0000-9999.
std::optional<Civil> civil(ZonedTime time) {
  std::int64_t local = 0;
  if (__builtin_add_overflow(time.unix_seconds, time.utc_offset, &local) || local < kFirstSecond ||
      local > kLastSecond) {
    return std::nullopt;
  }
  std::int64_t days = local / kDaySeconds;
  std::int64_t rest = local % kDaySeconds;
  // Division truncates toward zero, so times before 1970 need a step down: local -1 gives day 0
  // and rest -1, which becomes day -1 and second 86399, or 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += kDaySeconds;
    --days;
  }
  const std::chrono::sys_days day{std::chrono::days{days}};
  return Civil{std::chrono::year_month_day{day}, rest};
}

}  // namespace

bool is_configured(const fs::path& home) {
  return sarvinmac_agent::host::vault_root(home).has_value();
}

std::expected<std::string, std::string> prompt(const fs::path& home, bool evening,
                                               std::string_view date, std::string_view month) {
  return sarvinmac_agent::host::briefing_prompt(home, slot_word(evening), date, month);
}

std::pair<std::string, std::string> date_strings(ZonedTime time) {
  const auto local = civil(time);
  if (!local) {
    return {};
  }
  const int year = static_cast<int>(local->date.year());
  const unsigned month = static_cast<unsigned>(local->date.month());
  const unsigned day = static_cast<unsigned>(local->date.day());
  // Zero padding fixes the width for years 0 to 9999, so comparing names as text also compares
  // dates, which the sort in recent_json relies on.
  return {fmt::format("{:04}-{:02}-{:02}", year, month, day),
          fmt::format("{:04}-{:02}", year, month)};
}

std::string time_text(ZonedTime time) {
  const auto local = civil(time);
  if (!local) {
    return {};
  }
  const auto [date, month] = date_strings(time);
  const std::int64_t minutes = local->seconds_of_day / 60;
  // The sign is taken off before dividing so that neither part comes out negative: -12600 gives
  // 210 minutes and prints as -03:30.
  const std::int64_t offset_minutes =
      (time.utc_offset < 0 ? -time.utc_offset : time.utc_offset) / 60;
  return fmt::format("{} {:02}:{:02} {}{:02}:{:02}", date, minutes / 60, minutes % 60,
                     time.utc_offset < 0 ? '-' : '+', offset_minutes / 60, offset_minutes % 60);
}

std::optional<fs::path> write_body(const fs::path& home, std::string_view report, bool evening,
                                   ZonedTime time) {
  const auto root = sarvinmac_agent::host::vault_root(home);
  if (!root) {
    return std::nullopt;
  }
  const fs::path folder = *root / kFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return std::nullopt;
  }
  const std::string_view slot = slot_word(evening);
  const std::string name = fmt::format(fmt::runtime(kFileFormat), date_strings(time).first, slot);
  const std::string content =
      fmt::format(fmt::runtime(kContentFormat), date_strings(time).first, slot, time_text(time),
                  support::utf8::trim_white_space(report));
  const fs::path path = folder / fs::path(std::u8string(name.begin(), name.end()));
  // The extra name ends in .tmp, so a file left behind under it is passed over by recent_json,
  // which takes only the .md extension.
  if (!support::write_atomically(path, support::as_bytes(content), name + ".tmp")) {
    return std::nullopt;
  }
  return path;
}

std::string recent_json(const fs::path& home, std::size_t limit) {
  const auto root = sarvinmac_agent::host::vault_root(home);
  if (!root) {
    return "[]";
  }
  std::error_code error;
  fs::directory_iterator entries(*root / kFolder, error);
  if (error) {
    return "[]";
  }
  // Names that are not well-formed Unicode sort first, as the smallest.
  std::vector<std::pair<std::optional<std::string>, fs::path>> files;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) {
      break;
    }
    const fs::path& path = entries->path();
    if (path.extension() != ".md") {
      continue;
    }
    files.emplace_back(support::path_to_utf8_exact(path.filename()), path);
  }
  // Descending order puts later dates first, and morning ahead of evening within one date. An
  // empty optional compares below any string, so such names end up last and are the first to fall
  // to the limit.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // The limit applies before the files are read, so one that is then skipped as unreadable or not
  // UTF-8 is not replaced by an older one.
  if (files.size() > limit) {
    files.resize(limit);
  }
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& [name, path] : files) {
    const auto bytes = support::read_file(path);
    if (!bytes) {
      continue;
    }
    const std::string_view text = support::as_text(*bytes);
    if (!support::utf8::is_valid(text)) {
      continue;
    }
    std::string body;
    if (text.size() > kBodyLimit) {
      body = support::utf8::cut(text, kBodyLimit);
      body += kTrimmedNote;
    } else {
      body = text;
    }
    const std::string stem = support::path_to_utf8(path.stem());
    // The stem 2024-05-01-evening gives date 2024-05-01 and slot evening. A stem with neither
    // suffix, such as notes, becomes the date as a whole with slot morning.
    const bool evening = stem.size() > kEveningSuffix.size() && stem.ends_with(kEveningSuffix);
    const std::string suffix = fmt::format("-{}", slot_word(evening));
    const std::string date =
        stem.ends_with(suffix) ? stem.substr(0, stem.size() - suffix.size()) : stem;
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["body"] = std::move(body);
    entry["date"] = date;
    entry["slot"] = slot_word(evening);
    array.push_back(std::move(entry));
  }
  return support::to_compact(array);
}

}  // namespace keltopc_host_core::agent::briefing
