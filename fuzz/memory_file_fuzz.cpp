// Feeds arbitrary text to the memory file reader, which places every problem by line and
// column. A list it accepts must come out of the writer ordered and cut, and read back to
// exactly what was written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_store_fs/memory.hpp"
#include "has_place.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "memory_file_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace memory = agent_store_fs::memory;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = memory::parse_entries(text);
  if (!entries) {
    // Every problem, found while parsing or after, is placed; only running out of memory
    // has no place.
    if (!fuzz::has_place(entries.error()) && entries.error() != "out of memory") {
      fail("error without a place");
    }
    return 0;
  }
  const std::string written = memory::render_entries(*entries);
  const auto again = memory::parse_entries(written);
  if (!again) {
    fail("the writer's own text does not read");
  }
  if (again->size() != std::min(entries->size(), memory::kMaxEntries)) {
    fail("the writer kept the wrong number of facts");
  }
  if (memory::render_entries(*again) != written) {
    fail("writing what was read back changes the file");
  }
  return 0;
}
