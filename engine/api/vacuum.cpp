// VACUUM: rebuilds the main database file without free pages. The statement compiles
// to one Vacuum operation (sql/build.cpp); when it runs, the virtual machine calls
// ombrexRunVacuum through the connection's record of upward calls. The rebuild writes a complete copy of
// the database into a fresh temporary database in the same directory, through the
// library's own public calls on a second connection (every CREATE statement replayed,
// every row re-inserted as SQL text), then copies that file's pages over the original
// inside one transaction of the caller's connection.
//
// Every name and value placed into generated SQL is quoted (single quotes, inner
// quotes doubled), so stored text can never change which statements run.
#include "api/vacuum.h"

#include <string.h>

#include "sql/build.h"
#include "storage/btree.h"
#include "os/os.h"
#include "util/printf.h"
#include "os/random.h"
#include "util/util.h"
#include "vm/vdbe.h"

namespace {

// A growing heap text for one generated statement.
struct TextBuf {
  char *z = nullptr;
  int used = 0;
  int size = 0;
  bool failed = false;
};

// What the row callbacks of the copy need.
struct VacuumState {
  Connection *dbOld;
  Connection *dbNew;
  const char *zTable;  // table whose rows are being copied
  int rc;              // result of the last row-level statement
  char *zErr;          // message of the last failed statement (ombrexFree)
};

}  // namespace

static void appendText(TextBuf *b, const char *z, int n) {
  if (b->failed) return;
  if (n < 0) n = (int)strlen(z);
  if (b->used + n + 1 > b->size) {
    long long want = (long long)b->size * 2 + n + 100;
    if (want > 0x7fffffff) {
      b->failed = true;
      return;
    }
    char *zNew = (char *)ombrexRealloc(b->z, want);
    if (zNew == nullptr) {
      b->failed = true;
      return;
    }
    b->z = zNew;
    b->size = (int)want;
  }
  memcpy(b->z + b->used, z, (size_t)n);
  b->used += n;
  b->z[b->used] = 0;
}

// Appends z in single quotes with every inner quote doubled, or NULL for null.
static void appendQuoted(TextBuf *b, const char *z) {
  if (z == nullptr) {
    appendText(b, "NULL", 4);
    return;
  }
  appendText(b, "'", 1);
  for (;;) {
    const char *q = strchr(z, '\'');
    if (q == nullptr) break;
    appendText(b, z, (int)(q - z) + 1);
    appendText(b, "'", 1);
    z = q + 1;
  }
  appendText(b, z, -1);
  appendText(b, "'", 1);
}

// Runs zSql on db; a failure's message replaces the one held in *pzErr.
static int execInto(Connection *db, const char *zSql, ombrex_callback xCallback, void *pArg,
                    char **pzErr) {
  char *zMsg = nullptr;
  int rc = ombrex_exec(db, zSql, xCallback, pArg, &zMsg);
  if (zMsg != nullptr) {
    ombrexFree(*pzErr);
    *pzErr = zMsg;
  }
  return rc;
}

// One row of a table of the old database: insert it into the new one.
static int copyRowCallback(void *pArg, int argc, char **argv, char **) {
  VacuumState *p = (VacuumState *)pArg;
  if (argv == nullptr) return 0;
  TextBuf b;
  appendText(&b, "INSERT INTO ", -1);
  appendQuoted(&b, p->zTable);
  appendText(&b, " VALUES(", -1);
  for (int i = 0; i < argc; i++) {
    if (i > 0) appendText(&b, ",", 1);
    appendQuoted(&b, argv[i]);
  }
  appendText(&b, ")", 1);
  if (b.failed) {
    ombrexFree(b.z);
    p->rc = OMBREX_NOMEM;
    return 1;
  }
  p->rc = execInto(p->dbNew, b.z, nullptr, nullptr, &p->zErr);
  ombrexFree(b.z);
  return p->rc != OMBREX_OK;
}

// One schema row (type, name, sql) of the old database: create the object in the new
// one and, for a table, copy its rows.
static int copySchemaCallback(void *pArg, int argc, char **argv, char **) {
  VacuumState *p = (VacuumState *)pArg;
  if (argv == nullptr || argc < 3 || argv[2] == nullptr) return 0;
  p->rc = execInto(p->dbNew, argv[2], nullptr, nullptr, &p->zErr);
  if (p->rc == OMBREX_OK && argv[0] != nullptr && strcmp(argv[0], "table") == 0 &&
      argv[1] != nullptr) {
    // Qualified: a temp table of the same name (created while another connection
    // added the main one) would otherwise be read in its place.
    char *zSql = ombrexMPrintf("SELECT * FROM main.'%q'", argv[1]);
    if (zSql == nullptr) {
      p->rc = OMBREX_NOMEM;
      return 1;
    }
    const char *zSaved = p->zTable;
    p->zTable = argv[1];
    int rc = execInto(p->dbOld, zSql, copyRowCallback, p, &p->zErr);
    p->zTable = zSaved;
    ombrexFree(zSql);
    // A stop requested by the row callback comes back as OMBREX_ABORT; the row's own
    // code is already recorded.
    if (rc != OMBREX_OK && rc != OMBREX_ABORT) p->rc = rc;
  }
  return p->rc != OMBREX_OK;
}

// True for an optional minus sign followed by one or more digits.
static bool isPlainInteger(const char *z) {
  if (z == nullptr) return false;
  if (*z == '-') z++;
  if (!ombrexIsDigit(*z)) return false;
  while (ombrexIsDigit(*z)) z++;
  return *z == 0;
}

// Copies one stored setting: every value "PRAGMA name;" gives on the old database is
// set on the new one.
namespace {
struct PragmaCopy {
  Connection *dbNew;
  const char *zName;
  int rc;
  char *zErr;
};
}  // namespace

static int copyPragmaCallback(void *pArg, int argc, char **argv, char **) {
  PragmaCopy *p = (PragmaCopy *)pArg;
  if (argv == nullptr || argc < 1 || !isPlainInteger(argv[0])) return 0;
  char *zSql = ombrexMPrintf("PRAGMA %s=%s;", p->zName, argv[0]);
  if (zSql == nullptr) {
    p->rc = OMBREX_NOMEM;
    return 1;
  }
  p->rc = execInto(p->dbNew, zSql, nullptr, nullptr, &p->zErr);
  ombrexFree(zSql);
  return p->rc != OMBREX_OK;
}

int ombrexVacuumCopy(Connection *dbOld, Connection *dbNew, char **pzErr) {
  *pzErr = nullptr;
  static const char *const azPragma[] = {"default_synchronous", "default_cache_size"};
  for (const char *zName : azPragma) {
    PragmaCopy pc = {dbNew, zName, OMBREX_OK, nullptr};
    char *zSql = ombrexMPrintf("PRAGMA %s;", zName);
    if (zSql == nullptr) return OMBREX_NOMEM;
    int rc = execInto(dbOld, zSql, copyPragmaCallback, &pc, &pc.zErr);
    ombrexFree(zSql);
    if (pc.rc != OMBREX_OK) rc = pc.rc;
    if (rc != OMBREX_OK) {
      *pzErr = pc.zErr;
      return rc;
    }
    ombrexFree(pc.zErr);
  }

  // Tables, indices and triggers first; views last, once all they read exists.
  VacuumState s = {dbOld, dbNew, nullptr, OMBREX_OK, nullptr};
  int rc = execInto(dbOld,
                    "SELECT type, name, sql FROM ombrex_master WHERE sql NOT NULL AND "
                    "type!='view' UNION ALL SELECT type, name, sql FROM ombrex_master WHERE "
                    "sql NOT NULL AND type=='view'",
                    copySchemaCallback, &s, &s.zErr);
  *pzErr = s.zErr;
  if (rc == OMBREX_ABORT) {
    // Stopped by a callback: the statement that failed has its code recorded.
    return s.rc == OMBREX_INTERRUPT ? OMBREX_INTERRUPT : OMBREX_ERROR;
  }
  if (rc != OMBREX_OK) return rc;
  return s.rc;
}

// Creates the temporary database: the database's path followed by "-vacuum", holding
// page 1 alone in the byte order of the database (ombrexBtreeCreateLike), so that the
// copy is written in that order and its pages can replace the database's own. The
// caller holds the database's write lock. A file of that name is a copy left by a
// VACUUM that was killed (a running VACUUM creates its copy only under that lock and
// holds it until the copy has lost its name, see below): it is removed first.
// Returns: the name (ombrexFree), or null: the file cannot be created (*pRc
// OMBREX_ERROR), out of memory, or it could not be written (*pRc the code).
static char *createTempDatabase(Tree *pModel, const char *zPath, int *pRc) {
  *pRc = OMBREX_ERROR;
  char *zName = ombrexMPrintf("%s-vacuum", zPath);
  if (zName == nullptr) return nullptr;
  if (ombrexOsFileExists(zName)) ombrexOsDelete(zName);
  int rc = ombrexBtreeCreateLike(pModel, zName);
  if (rc == OMBREX_OK) return zName;
  if (rc != OMBREX_CANTOPEN) *pRc = rc;
  ombrexFree(zName);
  return nullptr;
}

// The copy needs no rollback journal (a failed rebuild throws the whole file away), and
// its name is removed as soon as it is open: the file lives on through the open handle
// and the system frees it when that goes, however the process ends, so a VACUUM that is
// killed leaves nothing behind (only one killed between the creation and the open can
// leave its page-1 file, which the next opener or VACUUM removes). The connection's main
// tree is replaced by one without a journal on the same file, and its schema is loaded
// again from it.
static int detachCopyFromItsName(Connection *dbNew, const char *zTemp) {
  Tree *pTree = nullptr;
  int rc = ombrexBtreeOpen(zTemp, 1, DEFAULT_CACHE_SIZE, &pTree);
  if (rc != OMBREX_OK) return rc;
  ombrexBtreeClose(dbNew->dbs[0].tree);
  dbNew->dbs[0].tree = pTree;
  ombrexResetInternalSchema(dbNew, 0);
  ombrexOsDelete(zTemp);
  return OMBREX_OK;
}

int ombrexRunVacuum(char **pzErrMsg, Connection *db) {
  if (db->flags & FLAG_IN_TRANSACTION) {
    ombrexSetString(pzErrMsg, "cannot VACUUM from within a transaction", (char *)nullptr);
    return OMBREX_ERROR;
  }
  if (db->flags & FLAG_INTERRUPT) return OMBREX_INTERRUPT;
  const char *zFilename = db->dbs[0].tree ? ombrexBtreeGetFilename(db->dbs[0].tree) : nullptr;
  if (zFilename == nullptr || zFilename[0] == 0) return OMBREX_OK;  // in memory

  int rc = OMBREX_OK;
  char *zExecErr = nullptr;  // message of a failed ombrex_exec
  bool began = false;
  char *zOpenErr = nullptr;
  Connection *dbNew = nullptr;
  char *zTemp = nullptr;
  // The write lock comes first: while it is held no other connection's VACUUM is
  // between creating its copy and removing the copy's name, so a file of that name
  // is stale (the same reasoning lets an opener remove one, ombrexVacuumRemoveStaleCopy).
  rc = execInto(db, "BEGIN", nullptr, nullptr, &zExecErr);
  if (rc != OMBREX_OK) goto vacuum_cleanup;
  began = true;
  {
    int rcCreate = OMBREX_OK;
    zTemp = createTempDatabase(db->dbs[0].tree, zFilename, &rcCreate);
    if (zTemp == nullptr) {
      if (ombrexMallocFailed()) {
        rc = OMBREX_NOMEM;
      } else {
        ombrexSetString(pzErrMsg,
                        "unable to create a temporary database file in the same directory as "
                        "the original database",
                        (char *)nullptr);
        rc = rcCreate;
      }
      goto vacuum_cleanup;
    }
  }
  dbNew = ombrex_open(zTemp, 0, &zOpenErr);
  if (dbNew == nullptr) {
    ombrexOsDelete(zTemp);
    ombrexSetString(pzErrMsg, "unable to open a temporary database at ", zTemp, " - ",
                    zOpenErr ? zOpenErr : ombrex_error_string(OMBREX_CANTOPEN),
                    (char *)nullptr);
    ombrexFree(zOpenErr);
    rc = OMBREX_ERROR;
    goto vacuum_cleanup;
  }
  ombrexFree(zOpenErr);
  rc = detachCopyFromItsName(dbNew, zTemp);
  if (rc != OMBREX_OK) {
    ombrexSetString(pzErrMsg, "unable to open a temporary database at ", zTemp, " - ",
                    ombrex_error_string(rc), (char *)nullptr);
    goto vacuum_cleanup;
  }

  rc = execInto(dbNew, "PRAGMA synchronous=off; BEGIN", nullptr, nullptr, &zExecErr);
  if (rc != OMBREX_OK) goto vacuum_cleanup;

  rc = ombrexVacuumCopy(db, dbNew, &zExecErr);
  if (rc != OMBREX_OK) goto vacuum_cleanup;

  // The copy's tables have new root pages. Its schema cookie, counted up from zero
  // while it was built, could by chance equal the database's own, and then another
  // connection would go on using its old schema; the copy takes the next value.
  if (dbNew->dbs[0].inTransaction != 0) {
    int aOld[META_COUNT] = {0};
    int aNew[META_COUNT] = {0};
    rc = ombrexBtreeGetMeta(db->dbs[0].tree, aOld);
    if (rc == OMBREX_OK) rc = ombrexBtreeGetMeta(dbNew->dbs[0].tree, aNew);
    if (rc == OMBREX_OK) {
      aNew[META_SCHEMA_COOKIE] = (int)((unsigned int)aOld[META_SCHEMA_COOKIE] + 1u);  // wraps at the top
      rc = ombrexBtreeUpdateMeta(dbNew->dbs[0].tree, aNew);
    }
    if (rc != OMBREX_OK) {
      ombrexSetString(pzErrMsg, "unable to vacuum database - ", ombrex_error_string(rc),
                      (char *)nullptr);
      goto vacuum_cleanup;
    }
  }

  // The copy is complete: its pages replace the database's own in the open
  // transaction, and the copied file carries its own schema.
  rc = ombrexBtreeCopyFile(db->dbs[0].tree, dbNew->dbs[0].tree);
  if (rc != OMBREX_OK) {
    ombrexSetString(pzErrMsg, "unable to vacuum database - ", ombrex_error_string(rc),
                    (char *)nullptr);
    goto vacuum_cleanup;
  }
  rc = execInto(db, "COMMIT", nullptr, nullptr, &zExecErr);
  ombrexResetInternalSchema(db, 0);

vacuum_cleanup:
  if (rc != OMBREX_OK && zExecErr != nullptr) {
    ombrexSetString(pzErrMsg, "unable to vacuum database - ", zExecErr, (char *)nullptr);
  }
  // Harmless after the COMMIT; otherwise nothing of the database has changed.
  if (began) ombrex_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (dbNew != nullptr) ombrex_close(dbNew);
  if (zTemp != nullptr) ombrexOsDelete(zTemp);
  ombrexFree(zTemp);
  ombrexFree(zExecErr);
  return rc;
}

void ombrexVacuumRemoveStaleCopy(Connection *db) {
  Tree *pTree = db->dbs[0].tree;
  const char *zFilename = pTree ? ombrexBtreeGetFilename(pTree) : nullptr;
  if (zFilename == nullptr || zFilename[0] == 0) return;  // in memory
  char *zName = ombrexMPrintf("%s-vacuum", zFilename);
  if (zName == nullptr) return;
  // Without the write lock (another connection reads or writes, a VACUUM is running,
  // the file is read-only) the copy stays for a later opener or the next VACUUM.
  if (ombrexOsFileExists(zName) && ombrexBtreeBeginTrans(pTree) == OMBREX_OK) {
    ombrexOsDelete(zName);
    ombrexBtreeRollback(pTree);
  }
  ombrexFree(zName);
}
