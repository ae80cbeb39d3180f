// Shared by the benchmark programs: the machine line, one output line per figure
// (name, value, unit), and a Google Benchmark reporter that keeps each run's time and
// rate so that main can print figures and ratios after all runs. Google Benchmark's
// own table goes to standard error; standard output carries only the figures.
#ifndef OMBREX_BENCH_FIGURES_H
#define OMBREX_BENCH_FIGURES_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace figures {

inline void printMachine() {
  std::printf("machine: nproc=%ld compiler=%s build=%s\n", sysconf(_SC_NPROCESSORS_ONLN),
              OMBREX_BENCH_COMPILER, OMBREX_BENCH_BUILD);
}

inline void figure(const char *name, double value, const char *unit) {
  std::printf("%-44s %16.2f %s\n", name, value, unit);
  std::fflush(stdout);
}

// Keeps, per benchmark name, the seconds per iteration and the counters (with
// "items_per_second" when the benchmark set items processed).
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_Tabular) {
    SetOutputStream(&std::cerr);
    SetErrorStream(&std::cerr);
  }
  std::map<std::string, double> secondsPerIter;
  std::map<std::string, std::map<std::string, double>> counters;

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.run_name.function_name;
      secondsPerIter[name] =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      for (const auto &c : r.counters) counters[name][c.first] = c.second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool has(const std::string &name) const { return secondsPerIter.count(name) != 0; }
  double rate(const std::string &name) const {
    auto it = counters.find(name);
    if (it == counters.end()) return 0;
    auto c = it->second.find("items_per_second");
    return c == it->second.end() ? 0 : c->second;
  }
  double counter(const std::string &name, const std::string &counter) const {
    auto it = counters.find(name);
    if (it == counters.end()) return 0;
    auto c = it->second.find(counter);
    return c == it->second.end() ? 0 : c->second;
  }
};

// Runs every registered benchmark (honouring --benchmark_filter and friends).
inline void runAll(int argc, char **argv, Collector &collector) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
}

}  // namespace figures

#endif  // OMBREX_BENCH_FIGURES_H
