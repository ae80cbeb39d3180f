// Fuzz target: runs SQL end to end. Each input is cut at its line breaks into at most
// eight pieces; every piece goes through ombrex_exec on a fresh in-memory database that
// already holds a small schema with rows, indices, a view and a trigger, so that the
// mutated statements reach the virtual machine, the WHERE loops, the sorter, the
// aggregates and the trigger and view code, not only the parser. Each piece must end in
// a result code with a message whenever the code is an error; result rows are read to
// the end so that every value handed out is a valid zero-terminated text. The
// out-of-memory countdown is cleared for every input; the failure counter is not, since
// a failure must never outlive its statement, and the connection must still work after
// the last piece. The sanitizers and the leak check
// at exit catch the rest. The process works in a fresh temporary folder, so a statement
// that names a file (ATTACH, COPY) touches nothing else.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ombrex.h"
#include "util/testhooks.h"
#include "util/util.h"

static const char kSchema[] =
    "CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT, c NUMERIC DEFAULT 0);"
    "CREATE INDEX t1b ON t1(b);"
    "CREATE TABLE t2(x, y UNIQUE, z TEXT COLLATE NUMERIC);"
    "CREATE INDEX t2xz ON t2(x, z DESC);"
    "CREATE TABLE log(op, val);"
    "CREATE VIEW v1 AS SELECT a, b, x FROM t1, t2 WHERE t1.a = t2.x;"
    "CREATE TRIGGER r1 AFTER INSERT ON t1 BEGIN INSERT INTO log VALUES('ins', new.a); END;"
    "CREATE TRIGGER r2 BEFORE DELETE ON t2 FOR EACH ROW WHEN old.x > 100 "
    "BEGIN SELECT RAISE(IGNORE); END;"
    "CREATE TRIGGER r3 INSTEAD OF UPDATE ON v1 BEGIN UPDATE t1 SET b = new.b WHERE a = old.a; END;"
    "INSERT INTO t1 VALUES(1, 'one', 1.5);"
    "INSERT INTO t1 VALUES(2, 'two', -3);"
    "INSERT INTO t1 VALUES(3, NULL, '10');"
    "INSERT INTO t1 VALUES(4, 'four', 'abc');"
    "INSERT INTO t2 VALUES(1, 'p', '9');"
    "INSERT INTO t2 VALUES(2, 'q', '10');"
    "INSERT INTO t2 VALUES(3, NULL, NULL);"
    "INSERT INTO t2 VALUES(200, 'r', 'x');";

enum { MAX_PIECES = 8, MAX_ROWS = 5000 };

struct RowCount {
  ombrex *db;
  int n;
};

// Reads every value and column name; stops the statement after MAX_ROWS rows so that
// a cross join of a grown table cannot run into the time limit.
static int rowCallback(void *pArg, int nCol, char **azVal, char **azCol) {
  RowCount *p = (RowCount *)pArg;
  size_t sum = 0;
  for (int i = 0; i < nCol; i++) {
    if (azVal && azVal[i]) sum += strlen(azVal[i]);
    if (azCol && azCol[i]) sum += strlen(azCol[i]);
  }
  (void)sum;
  if (++p->n > MAX_ROWS) ombrex_interrupt(p->db);
  return 0;
}

// Keeps the first value of the first row.
static int checkCallback(void *pArg, int nCol, char **azVal, char **) {
  char **pz = (char **)pArg;
  if (*pz == nullptr && nCol > 0 && azVal && azVal[0]) *pz = strdup(azVal[0]);
  return 0;
}

// Inputs run per mode, printed at exit so that a long run can say what it covered.
static long long modeCount[4];  // plain, file, out of memory, file with out of memory

static void printModeCounts() {
  fprintf(stderr, "fuzz_exec modes: plain %lld, file %lld, oom %lld, file+oom %lld\n",
          modeCount[0], modeCount[1], modeCount[2], modeCount[3]);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/tmp/ombrex-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) abort();
  atexit(printModeCounts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ombrexTestMallocCountdown = 0;
  char *zSql = (char *)malloc(size + 1);
  if (!zSql) return 0;
  memcpy(zSql, data, size);
  zSql[size] = 0;
  char *z = zSql;
  bool inFile = false;
  int oom = 0;
  for (;;) {
    if (strncmp(z, "file\n", 5) == 0) {
      inFile = true;
      z += 5;
    } else if (strncmp(z, "oom ", 4) == 0) {
      int n = 0;
      for (z += 4; *z >= '0' && *z <= '9' && n < 10000; z++) n = n * 10 + (*z - '0');
      if (n > 0 && n < 10000) oom = n;
      char *zNl = strchr(z, '\n');
      z = zNl ? zNl + 1 : zSql + size;
    } else {
      break;
    }
  }
  modeCount[(inFile ? 1 : 0) + (oom > 0 ? 2 : 0)]++;
  static const char kFile[] = "fuzz.db";
  if (inFile) {
    unlink(kFile);
    unlink("fuzz.db-journal");
  }
  char *zErr = nullptr;
  ombrex *db = ombrex_open(inFile ? kFile : ":memory:", 0, &zErr);
  ombrex_freemem(zErr);
  if (!db) abort();
  zErr = nullptr;
  // A file database skips the syncs, which would only slow the fuzzer down.
  if (inFile && ombrex_exec(db, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, &zErr)) {
    abort();
  }
  if (ombrex_exec(db, kSchema, nullptr, nullptr, &zErr) != OMBREX_OK) abort();
  if (inFile && ombrex_exec(db, "COMMIT", nullptr, nullptr, &zErr) != OMBREX_OK) abort();
  ombrexTestMallocCountdown = oom;

  for (int i = 0; i < MAX_PIECES && z < zSql + size; i++) {
    char *zEnd = strchr(z, '\n');
    if (zEnd) *zEnd = 0;
    RowCount cnt = {db, 0};
    zErr = nullptr;
    int rc = ombrex_exec(db, z, rowCallback, &cnt, &zErr);
    if (rc != OMBREX_OK && rc != OMBREX_INTERRUPT && zErr == nullptr) abort();
    if (rc == OMBREX_OK && zErr != nullptr) abort();
    ombrex_freemem(zErr);
    if (!zEnd) break;
    z = zEnd + 1;
  }
  ombrexTestMallocCountdown = 0;
  // Whatever failed, the connection goes on working: a failed allocation belongs to
  // the statement that met it.
  zErr = nullptr;
  int rcAfter = ombrex_exec(db, "SELECT count(*) FROM ombrex_master", nullptr, nullptr, &zErr);
  if (rcAfter != OMBREX_OK) {
    fprintf(stderr, "connection unusable after the input: %d %s\n", rcAfter, zErr ? zErr : "");
    abort();
  }
  ombrex_close(db);
  if (inFile) {
    // Whatever failed, what the file holds after the connection is closed must read
    // back as a sound database.
    db = ombrex_open(kFile, 0, nullptr);
    if (!db) abort();
    char *zCheck = nullptr;
    if (ombrex_exec(db, "PRAGMA integrity_check", checkCallback, &zCheck, nullptr) != OMBREX_OK ||
        zCheck == nullptr || strcmp(zCheck, "ok") != 0) {
      abort();
    }
    free(zCheck);
    ombrex_close(db);
    unlink(kFile);
    unlink("fuzz.db-journal");
  }
  free(zSql);
  return 0;
}
