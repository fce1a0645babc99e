// Notes vault search speed. A search of a generated vault of 10,000 notes (about 40 MB, seven
// folders deep at most) is set against a plain scan of the same bytes in the same run: the same
// files in walk order, each read up to 128 KiB, searched with memmem for the query. The vault
// adds its guards, lower-casing and line bookkeeping; the ratio is printed after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent_core/vault.hpp"
#include "timing_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using agent_core::vault::Vault;

constexpr int kAreas = 10;
constexpr int kTopics = 10;
constexpr int kNotesPerTopic = 100;
constexpr std::size_t kNoteBytes = 4000;
// Found in one note of 500: the search reads every file, as a search with few hits does.
constexpr std::string_view kQuery = "Quarterly Forecast ZX9";

class GeneratedVault {
 public:
  GeneratedVault() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("kelto-vault-bench-" + std::to_string(random()));
    std::mt19937 words(20261214);
    const char* vocabulary[] = {"Harbor",   "invoice", "shipped", "the",      "Beta",
                                "décision", "meeting", "owner",   "pipeline", "review",
                                "and",      "follow",  "up",      "budget",   "—",
                                "Café",     "launch",  "NOTES",   "draft",    "customer"};
    int note = 0;
    for (int a = 0; a < kAreas; ++a) {
      for (int t = 0; t < kTopics; ++t) {
        // Every tenth topic sits four folders deeper.
        fs::path folder = root_ / ("area-" + std::to_string(a)) / ("topic-" + std::to_string(t));
        if (t % 10 == 9) {
          folder /= "deeper/still/further/down";
        }
        fs::create_directories(folder);
        for (int n = 0; n < kNotesPerTopic; ++n, ++note) {
          std::string text = "# Note " + std::to_string(note) + "\n\n";
          while (text.size() < kNoteBytes) {
            std::string line = "- ";
            for (int w = 0; w < 9; ++w) {
              line += vocabulary[words() % std::size(vocabulary)];
              line += ' ';
            }
            if (note % 500 == 7 && text.size() > 2000 && text.size() < 2100) {
              line += kQuery;
            }
            text += line + "\n";
          }
          std::ofstream(folder / ("note-" + std::to_string(n) + ".md"), std::ios::binary) << text;
          bytes_ += text.size();
        }
      }
    }
  }
  ~GeneratedVault() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  GeneratedVault(const GeneratedVault&) = delete;
  GeneratedVault& operator=(const GeneratedVault&) = delete;

  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  fs::path root_;
  std::size_t bytes_ = 0;
};

GeneratedVault& generated() {
  static GeneratedVault vault;
  return vault;
}

void BM_VaultSearch(benchmark::State& state) {
  const Vault vault = *Vault::new_(generated().root().string());
  std::size_t size = 0;
  for (auto _ : state) {
    auto result = vault.search(kQuery, "");
    size = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["result_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * generated().bytes()));
}
BENCHMARK(BM_VaultSearch)->Unit(benchmark::kMillisecond);

void BM_PlainScan(benchmark::State& state) {
  const Vault vault = *Vault::new_(generated().root().string());
  std::vector<fs::path> files;
  vault.walk(vault.root(), 0, [&](const fs::path& file) {
    files.push_back(file);
    return true;
  });
  std::string buffer(agent_core::vault::kMaxFileBytes, '\0');
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const fs::path& file : files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      std::size_t got = 0;
      while (got < buffer.size()) {
        const ::ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n <= 0) {
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
      found += ::memmem(buffer.data(), got, kQuery.data(), kQuery.size()) != nullptr;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["files_with_query"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * generated().bytes()));
}
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  std::printf("vault: %d notes, %zu bytes\n", kAreas * kTopics * kNotesPerTopic,
              generated().bytes());
  bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_VaultSearch", "BM_PlainScan");
  benchmark::Shutdown();
  return 0;
}
