// Feeds arbitrary text to the task record reader, which places every problem by line and
// column. It must read every text as the reader of the parsed value does, and a record it
// accepts must be written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "agent_core/task.hpp"
#include "has_place.hpp"
#include "support/json.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "task_record_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent_core::task::TaskRecord;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = TaskRecord::parse(text);
  const auto value = support::parse_strict(text);
  const auto general = value ? TaskRecord::from_json(*value)
                             : std::expected<TaskRecord, std::string>(std::unexpect, "");
  if (record.has_value() != general.has_value() || (record && *record != *general)) {
    fail("the text reads differently from its parsed value");
  }
  if (!record) {
    // Every problem, found while parsing or after, is placed; only running out of memory
    // has no place.
    if (!fuzz::has_place(record.error()) && record.error() != "out of memory") {
      fail("error without a place");
    }
    return 0;
  }
  const auto again = TaskRecord::parse(support::to_pretty(record->to_json()));
  if (!again) {
    fail("the writer's own text does not read");
  }
  if (*again != *record) {
    fail("a record changed on its way through the file");
  }
  return 0;
}
