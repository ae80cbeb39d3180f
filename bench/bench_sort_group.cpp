// Sorter and aggregator figures over 1,000,000 rows, two ways:
//  - hand-built programs run by the execution loop (rows made by the program itself,
//    as "SELECT a, b, c ... ORDER BY a" and "SELECT g, count(*), sum(x) ... GROUP BY g"
//    would hand them to the sorter and the aggregator), and
//  - SQL on an in-memory table of 1,000,000 rows through ombrex_exec, once the
//    statements work (skipped with a note on standard error until then).
// Each figure is the best of three runs; each group of figures runs in its own child
// process. Prints the machine, then name, value, unit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "figures.h"
#include "vm/func.h"
#include "util/hash.h"
#include "api/main.h"
#include "ombrex.h"
#include "vm/vdbe.h"

// The statement interface may not be in the engine yet: refer to it weakly and skip
// the SQL figures while it is missing.
#pragma weak ombrex_open
#pragma weak ombrex_close
#pragma weak ombrex_exec
#pragma weak ombrex_compile
#pragma weak ombrex_step
#pragma weak ombrex_reset
#pragma weak ombrex_finalize

namespace {

constexpr int kRows = 1000000;
constexpr int kGroups = 1000;
constexpr int kRuns = 3;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A connection reduced to what programs touch: its program list and function registry,
// in the BUSY state of a running statement.
struct BareConnection {
  Connection db{};
  BareConnection() {
    db.magic = CONN_MAGIC_BUSY;
    db.dbs = db.staticDbs;
    db.upcalls = &ombrexLibraryUpcalls;
    db.dbCount = 2;
    db.onError = 99;
    ombrexHashInit(&db.functions, KEY_STRING, 1);
    ombrexRegisterBuiltinFunctions(&db);
  }
  ~BareConnection() {
    while (db.programs) ombrexVdbeDelete(db.programs);
    ombrexFunctionRegistryClear(&db);
  }
};

// Pushes a pseudo-random number in [0, 1000003) computed from the counter on top of
// the stack (the counter stays).
void pushScrambled(VdbeProgram *p) {
  ombrexVdbeAddOp(p, OP_Dup, 0, 0);
  ombrexVdbeAddOp(p, OP_Integer, 7919, 0);
  ombrexVdbeAddOp(p, OP_Multiply, 0, 0);
  ombrexVdbeAddOp(p, OP_Integer, 1000003, 0);
  ombrexVdbeAddOp(p, OP_Remainder, 0, 0);
  ombrexVdbeAddOp(p, OP_AbsValue, 0, 0);
}

// Ends a counted loop: counter + 1, back to `top` while it is below kRows, then drops it.
void closeLoop(VdbeProgram *p, int top) {
  ombrexVdbeAddOp(p, OP_AddImm, 1, 0);
  ombrexVdbeAddOp(p, OP_Dup, 0, 0);
  ombrexVdbeAddOp(p, OP_Integer, kRows, 0);
  ombrexVdbeAddOp(p, OP_Lt, 0, top);
  ombrexVdbeAddOp(p, OP_Pop, 1, 0);
}

// Rows (a, b, c) with a scrambled, as ORDER BY a: data = SortMakeRec of the three
// values, key = SortMakeKey "+" of a. Then Sort (or nothing, for the baseline) and
// every row handed out by SortCallback.
VdbeProgram *buildSortProgram(Connection *db, bool sort) {
  VdbeProgram *p = ombrexVdbeCreate(db);
  ombrexVdbeAddOp(p, OP_Integer, 0, 0);
  int top = ombrexVdbeCurrentAddr(p);
  pushScrambled(p);                      // a
  ombrexVdbeAddOp(p, OP_Dup, 1, 0);      // b = counter
  ombrexVdbeOp3(p, OP_String, 0, 0, "some row text", P3K_STATIC);  // c
  ombrexVdbeAddOp(p, OP_SortMakeRec, 3, 0);
  ombrexVdbeAddOp(p, OP_Pull, 1, 0);     // record, counter
  pushScrambled(p);
  ombrexVdbeOp3(p, OP_SortMakeKey, 0, 0, "+", P3K_STATIC);  // record, counter, key
  ombrexVdbeAddOp(p, OP_Pull, 2, 0);     // counter, key, record
  ombrexVdbeAddOp(p, OP_Pull, 1, 0);     // counter, record, key
  ombrexVdbeAddOp(p, OP_SortPut, 0, 0);  // counter
  closeLoop(p, top);
  ombrexVdbeAddOp(p, sort ? OP_Sort : OP_Noop, 0, 0);
  int end = ombrexVdbeMakeLabel(p);
  int next = ombrexVdbeAddOp(p, OP_SortNext, 0, end);
  ombrexVdbeAddOp(p, OP_SortCallback, 3, 0);
  ombrexVdbeAddOp(p, OP_Goto, 0, next);
  ombrexVdbeResolveLabel(p, end);
  ombrexVdbeAddOp(p, OP_Halt, 0, 0);
  ombrexVdbeMakeReady(p, 0, 0);
  return p;
}

// Rows (g = counter % 1000, x = counter), as SELECT g, count(*), sum(x) GROUP BY g:
// MakeKey of g, AggFocus (a new group stores g in cell 0), count in cell 1, sum in
// cell 2; then every group handed out by Callback.
VdbeProgram *buildGroupProgram(Connection *db, FunctionEntry *count, FunctionEntry *sum) {
  VdbeProgram *p = ombrexVdbeCreate(db);
  ombrexVdbeAddOp(p, OP_AggReset, 0, 3);
  ombrexVdbeOp3(p, OP_AggInit, 0, 1, (const char *)count, P3K_POINTER);
  ombrexVdbeOp3(p, OP_AggInit, 0, 2, (const char *)sum, P3K_POINTER);
  ombrexVdbeAddOp(p, OP_Integer, 0, 0);
  int top = ombrexVdbeCurrentAddr(p);
  int have = ombrexVdbeMakeLabel(p);
  ombrexVdbeAddOp(p, OP_Dup, 0, 0);
  ombrexVdbeAddOp(p, OP_Integer, kGroups, 0);
  ombrexVdbeAddOp(p, OP_Remainder, 0, 0);
  ombrexVdbeAddOp(p, OP_MakeKey, 1, 0);
  ombrexVdbeAddOp(p, OP_AggFocus, 0, have);
  ombrexVdbeAddOp(p, OP_Dup, 0, 0);
  ombrexVdbeAddOp(p, OP_Integer, kGroups, 0);
  ombrexVdbeAddOp(p, OP_Remainder, 0, 0);
  ombrexVdbeAddOp(p, OP_AggSet, 0, 0);
  ombrexVdbeResolveLabel(p, have);
  ombrexVdbeAddOp(p, OP_Integer, 1, 0);
  ombrexVdbeOp3(p, OP_AggFunc, 0, 0, (const char *)count, P3K_POINTER);
  ombrexVdbeAddOp(p, OP_Dup, 0, 0);
  ombrexVdbeAddOp(p, OP_Integer, 2, 0);
  ombrexVdbeOp3(p, OP_AggFunc, 0, 1, (const char *)sum, P3K_POINTER);
  closeLoop(p, top);
  int end = ombrexVdbeMakeLabel(p);
  int next = ombrexVdbeAddOp(p, OP_AggNext, 0, end);
  ombrexVdbeAddOp(p, OP_AggGet, 0, 0);
  ombrexVdbeAddOp(p, OP_AggGet, 0, 1);
  ombrexVdbeAddOp(p, OP_AggGet, 0, 2);
  ombrexVdbeAddOp(p, OP_Callback, 3, 0);
  ombrexVdbeAddOp(p, OP_Goto, 0, next);
  ombrexVdbeResolveLabel(p, end);
  ombrexVdbeAddOp(p, OP_Halt, 0, 0);
  ombrexVdbeMakeReady(p, 0, 0);
  return p;
}

// Runs a ready program to its end, counting the rows it hands out.
// Returns: seconds taken, or -1 when it fails (the message goes to standard error).
double runProgram(VdbeProgram *p, long expectRows, const char *what) {
  long rows = 0;
  auto t0 = Clock::now();
  int rc;
  while ((rc = ombrexVdbeExec(p)) == OMBREX_ROW) rows++;
  double s = since(t0);
  if (rc != OMBREX_DONE || rows != expectRows) {
    std::fprintf(stderr, "%s: skipped (rc %d, %ld rows, %s)\n", what, p->rc, rows,
                 p->errorMessage ? p->errorMessage : "no message");
    s = -1;
  }
  ombrexVdbeFinalize(p, nullptr);
  return s;
}

void programSortFigures() {
  BareConnection c;
  Connection *db = &c.db;
  double sortBest = 1e30, baseBest = 1e30;
  for (int i = 0; i < kRuns && sortBest > 0 && baseBest > 0; i++) {
    sortBest = std::min(sortBest, runProgram(buildSortProgram(db, true), kRows, "sorter"));
    baseBest = std::min(baseBest, runProgram(buildSortProgram(db, false), kRows, "sorter"));
  }
  if (sortBest > 0 && baseBest > 0) {
    figures::figure("program_sort_1M_rows_whole", kRows / sortBest, "rows/s");
    figures::figure("program_sort_1M_rows_sort_step_only", kRows / (sortBest - baseBest),
                    "rows/s");
  }
}

void programGroupFigures() {
  BareConnection c;
  Connection *db = &c.db;
  FunctionEntry *count = ombrexFindFunction(db, "count", 5, 0, 0);
  FunctionEntry *sum = ombrexFindFunction(db, "sum", 3, 1, 0);
  if (count == nullptr || sum == nullptr) {
    std::fprintf(stderr, "group by: skipped (count or sum not registered)\n");
    return;
  }
  double groupBest = 1e30;
  for (int i = 0; i < kRuns && groupBest > 0; i++) {
    groupBest = std::min(groupBest,
                         runProgram(buildGroupProgram(db, count, sum), kGroups, "group by"));
  }
  if (groupBest > 0) {
    figures::figure("program_group_by_1M_rows_1000_groups", kRows / groupBest, "rows/s");
  }
}

// --- SQL on an in-memory table ------------------------------------------------------

struct RowCounter {
  long rows = 0;
};

int countRow(void *pArg, int, char **, char **) {
  static_cast<RowCounter *>(pArg)->rows++;
  return 0;
}

bool exec(ombrex *db, const char *sql, long *pRows = nullptr) {
  RowCounter counter;
  char *zErr = nullptr;
  int rc = ombrex_exec(db, sql, countRow, &counter, &zErr);
  if (rc != OMBREX_OK) {
    std::fprintf(stderr, "SQL figures: skipped (%s: %d %s)\n", sql, rc, zErr ? zErr : "");
    ombrex_freemem(zErr);
    return false;
  }
  if (pRows) *pRows = counter.rows;
  return true;
}

// t(a, b, g): a scrambled, b the row number, g = row number % 1000; inserted through
// one bound statement inside one transaction.
bool fillTable(ombrex *db) {
  if (!exec(db, "CREATE TABLE t(a INTEGER, b INTEGER, g INTEGER); BEGIN")) return false;
  ombrex_vm *vm = nullptr;
  char *zErr = nullptr;
  if (ombrex_compile(db, "INSERT INTO t VALUES(?, ?, ?)", nullptr, &vm, &zErr) != OMBREX_OK) {
    std::fprintf(stderr, "SQL figures: skipped (compile INSERT: %s)\n", zErr ? zErr : "");
    ombrex_freemem(zErr);
    return false;
  }
  char a[16], b[16], g[16];
  for (int i = 0; i < kRows; i++) {
    std::snprintf(a, sizeof(a), "%d", (int)(((long long)i * 7919) % 1000003));
    std::snprintf(b, sizeof(b), "%d", i);
    std::snprintf(g, sizeof(g), "%d", i % kGroups);
    ombrex_bind(vm, 1, a, -1, 0);
    ombrex_bind(vm, 2, b, -1, 0);
    ombrex_bind(vm, 3, g, -1, 0);
    if (ombrex_step(vm, nullptr, nullptr, nullptr) != OMBREX_DONE) {
      ombrex_finalize(vm, &zErr);
      std::fprintf(stderr, "SQL figures: skipped (INSERT row %d: %s)\n", i, zErr ? zErr : "");
      ombrex_freemem(zErr);
      return false;
    }
    ombrex_reset(vm, nullptr);
  }
  ombrex_finalize(vm, nullptr);
  return exec(db, "COMMIT");
}

// Best of kRuns of one query that must hand out `expect` rows. Returns: seconds or -1.
double timeQuery(ombrex *db, const char *sql, long expect) {
  double best = 1e30;
  for (int i = 0; i < kRuns; i++) {
    long rows = -1;
    auto t0 = Clock::now();
    if (!exec(db, sql, &rows)) return -1;
    double s = since(t0);
    if (rows != expect) {
      std::fprintf(stderr, "SQL figures: %s gave %ld rows, expected %ld\n", sql, rows, expect);
      return -1;
    }
    best = std::min(best, s);
  }
  return best;
}

void sqlFigures() {
  if (ombrex_open == nullptr || ombrex_exec == nullptr || ombrex_compile == nullptr ||
      ombrex_step == nullptr || ombrex_reset == nullptr || ombrex_finalize == nullptr ||
      ombrex_close == nullptr) {
    std::fprintf(stderr, "SQL figures: skipped (statement interface not in the engine yet)\n");
    return;
  }
  ombrex *db = ombrex_open(":memory:", 0, nullptr);
  if (db == nullptr) {
    std::fprintf(stderr, "SQL figures: skipped (cannot open :memory:)\n");
    return;
  }
  if (fillTable(db)) {
    // GROUP BY first, before the sorts fragment the heap; again after them.
    double grouped =
        timeQuery(db, "SELECT g, count(*), sum(b) FROM t GROUP BY g", kGroups);
    if (grouped > 0) figures::figure("sql_group_by_1M_rows_1000_groups", kRows / grouped, "rows/s");
    double scan = timeQuery(db, "SELECT a, b, g FROM t", kRows);
    double sorted = scan > 0 ? timeQuery(db, "SELECT a, b, g FROM t ORDER BY a", kRows) : -1;
    if (sorted > 0) {
      figures::figure("sql_order_by_1M_rows", kRows / sorted, "rows/s");
      figures::figure("sql_full_scan_same_rows_unsorted", kRows / scan, "rows/s");
    }
    grouped = timeQuery(db, "SELECT g, count(*), sum(b) FROM t GROUP BY g", kGroups);
    if (grouped > 0) {
      figures::figure("sql_group_by_1M_rows_after_the_sorts", kRows / grouped, "rows/s");
    }
  }
  ombrex_close(db);
}

// Runs one section in a child process, so that each starts from the same heap: a sort
// of a million rows leaves millions of freed blocks behind, and what runs after it in
// the same process finds a fragmented heap.
void inChild(void (*section)()) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    section();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  figures::printMachine();
  inChild(programSortFigures);
  inChild(programGroupFigures);
  inChild(sqlFigures);
  return 0;
}
