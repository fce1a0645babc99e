// Feeds arbitrary text to the workspaces.json reader, then asks the registry about every slug
// it holds: the first entry of a slug decides, and a refusal always has a reason.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_core/workspace.hpp"

namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "workspaces_fuzz: %s\n", what);
  __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using agent_core::workspace::Registry;
  auto registry =
      Registry::from_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!registry) {
    if (registry.error().empty()) {
      fail("error without a message");
    }
    return 0;
  }
  if (!registry->may_automate(std::nullopt)) {
    fail("no workspace refused");
  }
  for (const auto& workspace : registry->workspaces) {
    const auto verdict = registry->may_automate(workspace.slug);
    const auto& first = *std::find_if(registry->workspaces.begin(), registry->workspaces.end(),
                                      [&](const auto& w) { return w.slug == workspace.slug; });
    if (verdict.has_value() != first.automation) {
      fail("the first entry of a slug did not decide");
    }
  }
  return 0;
}
