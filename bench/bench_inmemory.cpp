// In-memory database figures: bulk inserts through ombrex_exec and through one bound
// statement, point lookups by rowid and by an indexed column, a full scan, index
// creation, and an UPDATE and a DELETE of a tenth of the rows by an indexed range.
// Prints one line per figure: name, value, unit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "figures.h"
#include "ombrex.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kLookups = 100000;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void check(ombrex *db, const char *sql) {
  char *zErr = nullptr;
  int rc = ombrex_exec(db, sql, nullptr, nullptr, &zErr);
  if (rc != OMBREX_OK) {
    std::fprintf(stderr, "%s: %d %s\n", sql, rc, zErr ? zErr : "");
    std::exit(1);
  }
}

using figures::figure;

std::string text40(int i) {
  char buf[48];
  std::snprintf(buf, sizeof(buf), "row-%010d-abcdefghijklmnopqrstuvwxy", i);
  return std::string(buf, 40);
}

long residentKb() {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof(line), f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

int ignoreRow(void *, int, char **, char **) { return 0; }

}  // namespace

int main() {
  figures::printMachine();

  // 1. One ombrex_exec per INSERT text, one transaction.
  {
    ombrex *db = ombrex_open(":memory:", 0, nullptr);
    check(db, "CREATE TABLE t(a INTEGER, b INTEGER, c TEXT); BEGIN");
    auto t0 = Clock::now();
    char sql[160];
    for (int i = 0; i < kRows; i++) {
      std::snprintf(sql, sizeof(sql), "INSERT INTO t VALUES(%d, %d, '%s')", i, i % 1000,
                    text40(i).c_str());
      check(db, sql);
    }
    check(db, "COMMIT");
    figure("insert via exec", kRows / seconds(t0), "rows/s");
    ombrex_close(db);
  }

  // 2. One compiled statement, bound and reset per row.
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  check(db, "CREATE TABLE t(a INTEGER, b INTEGER, c TEXT); BEGIN");
  {
    ombrex_vm *vm = nullptr;
    if (ombrex_compile(db, "INSERT INTO t VALUES(?, ?, ?)", nullptr, &vm, nullptr) != OMBREX_OK) {
      std::fprintf(stderr, "compile failed\n");
      return 1;
    }
    auto t0 = Clock::now();
    char a[16], b[16];
    for (int i = 0; i < kRows; i++) {
      std::snprintf(a, sizeof(a), "%d", i);
      std::snprintf(b, sizeof(b), "%d", i % 1000);
      std::string c = text40(i);
      ombrex_bind(vm, 1, a, -1, 1);
      ombrex_bind(vm, 2, b, -1, 1);
      ombrex_bind(vm, 3, c.c_str(), -1, 1);
      if (ombrex_step(vm, nullptr, nullptr, nullptr) != OMBREX_DONE) {
        std::fprintf(stderr, "step failed at %d\n", i);
        return 1;
      }
      ombrex_reset(vm, nullptr);
    }
    ombrex_finalize(vm, nullptr);
    check(db, "COMMIT");
    figure("insert via bind", kRows / seconds(t0), "rows/s");
  }
  figure("peak resident, 1M rows", residentKb() / 1024.0, "MB");

  // 3. Full scan with a WHERE on an unindexed integer column.
  {
    auto t0 = Clock::now();
    check(db, "SELECT count(*) FROM t WHERE b = 7");
    figure("full scan", kRows / seconds(t0), "rows/s");
  }

  // 4. CREATE INDEX on the million rows.
  {
    auto t0 = Clock::now();
    check(db, "CREATE INDEX ta ON t(a)");
    figure("create index, 1M rows", seconds(t0) * 1000, "ms");
  }

  // 5. Point SELECTs by rowid and by the indexed column, through exec.
  {
    char sql[96];
    auto t0 = Clock::now();
    for (int i = 0; i < kLookups; i++) {
      std::snprintf(sql, sizeof(sql), "SELECT c FROM t WHERE rowid = %d", 1 + (i * 7919) % kRows);
      ombrex_exec(db, sql, ignoreRow, nullptr, nullptr);
    }
    figure("point select by rowid", kLookups / seconds(t0), "queries/s");
    t0 = Clock::now();
    for (int i = 0; i < kLookups; i++) {
      std::snprintf(sql, sizeof(sql), "SELECT c FROM t WHERE a = %d", (i * 7919) % kRows);
      ombrex_exec(db, sql, ignoreRow, nullptr, nullptr);
    }
    figure("point select by index", kLookups / seconds(t0), "queries/s");
  }

  // 6. UPDATE and DELETE of 10% of the rows by an indexed range.
  {
    auto t0 = Clock::now();
    check(db, "UPDATE t SET b = b + 1 WHERE a >= 100000 AND a < 200000");
    figure("update 10% by index range", seconds(t0) * 1000, "ms");
    t0 = Clock::now();
    check(db, "DELETE FROM t WHERE a >= 500000 AND a < 600000");
    figure("delete 10% by index range", seconds(t0) * 1000, "ms");
  }
  ombrex_close(db);
  return 0;
}
