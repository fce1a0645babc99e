// Fits random coordinator states into random budgets. Input: two bytes of budget, one byte of
// queue length, then NUL-separated texts: the prompt, then one event per text (its first byte
// picks the kind). The snapshot is JSON, fits its budget unless nothing smaller exists, and
// keeps the newest events in order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "keltopc_host_core/agent/coordinator.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "agent_snapshot_fuzz: %s\n", what);
  __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace coord = keltopc_host_core::agent::coordinator;
  if (size < 3) {
    return 0;
  }
  const std::size_t budget = (std::size_t{data[0]} << 8 | data[1]) % 2048;
  coord::Inner inner;
  inner.running = true;
  inner.queue.resize(data[2] % 16);
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  std::vector<std::string> texts;
  while (true) {
    const auto end = rest.find('\0');
    texts.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  inner.prompt = support::utf8::replace_invalid(texts.front());
  for (std::size_t i = 1; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    const auto kind = static_cast<std::uint8_t>(text.empty() ? 0 : text[0] % 6);
    inner.events.push_back({support::utf8::replace_invalid(text.empty() ? text : text.substr(1)),
                            kind});
  }

  const std::string snapshot = coord::snapshot_json(inner, budget);
  auto parsed = support::parse_strict(snapshot);
  if (!parsed || !parsed->is_object()) {
    fail("not a JSON object");
  }
  std::vector<coord::RecordedEvent> smallest;
  if (!inner.events.empty()) {
    smallest.push_back({"", inner.events.back().kind});
  }
  if (snapshot.size() > budget &&
      snapshot != coord::render_snapshot("", inner.queue.size(), smallest)) {
    fail("over budget");
  }
  const auto& kept = (*parsed)["events"];
  if (kept.size() > inner.events.size()) {
    fail("more events than recorded");
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& original = inner.events[inner.events.size() - kept.size() + i];
    const std::string text = kept[i]["text"];
    if (kept[i]["kind"] != original.kind) {
      fail("kind changed");
    }
    if (kept.size() > 1 && text != original.text) {
      fail("an event changed");
    }
    if (kept.size() == 1 && text != original.text && !text.empty() &&
        !original.text.starts_with(text.substr(0, text.size() - 3))) {
      fail("a shortened event is not a prefix");
    }
  }
  return 0;
}
