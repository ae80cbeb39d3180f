// Front-end throughput on about 4 MB of typical SQL text: the tokenizer alone,
// ombrex_complete, and the statement driver (tokenizer plus parser and its actions,
// with the compiler entry points generating nothing because the parse context
// already counts an error, which makes every entry point return at once).
// Prints the machine, then Google Benchmark's lines; bytes_per_second is the figure.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>

#include "figures.h"
#include "sql/build.h"
#include "api/main.h"
#include "ombrex.h"
#include "sql/parse.h"
#include "sql/tokenize.h"
#include "util/util.h"
#include "vm/vdbe.h"

namespace {

// A repeatable mix of statements: inserts with literals, selects with joins and
// conditions, updates, deletes, DDL, comments and quoted names.
const std::string &sqlText() {
  // Built once, on the first call, by the lambda and kept as a function-local static, so the
  // benchmarks share the same bytes and later calls only return a reference.
  static std::string text = [] {
    const char *statements[] = {
        "INSERT INTO orders(id, customer, amount, note) VALUES (%d, 'customer %d', %d.50, "
        "'it''s a note');\n",
        "SELECT o.id, c.name, sum(o.amount) AS total FROM orders o, customers c\n"
        "  WHERE o.customer = c.id AND o.amount BETWEEN 10 AND %d\n"
        "  GROUP BY c.name HAVING count(*) > 1 ORDER BY total DESC LIMIT 20;\n",
        "UPDATE accounts SET balance = balance - %d, updated = 'now' WHERE id = %d;\n",
        "-- remove stale rows\nDELETE FROM sessions WHERE expires < %d OR user IS NULL;\n",
        "CREATE TABLE IF_%d(a INTEGER PRIMARY KEY, b VARCHAR(30) NOT NULL DEFAULT '', "
        "c REAL, UNIQUE(b, c));\n",
        "SELECT * FROM \"quoted table\" WHERE [odd name] LIKE 'x%%' /* inline */ AND n IN "
        "(1, 2, 3, %d);\n",
        "CREATE INDEX idx_%d ON orders(customer, amount);\n",
    };
    std::string out;
    char buf[512];
    // The size is tested before a statement is appended, so the text passes 4 MiB (4,194,304
    // bytes) by less than one statement and ends on a complete one.
    for (int i = 0; out.size() < 4u * 1024 * 1024; i++) {
      snprintf(buf, sizeof(buf), statements[i % 7], i, i * 7);
      out += buf;
    }
    return out;
  }();
  return text;
}

void BM_Tokenizer(benchmark::State &state) {
  const std::string &text = sqlText();
  const unsigned char *z = (const unsigned char *)text.c_str();
  long long tokens = 0;
  for (auto _ : state) {
    size_t i = 0;
    int type;
    // The terminating NUL of the string is the only stop, so each call must return a length above
    // zero for the scan to advance.
    while (z[i]) {
      i += ombrexGetToken(z + i, &type);
      // Counts one per call whatever the type, and accumulates over all iterations, not per pass.
      tokens++;
    }
    // Only the last type is kept alive; it is otherwise unused, and the compiler could drop work
    // whose result nobody reads.
    benchmark::DoNotOptimize(type);
  }
  // Each iteration covers the whole text, so total bytes are iterations times its size; the
  // library turns this into the bytes_per_second counter that main reads.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
  // kIsRate makes the library divide the accumulated total by the elapsed time.
  state.counters["tokens/s"] = benchmark::Counter((double)tokens, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Tokenizer)->Unit(benchmark::kMillisecond);

void BM_Complete(benchmark::State &state) {
  const std::string &text = sqlText();
  for (auto _ : state) benchmark::DoNotOptimize(ombrex_complete(text.c_str()));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_Complete)->Unit(benchmark::kMillisecond);

void BM_Parser(benchmark::State &state) {
  const std::string &text = sqlText();
  // The connection is put together by hand and no database is opened. The braces zero every field
  // not set below, and dbs points into db itself, so the object must stay where it is while the
  // parser uses it.
  Connection db{};
  db.flags = FLAG_INITIALIZED;
  db.dbs = db.staticDbs;
  db.upcalls = &ombrexLibraryUpcalls;
  db.dbCount = 2;
  long long statements = 0;
  for (auto _ : state) {
    const char *z = text.c_str();
    while (*z) {
      ParseContext parse;
      // The context is cleared for each statement, so nothing carries over from the one before.
      // The error count has to be set after this, or the memset would wipe it.
      memset(&parse, 0, sizeof(parse));
      parse.conn = &db;
      parse.errorCount = 1;  // entry points generate nothing
      char *zErr = nullptr;
      ombrexRunParser(&parse, z, &zErr);
      ombrexFree(zErr);
      ombrexVdbeDelete(parse.program);
      statements++;
      // Without progress past z the inner loop would repeat the same statement forever, so a null
      // or unmoved tail ends the pass.
      if (parse.tail == nullptr || parse.tail <= z) break;
      z = parse.tail;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
  state.counters["statements/s"] =
      benchmark::Counter((double)statements, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Parser)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  printf("machine nproc=%u compiler=\"%s\" build=%s\n", std::thread::hardware_concurrency(),
         OMBREX_BENCH_COMPILER, OMBREX_BENCH_BUILD);
  // This first call builds the text before any benchmark runs.
  printf("text %zu bytes of SQL\n", sqlText().size());
  figures::Collector c;
  figures::runAll(argc, argv, c);
  // Decimal megabytes: 250,000,000 bytes/s prints as 250 MB/s. The same divisor scales tokens to
  // millions.
  constexpr double kMB = 1e6;
  // Figures are printed only for benchmarks the collector has results for, so a run limited to
  // some of them skips the rest.
  if (c.has("BM_Tokenizer")) {
    figures::figure("tokenizer", c.counter("BM_Tokenizer", "bytes_per_second") / kMB, "MB/s");
    figures::figure("tokenizer_tokens", c.counter("BM_Tokenizer", "tokens/s") / kMB, "M tokens/s");
  }
  if (c.has("BM_Complete")) {
    figures::figure("complete_statement_test", c.counter("BM_Complete", "bytes_per_second") / kMB,
                    "MB/s");
  }
  if (c.has("BM_Parser")) {
    figures::figure("statement_driver", c.counter("BM_Parser", "bytes_per_second") / kMB, "MB/s");
    figures::figure("statement_driver_statements", c.counter("BM_Parser", "statements/s"),
                    "statements/s");
  }
  return 0;
}
