// Feeds arbitrary text to the schedule's readers: as a phone's upsert merged with a stored
// list, and as a whole schedule.json. An entry that comes out is written and read back
// unchanged, keeps the id it was asked for, and when enabled is due after now; a list that
// reads is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "keltopc_host_core/agent/schedule.hpp"
#include "support/json.hpp"

namespace {

namespace schedule = keltopc_host_core::agent::schedule;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "schedule_upsert_fuzz: %s\n", what);
  __builtin_trap();
}

constexpr std::uint64_t kNow = 1767560400;
constexpr std::int64_t kOffset = 8 * 3600;

const nlohmann::json& stored() {
  static const nlohmann::json value = nlohmann::json::parse(
      R"([{"id":"a","prompt":"Back up photos","cadence":{"kind":"daily","hour":9,"minute":0},)"
      R"("enabled":true,"next_run_unix":1767574800,"last_run_unix":null,"last_outcome":null,)"
      R"("scope":"home","briefing":null},)"
      R"(["o","Call the bank",{"kind":"once","at_unix":1767560000},true,1767560000],)"
      R"({"id":"w","prompt":"Weekly","cadence":{"kind":"weekdays","hour":7,"minute":30},)"
      R"("enabled":false,"next_run_unix":0,"extra":[1,2]}, 5, {"id":7}])");
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto entry =
          schedule::upsert_entry(text, stored(), kNow, [](std::int64_t) { return kOffset; })) {
    const auto request = support::parse_strict(text);
    if (!request || !request->is_object() || request->value("id", std::string()) != entry->id) {
      fail("an entry came out of a request without its id");
    }
    if (entry->enabled && entry->next_run_unix <= kNow) {
      fail("an enabled entry is not due after now");
    }
    const auto back = schedule::ScheduleEntry::from_json(
        nlohmann::json::parse(support::to_compact(entry->to_json())));
    if (!back || *back != *entry) {
      fail("an entry changed on its way through the file");
    }
  }

  if (const auto entries = schedule::parse_entries(text)) {
    const auto again = schedule::parse_entries(schedule::render_entries(*entries));
    if (!again || *again != *entries) {
      fail("a list changed on its way through the file");
    }
  }
  return 0;
}
