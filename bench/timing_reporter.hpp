// The console reporter of the benchmark programs, which also keeps each benchmark's time per
// iteration (the median when repetitions were run) so that a program can print its figures next
// to their baselines after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class TimingReporter : public benchmark::ConsoleReporter {
 public:
  enum class Clock { Real, Cpu };
  enum class Key { FullName, Function };

  explicit TimingReporter(Clock clock = Clock::Real, Key key = Key::FullName)
      : ConsoleReporter(OO_Tabular), clock_(clock), key_(key) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      const std::string name =
          key_ == Key::Function ? run.run_name.function_name : run.run_name.str();
      const double time =
          clock_ == Clock::Cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = time;
      } else if (run.run_type == Run::RT_Iteration) {
        times_[name] = time;
      }
    }
  }

  // The benchmark's time per iteration: its median when repetitions ran, else its one run.
  [[nodiscard]] std::optional<double> time_of(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) {
      return it->second;
    }
    if (auto it = times_.find(name); it != times_.end()) {
      return it->second;
    }
    return std::nullopt;
  }

  // Prints "name / baseline = ratio" when both ran.
  void print_ratio(const std::string& name, const std::string& baseline) const {
    const auto a = time_of(name);
    const auto b = time_of(baseline);
    if (a && b && *a > 0 && *b > 0) {
      std::printf("%s / %s = %.2f\n", name.c_str(), baseline.c_str(), *a / *b);
    }
  }

 private:
  Clock clock_;
  Key key_;
  std::map<std::string, double> times_;
  std::map<std::string, double> medians_;
};

}  // namespace bench
