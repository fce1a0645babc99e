// Feeds arbitrary text to both policy file readers (settings and approvals). Every problem must
// be placed by line and column; a file they accept must be written out in the fixed layout and
// read back to exactly what was read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent_policy/store.hpp"
#include "has_place.hpp"
#include "support/json.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "policy_files_fuzz: %s\n", what);
  __builtin_trap();
}

template <typename File>
void round_trip(std::string_view text) {
  const auto read = File::parse(text);
  if (!read) {
    if (!fuzz::has_place(read.error())) {
      fail("error without a place");
    }
    return;
  }
  const std::string written = support::to_pretty(read->to_json());
  const auto again = File::parse(written);
  if (!again) {
    fail("the writer's own text does not read");
  }
  if (!(*again == *read)) {
    fail("what was written reads back differently");
  }
  if (support::to_pretty(again->to_json()) != written) {
    fail("writing what was read back changes the file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<agent_policy::store::Settings>(text);
  round_trip<agent_policy::store::Approvals>(text);
  return 0;
}
