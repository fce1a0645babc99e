// Notes vault speed.
// - A search of a generated vault of 10,000 notes (about 40 MB, seven folders deep at most) is set
//   against a plain scan of the same bytes in the same run: the same files in walk order, each
//   read up to 128 KiB, searched for the query. The vault adds its guards, lower-casing and line
//   bookkeeping; the ratio is printed after the table.
// - Search, read and list with one workspace excluded, in vaults of 2,000 and 20,000 notes that
//   hold the workspace's page and one file of two names (a hard link), each set against the same
//   operation with nothing excluded: with the exclusions a briefing run keeps for the run (what it
//   learns of the vault kept from one operation to the next), and as the first operation of a
//   run (nothing learned yet). The ratios, and each figure per note at 20,000 against 2,000,
//   are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/briefing.hpp"
#include "agent_core/vault.hpp"
#include "support/files.hpp"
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

// A folder of its own under the temporary folder, removed with the object.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::random_device random;
    path_ = fs::temp_directory_path() / (prefix + std::to_string(random()));
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class GeneratedVault {
 public:
  GeneratedVault() : folder_("kelto-vault-bench-") {
    const fs::path& root = folder_.path();
    std::mt19937 words(20261214);
    const char* vocabulary[] = {"Harbor",   "invoice", "shipped", "the",      "Beta",
                                "décision", "meeting", "owner",   "pipeline", "review",
                                "and",      "follow",  "up",      "budget",   "—",
                                "Café",     "launch",  "NOTES",   "draft",    "customer"};
    int note = 0;
    for (int a = 0; a < kAreas; ++a) {
      for (int t = 0; t < kTopics; ++t) {
        // Every tenth topic sits four folders deeper.
        fs::path folder = root / ("area-" + std::to_string(a)) / ("topic-" + std::to_string(t));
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
  [[nodiscard]] const fs::path& root() const { return folder_.path(); }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  TempFolder folder_;
  std::size_t bytes_ = 0;
};

GeneratedVault& generated() {
  static GeneratedVault vault;
  return vault;
}

std::FILE* open_for_reading(const fs::path& path) {
#ifdef _WIN32
  return ::_wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

void BM_VaultSearch(benchmark::State& state) {
  const Vault vault = *Vault::new_(support::path_to_utf8(generated().root()));
  std::size_t size = 0;
  for (auto _ : state) {
    auto result = vault.search(kQuery, "");
    size = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["result_bytes"] = static_cast<double>(size);
  state.counters["vault_bytes"] = static_cast<double>(generated().bytes());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * generated().bytes()));
}
BENCHMARK(BM_VaultSearch)->Unit(benchmark::kMillisecond);

void BM_PlainScan(benchmark::State& state) {
  const Vault vault = *Vault::new_(support::path_to_utf8(generated().root()));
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
      const std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(open_for_reading(file),
                                                                   &std::fclose);
      if (!stream) {
        continue;
      }
      const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), stream.get());
      found += std::string_view(buffer.data(), got).find(kQuery) != std::string_view::npos;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["files_with_query"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * generated().bytes()));
}
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond);

// A vault of `notes` notes, 100 to a folder two folders deep, beside the page of the excluded
// workspace (projects/acme-web.md) and a kept one; the first note has a second name
// (linked/note-0.md).
constexpr std::size_t kNotesPerFolder = 100;
constexpr std::size_t kSmallNoteBytes = 2000;
constexpr std::string_view kRareQuery = "Harbor lease signed";
constexpr std::string_view kLinkedNote = "area-0/topic-0/note-0.md";

class ExclusionVault {
 public:
  explicit ExclusionVault(std::size_t notes)
      : folder_("kelto-vault-bench-" + std::to_string(notes) + "-"), notes_(notes) {
    const fs::path& root = folder_.path();
    std::mt19937 words(20260105);
    const char* vocabulary[] = {"invoice", "shipped", "the",  "Beta",   "meeting", "owner",
                                "review",  "and",     "draft", "budget", "launch",  "follow"};
    for (std::size_t note = 0; note < notes; ++note) {
      const std::size_t folder = note / kNotesPerFolder;
      const fs::path place = root / ("area-" + std::to_string(folder / 10)) /
                             ("topic-" + std::to_string(folder % 10));
      if (note % kNotesPerFolder == 0) {
        fs::create_directories(place);
        folders_.push_back(support::path_to_utf8(fs::relative(place, root)));
      }
      std::string text = "# Note " + std::to_string(note) + "\n\n";
      while (text.size() < kSmallNoteBytes) {
        text += "- ";
        for (int w = 0; w < 8; ++w) {
          text += vocabulary[words() % std::size(vocabulary)];
          text += ' ';
        }
        if (note % 1000 == 3 && text.size() > 1000 && text.size() < 1100) {
          text += kRareQuery;
        }
        text += '\n';
      }
      std::ofstream(place / ("note-" + std::to_string(note % kNotesPerFolder) + ".md"),
                    std::ios::binary)
          << text;
    }
    fs::create_directories(root / "projects");
    std::ofstream(root / "projects" / "acme-web.md", std::ios::binary)
        << "# Acme Web\nHarbor lease signed for the loan\n";
    std::ofstream(root / "projects" / "harbor.md", std::ios::binary) << "# Harbor\nBeta\n";
    fs::create_directories(root / "linked");
    fs::create_hard_link(root / fs::path(std::u8string(kLinkedNote.begin(), kLinkedNote.end())),
                         root / "linked" / "note-0.md");
  }
  [[nodiscard]] const fs::path& root() const { return folder_.path(); }
  [[nodiscard]] std::size_t notes() const { return notes_; }
  [[nodiscard]] const std::vector<std::string>& folders() const { return folders_; }

 private:
  TempFolder folder_;
  std::size_t notes_;
  std::vector<std::string> folders_;
};

const ExclusionVault& exclusion_vault(std::size_t notes) {
  static ExclusionVault small(2000);
  static ExclusionVault large(20000);
  return notes == small.notes() ? small : large;
}

// How the operation meets the exclusions: none; those of a run that has already learned what
// it needs of the vault; or new ones, as the first operation of a run.
enum Exclusions : std::int64_t { kNone = 0, kForTheRun = 1, kFirstOfTheRun = 2 };

std::shared_ptr<const agent_core::briefing::Redactor> excluding_acme_web() {
  return std::make_shared<const agent_core::briefing::Redactor>(
      agent_core::briefing::Redactor::for_excluded(std::vector<agent_core::workspace::Workspace>{
          {"acme-web", "Acme Web", false, std::nullopt},
          {"harbor", "Harbor", true, std::nullopt}}));
}

// Runs `operation` (given the exclusions, or null) once per iteration as the state's second
// argument says.
template <typename Operation>
void with_exclusions(benchmark::State& state, const Vault& vault, Operation operation) {
  const auto redactor = excluding_acme_web();
  const auto mode = static_cast<Exclusions>(state.range(1));
  std::optional<Vault::Excluded> for_the_run;
  if (mode == kForTheRun) {
    for_the_run.emplace(vault, redactor);
    operation(&*for_the_run);
  }
  for (auto _ : state) {
    if (mode == kFirstOfTheRun) {
      const Vault::Excluded first(vault, redactor);
      operation(&first);
    } else {
      operation(for_the_run ? &*for_the_run : nullptr);
    }
  }
}

// Measures `operation(vault, notes, excluded)`, which gives the size of its result, over the
// vault of as many notes as the state's first argument says.
template <typename Operation>
void measure(benchmark::State& state, Operation operation) {
  const ExclusionVault& notes = exclusion_vault(static_cast<std::size_t>(state.range(0)));
  const Vault vault = *Vault::new_(support::path_to_utf8(notes.root()));
  std::size_t size = 0;
  with_exclusions(state, vault, [&](const Vault::Excluded* excluded) {
    size = operation(vault, notes, excluded);
    benchmark::DoNotOptimize(size);
  });
  state.counters["result_bytes"] = static_cast<double>(size);
}

std::size_t size_of(const std::expected<std::string, agent_core::types::AgentError>& result) {
  return result ? result->size() : 0;
}

void BM_Search(benchmark::State& state) {
  measure(state, [](const Vault& vault, const ExclusionVault&, const Vault::Excluded* excluded) {
    return size_of(vault.search(kRareQuery, "", excluded));
  });
}

void BM_Read(benchmark::State& state) {
  measure(state, [](const Vault& vault, const ExclusionVault&, const Vault::Excluded* excluded) {
    return size_of(vault.read(kLinkedNote, excluded));
  });
}

// The same read without the redaction of the page's text: what deciding where the page lies
// costs.
void BM_ReadPage(benchmark::State& state) {
  measure(state, [](const Vault& vault, const ExclusionVault&, const Vault::Excluded* excluded) {
    const auto page = vault.read_page(kLinkedNote, excluded);
    return page ? page->content.size() : 0;
  });
}

// Lists every folder of notes: each note is listed once.
void BM_List(benchmark::State& state) {
  measure(state, [](const Vault& vault, const ExclusionVault& notes,
                    const Vault::Excluded* excluded) {
    std::size_t size = 0;
    for (const std::string& folder : notes.folders()) {
      size += size_of(vault.list(folder, excluded));
    }
    return size;
  });
}

void exclusion_arguments(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t notes : {2000, 20000}) {
    for (const std::int64_t mode : {kNone, kForTheRun, kFirstOfTheRun}) {
      benchmark->Args({notes, mode});
    }
  }
}
BENCHMARK(BM_Search)->Apply(exclusion_arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Apply(exclusion_arguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPage)->Apply(exclusion_arguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_List)->Apply(exclusion_arguments)->Unit(benchmark::kMillisecond);

// For each operation and size: with the run's exclusions, and as the first operation of a run,
// against no exclusion; and per note at 20,000 against 2,000 (a read reads one note whatever
// the vault's size, so its figure is per read).
void print_exclusion_ratios(const bench::TimingReporter& reporter) {
  for (const char* operation : {"BM_Search", "BM_Read", "BM_ReadPage", "BM_List"}) {
    for (const int notes : {2000, 20000}) {
      const std::string base = std::string(operation) + "/" + std::to_string(notes);
      reporter.print_ratio(base + "/1", base + "/0");
      reporter.print_ratio(base + "/2", base + "/0");
    }
    const bool per_note = !std::string_view(operation).starts_with("BM_Read");
    for (const int mode : {kNone, kForTheRun, kFirstOfTheRun}) {
      const std::string suffix = "/" + std::to_string(mode);
      const auto small = reporter.time_of(std::string(operation) + "/2000" + suffix);
      const auto large = reporter.time_of(std::string(operation) + "/20000" + suffix);
      if (small && large && *small > 0) {
        std::printf("%s%s: %s at 20000 / at 2000 = %.2f\n", operation, suffix.c_str(),
                    per_note ? "per note" : "per read", *large / *small / (per_note ? 10.0 : 1.0));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_VaultSearch", "BM_PlainScan");
  print_exclusion_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
