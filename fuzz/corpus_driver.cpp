// A stand-in for libFuzzer's main, for builds without it, holding every target:
// `fuzz_corpora <target> <file or folder>...` feeds the target every file named, and every file
// inside a folder named, one call per file, in name order. A target that traps or trips a
// sanitizer ends the run; otherwise the exit status says whether every file could be read. Lets
// the ordinary build run each target over its seed corpus as a test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

using FuzzEntry = int(const std::uint8_t* data, std::size_t size);

// Each target's LLVMFuzzerTestOneInput, renamed by the build (fuzz/CMakeLists.txt).
#define KELTO_FUZZ_TARGET(name) extern "C" FuzzEntry kelto_fuzz_##name;
#include "fuzz_targets.inc"
#undef KELTO_FUZZ_TARGET

namespace {

namespace fs = std::filesystem;

struct Target {
  std::string_view name;
  FuzzEntry* entry;
};

constexpr Target kTargets[] = {
#define KELTO_FUZZ_TARGET(name) {#name, kelto_fuzz_##name},
#include "fuzz_targets.inc"
#undef KELTO_FUZZ_TARGET
};

FuzzEntry* entry = nullptr;

bool run_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  // A copy of exactly the file's size, so that AddressSanitizer sees a read past its end.
  const std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  entry(input.data(), input.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...\n", argv[0]);
    return 2;
  }
  const auto target = std::find_if(std::begin(kTargets), std::end(kTargets),
                                    [&](const Target& t) { return t.name == argv[1]; });
  if (target == std::end(kTargets)) {
    std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
    return 2;
  }
  entry = target->entry;
  std::vector<fs::path> files;
  bool ok = true;
  for (int i = 2; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
      files.push_back(arg);
      continue;
    }
    std::vector<fs::path> inside;
    for (const auto& entry : fs::directory_iterator(arg, ec)) {
      if (entry.is_regular_file()) {
        inside.push_back(entry.path());
      }
    }
    if (ec) {
      std::fprintf(stderr, "cannot list %s: %s\n", arg.string().c_str(), ec.message().c_str());
      ok = false;
    }
    std::sort(inside.begin(), inside.end());
    files.insert(files.end(), inside.begin(), inside.end());
  }
  std::size_t ran = 0;
  for (const auto& file : files) {
    if (run_file(file)) {
      ++ran;
    } else {
      ok = false;
    }
  }
  std::printf("%zu inputs ran\n", ran);
  if (ran == 0) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  return ok ? 0 : 1;
}
