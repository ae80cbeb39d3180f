// Fuzz target: the input is the image of a database file. It is written to a file,
// opened, and a fixed list of statements reads, checks and changes it (queries through
// the table and its index, the integrity check, inserts, deletes, updates that grow
// the rows, a new table, DROP TABLE, VACUUM). A damaged file may be refused at open or
// give errors, but every error has a message, and nothing reads or writes outside its
// buffers or leaks (the sanitizers and the leak check at exit). The seeds are small
// databases of a table t(a, b, c) with an index, overflow pages and interior pages.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ombrex.h"
#include "util/testhooks.h"
#include "util/util.h"

static const char *const kStatements[] = {
    "PRAGMA integrity_check",
    "SELECT * FROM ombrex_master",
    "SELECT * FROM t",
    "SELECT * FROM t WHERE b > 'm'",
    "SELECT * FROM t ORDER BY c",
    "INSERT INTO t VALUES(99, 'zz', 'yy')",
    "DELETE FROM t WHERE a % 2 = 0",
    "UPDATE t SET c = c || 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'",
    "CREATE TABLE n(x); INSERT INTO n SELECT b FROM t",
    "DROP TABLE t",
    "VACUUM",
    "PRAGMA integrity_check",
};

// Reads every value and column name of a row.
static int rowCallback(void *, int nCol, char **azVal, char **azCol) {
  size_t sum = 0;
  for (int i = 0; i < nCol; i++) {
    if (azVal && azVal[i]) sum += strlen(azVal[i]);
    if (azCol && azCol[i]) sum += strlen(azCol[i]);
  }
  (void)sum;
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/tmp/ombrex-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ombrexTestMallocCountdown = 0;
  ombrex_malloc_failed = 0;
  static const char kFile[] = "image.db";
  unlink("image.db-journal");
  FILE *f = fopen(kFile, "wb");
  if (!f) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  char *zErr = nullptr;
  ombrex *db = ombrex_open(kFile, 0, &zErr);
  if (db == nullptr && zErr == nullptr) abort();  // a refused file says why
  ombrex_freemem(zErr);
  if (db) {
    for (const char *zSql : kStatements) {
      zErr = nullptr;
      int rc = ombrex_exec(db, zSql, rowCallback, nullptr, &zErr);
      if (rc != OMBREX_OK && zErr == nullptr) abort();
      if (rc == OMBREX_OK && zErr != nullptr) abort();
      ombrex_freemem(zErr);
    }
    ombrex_close(db);
  }
  unlink(kFile);
  unlink("image.db-journal");
  return 0;
}
