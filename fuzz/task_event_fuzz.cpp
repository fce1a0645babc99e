// Feeds arbitrary text to the task-event reader, which places every problem by line and
// column. An event that reads writes back to an equal event.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_core/types.hpp"
#include "support/json.hpp"

namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "task_event_fuzz: %s\n", what);
  __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent_core::types::TaskEvent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = TaskEvent::from_json_text(text);
  if (!event) {
    const auto at = event.error().rfind(" at line ");
    if (at == std::string::npos || event.error().find(" column ", at) == std::string::npos) {
      // Errors without a place come only from the parser running out of memory.
      if (event.error() != "out of memory") {
        fail("error without a place");
      }
    }
    return 0;
  }
  auto back = TaskEvent::from_json_text(support::to_compact(event->to_json()));
  if (!back || !(*back == *event)) {
    fail("an event does not read back");
  }
  return 0;
}
