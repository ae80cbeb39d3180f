// Formatting and hashing figures: ombrex_mprintf of a mix of integer, real and %q
// conversions against the platform's snprintf doing the same integer and real work
// (measured in one run, printed as a ratio), and hash-table lookups per second over
// 100,000 string keys. Prints the machine, Google Benchmark's table, then one line per
// figure: name, value, unit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "util/hash.h"
#include "ombrex.h"

namespace {

// The same integer and real conversions on both sides; the engine also quotes a text.
void BM_EngineMPrintf(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    // Incremented before use, so the first call formats 1 and the division 1e10 / i never sees
    // zero. The changing value gives the conversions different digits each time.
    i++;
    // %q doubles the single quote, so O'Brien comes out as O''Brien.
    char *z = ombrex_mprintf("INSERT INTO t VALUES(%d,%d,%.15g,%g,'%q')", i, -i * 37,
                             i * 0.1234567, 1e10 / i, "O'Brien");
    benchmark::DoNotOptimize(z);
    // The result is heap memory owned by the caller, so the measured time includes both the
    // allocation and this release.
    ombrex_freemem(z);
  }
}
BENCHMARK(BM_EngineMPrintf);

void BM_EngineSnprintf(benchmark::State &state) {
  char buf[200];
  int i = 0;
  for (auto _ : state) {
    i++;
    // The size comes before the buffer here, the reverse of the platform's snprintf. Writing into
    // a stack buffer leaves no result to free, which separates formatting cost from the allocation
    // in BM_EngineMPrintf.
    ombrex_snprintf(sizeof(buf), buf, "INSERT INTO t VALUES(%d,%d,%.15g,%g,'%q')", i,
                    -i * 37, i * 0.1234567, 1e10 / i, "O'Brien");
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_EngineSnprintf);

void BM_PlatformSnprintf(benchmark::State &state) {
  char buf[200];
  int i = 0;
  for (auto _ : state) {
    i++;
    // The name is passed with its quote already doubled, so the text matches the engine's while %s
    // only copies it.
    std::snprintf(buf, sizeof(buf), "INSERT INTO t VALUES(%d,%d,%.15g,%g,'%s')", i, -i * 37,
                  i * 0.1234567, 1e10 / i, "O''Brien");
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_PlatformSnprintf);

constexpr int kKeys = 100000;

std::vector<std::string> &Keys() {
  static std::vector<std::string> keys = [] {
    std::vector<std::string> v;
    // The products are distinct, so no key repeats; i = 2 gives Table_15838_x. The largest, 99,999
    // * 7919 = 791,892,081, still fits in an int.
    for (int i = 0; i < kKeys; i++) v.push_back("Table_" + std::to_string(i * 7919) + "_x");
    return v;
  }();
  return keys;
}

void BM_HashLookup(benchmark::State &state) {
  HashTable h;
  ombrexHashInit(&h, KEY_STRING, 0);
  // The key vector is static, so the character pointers given to the table stay valid for as long
  // as it exists.
  std::vector<std::string> &keys = Keys();
  for (int i = 0; i < kKeys; i++) {
    // Storing i + 1 keeps every value non-null: key 0 holds 1. Filling happens before the timed
    // loop and is not measured.
    ombrexHashInsert(&h, keys[(size_t)i].c_str(), (int)keys[(size_t)i].size(),
                     (void *)(intptr_t)(i + 1));
  }
  size_t k = 0;
  for (auto _ : state) {
    const std::string &key = keys[k];
    benchmark::DoNotOptimize(ombrexHashFind(&h, key.c_str(), (int)key.size()));
    // Lookups go through the keys in insertion order and wrap at the end, so each one is for a key
    // that was inserted.
    if (++k == keys.size()) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
  ombrexHashClear(&h);
}
BENCHMARK(BM_HashLookup);

void BM_HashBuild(benchmark::State &state) {
  std::vector<std::string> &keys = Keys();
  for (auto _ : state) {
    // A new table per iteration, so its setup, growth and clearing are all part of the measured
    // time.
    HashTable h;
    ombrexHashInit(&h, KEY_STRING, 1);
    for (const std::string &key : keys) {
      ombrexHashInsert(&h, key.c_str(), (int)key.size(), (void *)1);
    }
    ombrexHashClear(&h);
  }
  // One iteration inserts all 100,000 keys, so items are inserts, not builds.
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_HashBuild)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so that main can print the ratios.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Off a terminal, OO_Tabular alone leaves out the colour codes that the defaults include, which
  // keeps redirected output plain.
  Collector() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> nsPerIter;
  std::map<std::string, double> itemsPerSecond;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      std::string name = r.benchmark_name();
      // The adjusted time is in the benchmark's own unit. Milliseconds are scaled to nanoseconds,
      // so 12.5 ms is stored as 12,500,000; any other unit is taken as nanoseconds already.
      nsPerIter[name] = r.GetAdjustedRealTime() *
                        (r.time_unit == benchmark::kMillisecond ? 1e6 : 1.0);
      // The counter exists only for benchmarks that call SetItemsProcessed, so the formatting ones
      // add no entry here.
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) itemsPerSecond[name] = it->second;
    }
    // Passing the runs on to the base class keeps the usual console table.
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
  // Must come before the run, since it reads the library's own flags, such as a filter, from the
  // command line.
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  auto &t = collector.nsPerIter;
  if (t.count("BM_EngineMPrintf") && t.count("BM_PlatformSnprintf")) {
    figure("mprintf_mix", t["BM_EngineMPrintf"], "ns/call");
    figure("engine_snprintf_mix", t["BM_EngineSnprintf"], "ns/call");
    figure("platform_snprintf_mix", t["BM_PlatformSnprintf"], "ns/call");
    // Above 1 means the engine is slower: 300 ns against 200 ns prints 1.50.
    figure("mprintf_vs_platform_ratio", t["BM_EngineMPrintf"] / t["BM_PlatformSnprintf"], "x");
    figure("engine_snprintf_vs_platform_ratio",
           t["BM_EngineSnprintf"] / t["BM_PlatformSnprintf"], "x");
  }
  if (collector.itemsPerSecond.count("BM_HashLookup")) {
    figure("hash_lookups_100k_string_keys", collector.itemsPerSecond["BM_HashLookup"],
           "lookups/s");
    figure("hash_inserts_100k_copied_string_keys", collector.itemsPerSecond["BM_HashBuild"],
           "inserts/s");
  }
  return 0;
}
