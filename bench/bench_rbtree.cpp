// In-memory tree backend figures, reached only through its operation tables (the
// inline wrappers of btree.h): random inserts of 1,000,000 8-byte keys with 32-byte
// data (inside a transaction with its commit, as statements write, and outside one),
// point seeks of existing keys in random order, and a full forward scan (cursor moves
// alone, and moves that also read each entry's key and data). For scale, the same
// seeks and scan over the platform's own ordered map (std::map, also a red-black tree)
// with the same keys, the backend filled with ascending keys (the order record numbers
// usually arrive in), where nodes lie in memory in key order, and the machine's latency
// of one dependent load from a random place in 256 MB, which bounds every figure here.
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "storage/btree.h"
#include "storage/btree_rb.h"
#include "figures.h"
#include "ombrex.h"

namespace {

constexpr int kEntries = 1000000;
constexpr int kKeyBytes = 8;
constexpr int kDataBytes = 32;

// splitmix64: fixed seed, so every run inserts the same keys in the same order.
uint64_t nextRandom(uint64_t &s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// kEntries random 8-byte keys (big-endian bytes of random 64-bit numbers), or the
// ascending keys 0..kEntries-1 in the same form.
std::vector<unsigned char> makeKeys(bool ascending) {
  std::vector<unsigned char> v((size_t)kEntries * kKeyBytes);
  uint64_t s = 20261222;
  for (int i = 0; i < kEntries; i++) {
    uint64_t x = ascending ? (uint64_t)i : nextRandom(s);
    for (int b = 0; b < kKeyBytes; b++) v[(size_t)i * kKeyBytes + b] = (unsigned char)(x >> (56 - 8 * b));
  }
  return v;
}

const std::vector<unsigned char> &keys(bool ascending = false) {
  static std::vector<unsigned char> random = makeKeys(false);
  static std::vector<unsigned char> ordered = makeKeys(true);
  return ascending ? ordered : random;
}

// A permutation of 0..kEntries-1: the order in which seeks visit the keys.
const std::vector<int> &seekOrder() {
  static std::vector<int> order = [] {
    std::vector<int> v(kEntries);
    for (int i = 0; i < kEntries; i++) v[i] = i;
    uint64_t s = 7;
    for (int i = kEntries - 1; i > 0; i--) std::swap(v[i], v[nextRandom(s) % (uint64_t)(i + 1)]);
    return v;
  }();
  return order;
}

void check(benchmark::State &state, int rc, const char *what) {
  if (rc != OMBREX_OK) state.SkipWithError(what);
}

// A tree with one table and a writable cursor on it; filled with all kEntries keys
// (random or ascending) inside one committed transaction when asked.
struct Filled {
  Tree *tree = nullptr;
  int table = 0;
  TreeCursor *cursor = nullptr;
  bool ascending;
  int rc = OMBREX_OK;

  Filled(bool fill, bool ascendingKeys) : ascending(ascendingKeys) {
    rc = ombrexRbtreeOpen(nullptr, 0, 0, &tree);
    if (rc == OMBREX_OK) rc = ombrexBtreeCreateTable(tree, &table);
    if (rc == OMBREX_OK) rc = ombrexBtreeCursor(tree, table, 1, &cursor);
    if (rc == OMBREX_OK && fill) rc = ombrexBtreeBeginTrans(tree);
    if (rc == OMBREX_OK && fill) rc = insertAll();
    if (rc == OMBREX_OK && fill) rc = ombrexBtreeCommit(tree);
  }
  int insertAll() {
    const unsigned char *k = keys(ascending).data();
    unsigned char data[kDataBytes];
    for (int i = 0; i < kEntries; i++) {
      std::memset(data, 'a' + i % 26, sizeof(data));
      int rc2 = ombrexBtreeInsert(cursor, k + (size_t)i * kKeyBytes, kKeyBytes, data, kDataBytes);
      if (rc2 != OMBREX_OK) return rc2;
    }
    return OMBREX_OK;
  }
  ~Filled() {
    ombrexBtreeCloseCursor(cursor);
    ombrexBtreeClose(tree);
  }
};

// One iteration: 1,000,000 inserts into a new table (building and freeing the tree
// are not timed); with a transaction, its begin and commit are timed too.
void insertAll(benchmark::State &state, bool inTransaction, bool ascending) {
  keys(ascending);
  for (auto _ : state) {
    state.PauseTiming();
    Filled *f = new Filled(false, ascending);
    check(state, f->rc, "open");
    state.ResumeTiming();
    int rc = OMBREX_OK;
    if (inTransaction) rc = ombrexBtreeBeginTrans(f->tree);
    if (rc == OMBREX_OK) rc = f->insertAll();
    if (rc == OMBREX_OK && inTransaction) rc = ombrexBtreeCommit(f->tree);
    state.PauseTiming();
    check(state, rc, "insert");
    delete f;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_InsertRandomInTransaction(benchmark::State &state) { insertAll(state, true, false); }
BENCHMARK(BM_InsertRandomInTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InsertRandomNoTransaction(benchmark::State &state) { insertAll(state, false, false); }
BENCHMARK(BM_InsertRandomNoTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InsertAscendingInTransaction(benchmark::State &state) { insertAll(state, true, true); }
BENCHMARK(BM_InsertAscendingInTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);

Filled &shared(bool ascending) {
  static Filled random(true, false);
  static Filled ordered(true, true);
  return ascending ? ordered : random;
}

void seekAll(benchmark::State &state, bool ascending) {
  Filled &f = shared(ascending);
  check(state, f.rc, "fill");
  const unsigned char *k = keys(ascending).data();
  const std::vector<int> &order = seekOrder();
  size_t i = 0;
  long misses = 0;
  for (auto _ : state) {
    int res = 1;
    ombrexBtreeMoveto(f.cursor, k + (size_t)order[i] * kKeyBytes, kKeyBytes, &res);
    misses += res != 0;
    if (++i == order.size()) i = 0;
  }
  if (misses) state.SkipWithError("a seek of an inserted key missed");
  state.SetItemsProcessed(state.iterations());
}

void BM_SeekRandomKeys(benchmark::State &state) { seekAll(state, false); }
BENCHMARK(BM_SeekRandomKeys);

void BM_SeekAscendingKeys(benchmark::State &state) { seekAll(state, true); }
BENCHMARK(BM_SeekAscendingKeys);

// One iteration: the whole table, first to last; with readEntry also each key and data.
void scanAll(benchmark::State &state, bool ascending, bool readEntry) {
  Filled &f = shared(ascending);
  check(state, f.rc, "fill");
  long entries = 0;
  char key[kKeyBytes], data[kDataBytes];
  for (auto _ : state) {
    int end = 0;
    ombrexBtreeFirst(f.cursor, &end);
    long n = 0;
    while (!end) {
      if (readEntry) {
        int nKey = 0, nData = 0;
        ombrexBtreeKeySize(f.cursor, &nKey);
        ombrexBtreeKey(f.cursor, 0, nKey, key);
        ombrexBtreeDataSize(f.cursor, &nData);
        ombrexBtreeData(f.cursor, 0, nData, data);
        benchmark::DoNotOptimize(key);
        benchmark::DoNotOptimize(data);
      }
      n++;
      ombrexBtreeNext(f.cursor, &end);
    }
    if (n != kEntries) state.SkipWithError("scan count");
    entries += n;
  }
  state.SetItemsProcessed(entries);
}

void BM_ScanRandomKeys(benchmark::State &state) { scanAll(state, false, false); }
BENCHMARK(BM_ScanRandomKeys)->Unit(benchmark::kMillisecond);

void BM_ScanRandomKeysReading(benchmark::State &state) { scanAll(state, false, true); }
BENCHMARK(BM_ScanRandomKeysReading)->Unit(benchmark::kMillisecond);

void BM_ScanAscendingKeys(benchmark::State &state) { scanAll(state, true, false); }
BENCHMARK(BM_ScanAscendingKeys)->Unit(benchmark::kMillisecond);

// The platform's red-black tree with the same random keys and data, for scale.
std::map<std::string, std::string> &platformMap() {
  static std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> r;
    const unsigned char *k = keys().data();
    for (int i = 0; i < kEntries; i++) {
      r.emplace(std::string((const char *)k + (size_t)i * kKeyBytes, kKeyBytes),
                std::string(kDataBytes, (char)('a' + i % 26)));
    }
    return r;
  }();
  return m;
}

void BM_PlatformMapSeek(benchmark::State &state) {
  std::map<std::string, std::string> &m = platformMap();
  const unsigned char *k = keys().data();
  const std::vector<int> &order = seekOrder();
  size_t i = 0;
  for (auto _ : state) {
    std::string key((const char *)k + (size_t)order[i] * kKeyBytes, kKeyBytes);
    benchmark::DoNotOptimize(m.find(key));
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlatformMapSeek);

void BM_PlatformMapScan(benchmark::State &state) {
  std::map<std::string, std::string> &m = platformMap();
  long entries = 0;
  for (auto _ : state) {
    for (auto &e : m) benchmark::DoNotOptimize(&e);
    entries += (long)m.size();
  }
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_PlatformMapScan)->Unit(benchmark::kMillisecond);

// Follows a random cyclic chain of 64-byte cells over 256 MB: each step is one load
// whose address depends on the previous one.
void BM_MemoryLatency(benchmark::State &state) {
  const size_t cells = (256u << 20) / 64;
  std::vector<size_t> next(cells * 8);
  std::vector<size_t> order(cells);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
  for (size_t i = 0; i < cells; i++) next[order[i] * 8] = order[(i + 1) % cells] * 8;
  size_t at = 0;
  for (auto _ : state) {
    at = next[at];
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryLatency);

}  // namespace

int main(int argc, char **argv) {
  figures::printMachine();
  figures::Collector c;
  figures::runAll(argc, argv, c);
  const struct {
    const char *bench, *name, *unit;
  } rows[] = {
      {"BM_InsertRandomInTransaction", "rbtree_insert_random_1M_in_transaction", "inserts/s"},
      {"BM_InsertRandomNoTransaction", "rbtree_insert_random_1M_no_transaction", "inserts/s"},
      {"BM_InsertAscendingInTransaction", "rbtree_insert_ascending_1M_in_transaction", "inserts/s"},
      {"BM_SeekRandomKeys", "rbtree_seek_random_keys_of_1M", "seeks/s"},
      {"BM_SeekAscendingKeys", "rbtree_seek_ascending_keys_of_1M", "seeks/s"},
      {"BM_ScanRandomKeys", "rbtree_scan_forward_random_keys_1M", "entries/s"},
      {"BM_ScanRandomKeysReading", "rbtree_scan_forward_read_key_data_1M", "entries/s"},
      {"BM_ScanAscendingKeys", "rbtree_scan_forward_ascending_keys_1M", "entries/s"},
      {"BM_PlatformMapSeek", "platform_map_seek_random_keys_of_1M", "seeks/s"},
      {"BM_PlatformMapScan", "platform_map_scan_forward_1M", "entries/s"},
  };
  for (const auto &r : rows) {
    if (c.has(r.bench)) figures::figure(r.name, c.rate(r.bench), r.unit);
  }
  if (c.has("BM_MemoryLatency")) {
    figures::figure("memory_random_dependent_load_256MB", 1e9 / c.rate("BM_MemoryLatency"), "ns");
  }
  if (c.has("BM_SeekRandomKeys") && c.has("BM_PlatformMapSeek")) {
    figures::figure("rbtree_vs_platform_map_seek_ratio",
                    c.rate("BM_PlatformMapSeek") / c.rate("BM_SeekRandomKeys"), "x");
  }
  return 0;
}
