// Shell output figures: the row printer in list mode writing 1,000,000 rows of 3
// columns to a buffered stream (/dev/null), against plain stdio writing the same bytes
// (the speed of buffered standard output), measured in one run and printed as a ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shell.h"

namespace {

constexpr int kRows = 1000000;

// values points into the strings of text, three per row: row 2 is values[6] to values[8], holding
// 2, name_14 and 1.000000. The pointers are taken only once text is complete, because growing the
// vector would move the strings, and short ones usually keep their characters inside the string
// object.
struct Rows {
  std::vector<std::string> text;  // 3 values per row
  std::vector<char *> values;
  Rows() {
    text.reserve(3 * (size_t)kRows);
    for (int i = 0; i < kRows; i++) {
      text.push_back(std::to_string(i));
      text.push_back("name_" + std::to_string(i * 7));
      text.push_back(std::to_string(i * 0.5));
    }
    for (std::string &s : text) values.push_back(s.data());
  }
};

Rows &TheRows() {
  static Rows rows;
  return rows;
}

void BM_PrintRowList(benchmark::State &state) {
  Rows &rows = TheRows();
  static char a[] = "a", b[] = "b", c[] = "c";
  char *cols[3] = {a, b, c};
  FILE *out = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    // A fresh state per iteration, so nothing the printer counts carries over; the output mode is
    // whatever shellInitState sets.
    ShellState s;
    shellInitState(&s);
    s.out = out;
    for (int i = 0; i < kRows; i++) printRow(&s, 3, &rows.values[3 * (size_t)i], cols);
    // Flushed inside the timed loop, so the last partly filled buffer is paid for too, as in
    // BM_StdioSameBytes.
    std::fflush(out);
  }
  std::fclose(out);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PrintRowList)->Unit(benchmark::kMillisecond);

void BM_StdioSameBytes(benchmark::State &state) {
  Rows &rows = TheRows();
  FILE *out = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    for (int i = 0; i < kRows; i++) {
      char **v = &rows.values[3 * (size_t)i];
      std::fputs(v[0], out);
      std::fputs("|", out);
      std::fputs(v[1], out);
      std::fputs("|", out);
      std::fputs(v[2], out);
      std::fputs("\n", out);
    }
    std::fflush(out);
  }
  std::fclose(out);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_StdioSameBytes)->Unit(benchmark::kMillisecond);

class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> msPerIter;
  void ReportRuns(const std::vector<Run> &runs) override {
    // No conversion is made: the values are milliseconds only because both benchmarks are
    // registered with that unit.
    for (const Run &r : runs) msPerIter[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

void figure(const char *name, double value, const char *unit) {
  std::printf("%-36s %14.2f %s\n", name, value, unit);
}

}  // namespace

int main(int argc, char **argv) {
  std::printf("machine: nproc=%u compiler=%s build=%s\n", std::thread::hardware_concurrency(),
              OMBREX_BENCH_COMPILER, OMBREX_BENCH_BUILD);
  // Builds the million rows up front, so neither benchmark triggers that work.
  TheRows();
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  auto &t = collector.msPerIter;
  // count looks a name up without adding it. A benchmark filter may leave either one out, and the
  // ratio needs both times.
  if (t.count("BM_PrintRowList") && t.count("BM_StdioSameBytes")) {
    figure("shell_list_1M_rows_3_columns", t["BM_PrintRowList"], "ms");
    figure("stdio_same_bytes_1M_rows", t["BM_StdioSameBytes"], "ms");
    figure("shell_list_vs_stdio_ratio", t["BM_PrintRowList"] / t["BM_StdioSameBytes"], "x");
  }
  return 0;
}
