// Fuzz target: the input is the image of a database file. It is written to a file,
// opened, and a fixed list of statements reads, checks and changes it (queries through
// the table and its index, the integrity check, inserts, deletes, updates that grow
// the rows, a new table, DROP TABLE, VACUUM). A damaged file may be refused at open or
// give errors, but every error has a message, and nothing reads or writes outside its
// buffers or leaks (the sanitizers and the leak check at exit), and the file does not
// grow beyond a small multiple of its size (no write follows a page number beyond the
// end of the file). The seeds are small
// databases of a table t(a, b, c) with an index, overflow pages and interior pages.
//
// Built with FUZZ_FILE_OOM (the target fuzz_file_oom), the writes run with the Nth
// allocation failing, N taken from bytes 96-97 of the image (unused on page 1, so the
// fuzzer varies the failure point and the damage together). A file that passed the
// integrity check before, and whose schema table's rows agree with the schema loaded
// from them, must pass the check again after the failed writes.
//
// The scratch folder is made under $TMPDIR (default /tmp): point it at a memory file
// system for long runs.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ombrex.h"
#include "sql/build.h"
#include "util/hash.h"
#include "util/testhooks.h"
#include "util/util.h"
#include "vm/connection.h"

#ifdef FUZZ_FILE_OOM
static const bool kOom = true;
#else
static const bool kOom = false;
#endif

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

// The writes of the out-of-memory mode: one transaction with rows on overflow pages,
// then statements that each commit on their own.
static const char *const kOomStatements[] = {
    "BEGIN; INSERT INTO t SELECT a + 1000, b || b || b || b, c FROM t; "
    "UPDATE t SET b = b || 'yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy' "
    "WHERE a % 3 = 0; COMMIT",
    "DELETE FROM t WHERE a % 2 = 1",
    "CREATE INDEX tc ON t(c)",
    "DROP TABLE t",
    "VACUUM",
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

// Whether every row of the main schema table that names a tree (its rootpage) agrees
// with the schema the connection loaded from it: a table or index of that root, with the
// row's type and name, whose table the row's tbl_name names. The integrity check does
// not compare the rows with what they loaded, and DROP TABLE and DROP INDEX find a
// tree's rows by those names: a row the load skipped (a stored CREATE that does not
// compile, an index row that no table's constraint makes, a second row of one name)
// loses its tree to unused pages when its tbl_name's table is dropped, and a table row
// whose tbl_name is damaged outlives its table and names a freed page. That is damage
// the file brought, not one the writes made.
static bool rowsAgreeWithSchema(ombrex *db) {
  char **azResult = nullptr;
  int nRow = 0, nCol = 0;
  if (ombrex_get_table(db, "SELECT type, name, tbl_name, rootpage FROM ombrex_master",
                       &azResult, &nRow, &nCol, nullptr) != OMBREX_OK ||
      (nRow > 0 && nCol != 4)) {
    ombrex_free_table(azResult);
    return false;
  }
  const DatabaseEntry *pDb = &db->dbs[0];
  bool all = true;
  for (int i = 1; all && i <= nRow; i++) {
    char **row = azResult + 4 * i;
    int root = row[3] ? atoi(row[3]) : 0;
    if (root == 0) continue;  // views and triggers own no tree
    const char *zType = nullptr, *zName = nullptr, *zTable = nullptr;
    for (HashEntry *e = ombrexHashFirst(&pDb->tables); e && !zType; e = ombrexHashNext(e)) {
      const Table *pTab = (const Table *)ombrexHashData(e);
      if (pTab->rootPage == root) zType = "table", zName = zTable = pTab->name;
    }
    for (HashEntry *e = ombrexHashFirst(&pDb->indices); e && !zType; e = ombrexHashNext(e)) {
      const Index *pIdx = (const Index *)ombrexHashData(e);
      if (pIdx->rootPage == root) zType = "index", zName = pIdx->name, zTable = pIdx->table->name;
    }
    all = zType != nullptr && row[0] && strcmp(row[0], zType) == 0 && row[1] &&
          strcmp(row[1], zName) == 0 && row[2] && strcmp(row[2], zTable) == 0;
  }
  ombrex_free_table(azResult);
  return all;
}

// Whether the file's integrity check says "ok" (false when it cannot be opened or run)
// and, with wholeSchema, the rows of its schema table agree with the loaded schema.
static bool checksOk(const char *zFile, bool wholeSchema) {
  ombrex *db = ombrex_open(zFile, 0, nullptr);
  if (db == nullptr) return false;
  bool ok = false;
  char **azResult = nullptr;
  int nRow = 0, nCol = 0;
  if (ombrex_get_table(db, "PRAGMA integrity_check", &azResult, &nRow, &nCol, nullptr) ==
          OMBREX_OK &&
      nRow == 1 && nCol == 1) {
    ok = azResult[1] != nullptr && strcmp(azResult[1], "ok") == 0;
  }
  ombrex_free_table(azResult);
  if (ok && wholeSchema) ok = rowsAgreeWithSchema(db);
  ombrex_close(db);
  return ok;
}

// Whether the file holds exactly these bytes.
static bool sameImage(const char *zFile, const uint8_t *data, size_t size) {
  FILE *f = fopen(zFile, "rb");
  if (!f) return false;
  bool same = true;
  uint8_t buf[4096];
  size_t at = 0, n;
  while (same && (n = fread(buf, 1, sizeof(buf), f)) > 0) {
    same = at + n <= size && memcmp(buf, data + at, n) == 0;
    at += n;
  }
  fclose(f);
  return same && at == size;
}

// Runs one statement text; every failure has a message and every success none.
static void runChecked(ombrex *db, const char *zSql) {
  char *zErr = nullptr;
  int rc = ombrex_exec(db, zSql, rowCallback, nullptr, &zErr);
  if (rc != OMBREX_OK && zErr == nullptr) abort();
  if (rc == OMBREX_OK && zErr != nullptr) abort();
  ombrex_freemem(zErr);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *zTmp = getenv("TMPDIR");
  char dir[512];
  snprintf(dir, sizeof(dir), "%s/ombrex-fuzz-XXXXXX", zTmp && zTmp[0] ? zTmp : "/tmp");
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
  bool soundBefore = kOom && checksOk(kFile, true);
  // Opening an old format level upgrades the file; what the writes meet is the file as
  // that left it, which must be sound in its own right (rows that the old level's load
  // skipped are read from then on).
  if (soundBefore && !sameImage(kFile, data, size)) soundBefore = checksOk(kFile, true);
  ombrex_malloc_failed = 0;
  char *zErr = nullptr;
  ombrex *db = ombrex_open(kFile, 0, &zErr);
  if (db == nullptr && zErr == nullptr) abort();  // a refused file says why
  ombrex_freemem(zErr);
  if (db) {
    if (kOom) {
      int n = size >= 98 ? (data[96] | (data[97] << 8)) % 4000 + 1 : 1;
      ombrexTestMallocCountdown = n;
      for (const char *zSql : kOomStatements) runChecked(db, zSql);
      ombrexTestMallocCountdown = 0;
    } else {
      for (const char *zSql : kStatements) runChecked(db, zSql);
    }
    ombrex_close(db);
  }
  ombrex_malloc_failed = 0;
  // A failed allocation may cost a write; it never damages a sound file.
  if (soundBefore && !checksOk(kFile, false)) abort();
  // The statements add a bounded amount of data per row: a file that grows far beyond
  // that followed a damaged page number (a write at page 65002 of a 20-page file).
  struct stat st;
  if (stat(kFile, &st) == 0 && (long long)st.st_size > 16 * (long long)size + 256 * 1024) abort();
  unlink(kFile);
  unlink("image.db-journal");
  return 0;
}
