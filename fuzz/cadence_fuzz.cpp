// Feeds arbitrary text to the cadence reader and arbitrary times to the next-run rule. A
// cadence it accepts must be written and read back unchanged; the rule must stay defined for
// any time and offset, and daily runs must fall after the time given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "agent_core/schedule.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "cadence_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent_core::schedule::Cadence;
  // The first 16 bytes, when there are that many, are the time and the offset.
  std::int64_t now = 0;
  std::int64_t offset = 0;
  if (size >= 16) {
    std::memcpy(&now, data, 8);
    std::memcpy(&offset, data + 8, 8);
    data += 16;
    size -= 16;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cadence = Cadence::parse(text);
  if (!cadence) {
    if (cadence.error().empty()) {
      fail("error without a text");
    }
    return 0;
  }
  const auto again = Cadence::parse(cadence->to_json_text());
  if (!again || *again != *cadence) {
    fail("a cadence changed on its way through its text");
  }
  const std::int64_t next = agent_core::schedule::next_run(*cadence, now, offset);
  const bool daily = std::holds_alternative<Cadence::Daily>(cadence->kind);
  if (daily && next != 0 && next != std::numeric_limits<std::int64_t>::max() && next <= now) {
    fail("a daily run at or before the time given");
  }
  return 0;
}
