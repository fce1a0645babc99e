// Stores `count` facts "<prefix>-<n>" in the memory file at `path`, one remember each, the way
// a run in another process would. Exit code 0 when every fact was stored.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent_store_fs/memory.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: memory_writer <memory.json> <prefix> <count>\n", stderr);
    return 2;
  }
  auto memory = agent_store_fs::memory::FsMemory::new_(argv[1]);
  if (!memory) {
    std::fprintf(stderr, "memory_writer: %s\n", memory.error().display_text().c_str());
    return 1;
  }
  const int count = std::atoi(argv[3]);
  for (int n = 0; n < count; ++n) {
    const std::string key = std::string(argv[2]) + "-" + std::to_string(n);
    const auto stored = (*memory)->remember_now(
        key, "fact " + key, agent_store_fs::memory::Provenance::task(argv[2]), std::nullopt);
    if (!stored) {
      std::fprintf(stderr, "memory_writer: %s\n", stored.error().display_text().c_str());
      return 1;
    }
  }
  return 0;
}
