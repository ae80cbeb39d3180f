// The library interface: version lookups and hooks; schema loading (replaying the
// CREATE statements stored in each schema table, and rebuilding databases of old
// format levels); the connection and statement calls (open, compile, step, reset,
// finalize, exec, close); and the record of upward calls that open installs.
#include "api/main.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "storage/btree.h"
#include "storage/btree_rb.h"
#include "sql/build.h"
#include "vm/func.h"
#include "os/os.h"
#include "sql/parse.h"
#include "api/vacuum.h"
#include "util/printf.h"
#include "util/util.h"
#include "vm/vdbe.h"

extern "C" {
const char *ombrex_libversion(void) { return ombrex_version; }
const char *ombrex_libencoding(void) { return ombrex_encoding; }

// A null connection is refused by every entry point: the getters answer 0, the setters
// do nothing, and compile and exec report OMBREX_MISUSE through the safety check.
int ombrex_last_insert_rowid(ombrex *db) { return db ? db->lastRowid : 0; }
int ombrex_changes(ombrex *db) { return db ? db->changeCount : 0; }
int ombrex_last_statement_changes(ombrex *db) { return db ? db->lastStatementChanges : 0; }

void ombrex_interrupt(ombrex *db) {
  if (db) db->flags |= FLAG_INTERRUPT;
}

void ombrex_busy_handler(ombrex *db, int (*xBusy)(void *, const char *, int), void *pArg) {
  if (db == nullptr) return;
  db->busyHandler = xBusy;
  db->busyArg = pArg;
}

void ombrex_busy_timeout(ombrex *db, int ms) {
  if (db == nullptr) return;
  if (ms > 0) {
    db->busyHandler = ombrexBusyTimeoutCallback;
    db->busyArg = (void *)(intptr_t)ms;
  } else {
    db->busyHandler = nullptr;
    db->busyArg = nullptr;
  }
}

void *ombrex_trace(ombrex *db, void (*xTrace)(void *, const char *), void *pArg) {
  if (db == nullptr) return nullptr;
  void *old = db->traceArg;
  db->traceHook = xTrace;
  db->traceArg = pArg;
  return old;
}

void *ombrex_commit_hook(ombrex *db, int (*xCommit)(void *), void *pArg) {
  if (db == nullptr) return nullptr;
  void *old = db->commitArg;
  db->commitHook = xCommit;
  db->commitArg = pArg;
  return old;
}

void ombrex_progress_handler(ombrex *db, int nOps, int (*xProgress)(void *), void *pArg) {
  if (db == nullptr) return;
  if (nOps > 0) {
    db->progressHandler = xProgress;
    db->progressOps = nOps;
    db->progressArg = pArg;
  } else {
    db->progressHandler = nullptr;
    db->progressOps = 0;
    db->progressArg = nullptr;
  }
}
}  // extern "C"

int ombrexBusyTimeoutCallback(void *pArg, const char *, int count) {
  static const unsigned char kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 50};
  static const unsigned short kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kCount = (int)sizeof(kDelays);
  int timeout = (int)(intptr_t)pArg;
  int delay, prior;
  if (count <= kCount) {
    delay = kDelays[count - 1];
    prior = kTotals[count - 1];
  } else {
    delay = 100;
    prior = kTotals[kCount - 1] + kDelays[kCount - 1] + (count - kCount - 1) * 100;
  }
  if (prior + delay > timeout) {
    delay = timeout - prior;
    if (delay <= 0) return 0;
  }
  ombrexOsSleep(delay);
  return 1;
}

// ---------------------------------------------------------------------------
// Opening, compiling, stepping, running text and closing.
// ---------------------------------------------------------------------------

// Reads an optionally signed decimal integer; anything after the digits is ignored.
static int decimalValue(const char *z) {
  int neg = 0;
  unsigned v = 0;
  if (*z == '-' || *z == '+') neg = *z++ == '-';
  while (ombrexIsDigit((unsigned char)*z)) v = v * 10 + (unsigned)(*z++ - '0');
  return (int)(neg ? 0u - v : v);
}

// Returns: a heap copy of z with every double quote doubled. Caller frees with:
// ombrexFree.
static char *quoteIdentifier(const char *z) {
  int n = 0;
  for (const char *p = z; *p; p++) n += *p == '"' ? 2 : 1;
  char *zOut = (char *)ombrexMallocRaw(n + 1);
  if (zOut == nullptr) return nullptr;
  int j = 0;
  for (const char *p = z; *p; p++) {
    zOut[j++] = *p;
    if (*p == '"') zOut[j++] = '"';
  }
  zOut[j] = 0;
  return zOut;
}

static const char kMasterName[] = "ombrex_master";
static const char kTempMasterName[] = "ombrex_temp_master";
static const char kMasterSchema[] =
    "CREATE TABLE ombrex_master(\n"
    "  type text,\n"
    "  name text,\n"
    "  tbl_name text,\n"
    "  rootpage integer,\n"
    "  sql text\n"
    ")";
static const char kTempMasterSchema[] =
    "CREATE TEMP TABLE ombrex_temp_master(\n"
    "  type text,\n"
    "  name text,\n"
    "  tbl_name text,\n"
    "  rootpage integer,\n"
    "  sql text\n"
    ")";

void ombrexRollbackAll(Connection *db) {
  for (int i = 0; i < db->dbCount; i++) {
    DatabaseEntry *e = &db->dbs[i];
    if (e->tree != nullptr) {
      ombrexBtreeRollback(e->tree);
      e->inTransaction = 0;
    }
  }
  ombrexResetInternalSchema(db, 0);
}

// ---- Schema loading -------------------------------------------------------

namespace {
// What the schema-row callback needs: where to report and on which connection.
struct InitData {
  Connection *db;
  char **pzErrMsg;
};
}  // namespace

static void corruptSchema(InitData *pData, const char *zExtra) {
  if (zExtra != nullptr && zExtra[0] != 0) {
    ombrexSetString(pData->pzErrMsg, "malformed database schema", " - ", zExtra,
                    (char *)nullptr);
  } else {
    ombrexSetString(pData->pzErrMsg, "malformed database schema", (char *)nullptr);
  }
}

// The row callback of a schema table: argv holds type, name, rootpage, sql and the
// index of the database being loaded. Replays the stored CREATE statement.
static int initCallback(void *pInit, int argc, char **argv, char **) {
  InitData *pData = (InitData *)pInit;
  if (argv == nullptr) return 0;
  (void)argc;
  if (argv[0] == nullptr) {
    corruptSchema(pData, nullptr);
    return 1;
  }
  switch (argv[0][0]) {
    case 'v':
    case 'i':
    case 't': {
      Connection *db = pData->db;
      if (argv[2] == nullptr || argv[4] == nullptr) {
        corruptSchema(pData, nullptr);
        return 1;
      }
      if (argv[3] != nullptr && argv[3][0] != 0) {
        char *zErr = nullptr;
        db->initDb = decimalValue(argv[4]);
        db->initRootPage = decimalValue(argv[2]);
        int rc = ombrex_exec(db, argv[3], nullptr, nullptr, &zErr);
        db->initDb = 0;
        if (rc != OMBREX_OK) corruptSchema(pData, zErr);
        ombrexFree(zErr);
      } else {
        // An index made by a UNIQUE or PRIMARY KEY constraint: its CREATE TABLE already
        // built it; give it the stored root page unless it has one.
        int iDb = decimalValue(argv[4]);
        if (iDb >= 0 && iDb < db->dbCount) {
          Index *pIndex = ombrexFindIndex(db, argv[1], db->dbs[iDb].name);
          if (pIndex != nullptr && pIndex->rootPage == 0) pIndex->rootPage = decimalValue(argv[2]);
        }
      }
      break;
    }
    default:
      return 1;
  }
  return 0;
}

// Loads the schema of database iDb: the schema table's own record, the meta values,
// then every stored CREATE statement.
static int initOneDatabase(Connection *db, int iDb, char **pzErrMsg) {
  int meta[10];
  char *azArg[6];
  char zDbNum[30];
  InitData initData;
  const char *zMaster = iDb == 1 ? kTempMasterName : kMasterName;

  // The schema table's own definition is not stored in it; replay a made-up row.
  ombrexSafetyOff(db);
  snprintf(zDbNum, sizeof(zDbNum), "%d", iDb);
  azArg[0] = (char *)"table";
  azArg[1] = (char *)zMaster;
  azArg[2] = (char *)"2";
  azArg[3] = (char *)(iDb == 1 ? kTempMasterSchema : kMasterSchema);
  azArg[4] = zDbNum;
  azArg[5] = nullptr;
  initData.db = db;
  initData.pzErrMsg = pzErrMsg;
  // An attached entry left without a tree (its file was refused by an earlier load)
  // keeps that record between loads; replaying it over itself would leave a freed
  // record in the tables hash.
  if (ombrexFindTable(db, zMaster, db->dbs[iDb].name) == nullptr) {
    initCallback(&initData, 5, azArg, nullptr);
  }
  Table *pTab = ombrexFindTable(db, zMaster, db->dbs[iDb].name);
  ombrexSafetyOn(db);
  if (pTab == nullptr) return OMBREX_NOMEM;
  pTab->readOnly = 1;

  DatabaseEntry *pDb = &db->dbs[iDb];
  if (pDb->tree == nullptr) return OMBREX_OK;

  TreeCursor *pCur = nullptr;
  int rc = ombrexBtreeCursor(pDb->tree, 2, 0, &pCur);
  if (rc != OMBREX_OK) {
    ombrexSetString(pzErrMsg, ombrex_error_string(rc), (char *)nullptr);
    return rc;
  }
  rc = ombrexBtreeGetMeta(pDb->tree, meta);
  if (rc != OMBREX_OK) {
    ombrexSetString(pzErrMsg, ombrex_error_string(rc), (char *)nullptr);
    ombrexBtreeCloseCursor(pCur);
    return rc;
  }
  pDb->schemaCookie = meta[1];
  int safety = meta[4] == 0 ? 2 : meta[4];
  if (iDb == 0) {
    db->nextCookie = meta[1];
    // The level is a small count: one that reads as negative is as unknown as 5, not an
    // old level to upgrade (its low byte would pass for one).
    unsigned int level = (unsigned int)meta[2];
    db->fileFormat = (unsigned char)(level == 0 ? 4 : (level > 4 ? 5 : level));
    db->cacheSize = meta[3] == 0 ? DEFAULT_CACHE_SIZE : meta[3];
    db->safetyLevel = (unsigned char)safety;
    if ((meta[6] == 1 || meta[6] == 2) && db->tempStore == 0) db->tempStore = (unsigned char)meta[6];
    if (level > 4) {
      ombrexBtreeCloseCursor(pCur);
      ombrexSetString(pzErrMsg, "unsupported file format", (char *)nullptr);
      return OMBREX_ERROR;
    }
  } else if (iDb >= 2 && (meta[2] != db->fileFormat || db->fileFormat < 4)) {
    ombrexBtreeCloseCursor(pCur);
    if (meta[2] == 0) {
      ombrexSetString(pzErrMsg, "cannot attach empty database: ", pDb->name, (char *)nullptr);
    } else {
      ombrexSetString(pzErrMsg, "incompatible file format in auxiliary database: ", pDb->name,
                      (char *)nullptr);
    }
    ombrexBtreeClose(pDb->tree);
    pDb->tree = nullptr;
    return OMBREX_FORMAT;
  }
  ombrexBtreeSetCacheSize(pDb->tree, db->cacheSize);
  ombrexBtreeSetSafetyLevel(pDb->tree, safety);

  // Replay every stored CREATE statement; an old format needs tables before indices.
  ombrexSafetyOff(db);
  // The database name is an identifier in double quotes; an inner quote is doubled,
  // so an ATTACH name can never change what the query says.
  char *zQuoted = quoteIdentifier(pDb->name);
  char *zSql = ombrexMPrintf("SELECT type, name, rootpage, sql, %d FROM \"%z\".%s%s", iDb,
                             zQuoted, zMaster,
                             db->fileFormat < 2
                                 ? " WHERE type IN ('table', 'index') ORDER BY CASE type "
                                   "WHEN 'table' THEN 0 ELSE 1 END"
                                 : "");
  if (zSql != nullptr) {
    // The loader's own query reads the schema table; the application's authorizer is
    // not asked about it (a refusal would leave the connection without a schema).
    ombrexAuthFn savedAuth = db->authorizer;
    db->authorizer = nullptr;
    rc = ombrex_exec(db, zSql, initCallback, &initData, nullptr);
    db->authorizer = savedAuth;
    ombrexFree(zSql);
    // The query runs without a message of its own: a row of an unknown kind stops it
    // (OMBREX_ABORT) and a storage error ends it, both silently. The load must not fail
    // without saying why.
    if (rc != OMBREX_OK && pzErrMsg != nullptr && *pzErrMsg == nullptr) {
      ombrexSetString(pzErrMsg,
                      rc == OMBREX_ABORT ? "malformed database schema" : ombrex_error_string(rc),
                      (char *)nullptr);
    }
  } else {
    rc = OMBREX_NOMEM;
  }
  ombrexSafetyOn(db);
  ombrexBtreeCloseCursor(pCur);
  if (ombrexMallocFailed()) {
    ombrexSetString(pzErrMsg, "out of memory", (char *)nullptr);
    rc = OMBREX_NOMEM;
    ombrexResetInternalSchema(db, 0);
  }
  if (rc == OMBREX_OK) {
    pDb->entryFlags |= DBE_SCHEMA_LOADED;
  } else {
    ombrexResetInternalSchema(db, iDb);
  }
  return rc;
}

// Rebuilds one table of an old-format database so that every row and index entry is
// written in the current format. argv[0] is the table's name.
static int upgradeCallback(void *pInit, int, char **argv, char **) {
  InitData *pData = (InitData *)pInit;
  Connection *db = pData->db;
  if (argv == nullptr || argv[0] == nullptr) return 0;
  // No trigger may fire while the table is rebuilt.
  Trigger *pTriggers = nullptr;
  Table *pTab = ombrexFindTable(db, argv[0], nullptr);
  if (pTab != nullptr) {
    pTriggers = pTab->triggers;
    pTab->triggers = nullptr;
  }
  char *zErr = nullptr;
  // %q doubles every quote of the name, so a name holding quotes or semicolons stays
  // one literal.
  int rc = ombrex_exec_printf(db,
                              "CREATE TEMP TABLE ombrex_x AS SELECT * FROM '%q'; "
                              "DELETE FROM '%q'; "
                              "INSERT INTO '%q' SELECT * FROM ombrex_x; "
                              "DROP TABLE ombrex_x;",
                              nullptr, nullptr, &zErr, argv[0], argv[0], argv[0]);
  if (zErr != nullptr) {
    ombrexFree(*pData->pzErrMsg);
    *pData->pzErrMsg = zErr;
  }
  // A failed statement may have rolled back and reloaded the schema.
  pTab = ombrexFindTable(db, argv[0], nullptr);
  if (pTab != nullptr) pTab->triggers = pTriggers;
  return rc != OMBREX_OK;
}

int ombrexInit(Connection *db, char **pzErrMsg) {
  if (db->initBusy) return OMBREX_OK;
  int rc = OMBREX_OK;
  db->initBusy = 1;
  for (int i = 0; rc == OMBREX_OK && i < db->dbCount; i++) {
    if ((db->dbs[i].entryFlags & DBE_SCHEMA_LOADED) != 0 || i == 1) continue;
    rc = initOneDatabase(db, i, pzErrMsg);
    if (rc != OMBREX_OK) ombrexResetInternalSchema(db, i);
  }
  // The temp database is always loaded last.
  if (rc == OMBREX_OK && (db->dbs[1].entryFlags & DBE_SCHEMA_LOADED) == 0) {
    rc = initOneDatabase(db, 1, pzErrMsg);
    if (rc != OMBREX_OK) ombrexResetInternalSchema(db, 1);
  }
  db->initBusy = 0;
  if (rc == OMBREX_OK) {
    db->flags |= FLAG_INITIALIZED;
    ombrexCommitInternalChanges(db);
  }
  // A schema reset while the upgrade's own statements run loads the schema again with
  // the old level; the upgrade is never started a second time from inside itself (the
  // nested statement then fails as obsolete and the upgrade reports that).
  if (rc == OMBREX_OK && db->fileFormat < 3 && !db->upgradeBusy) {
    // Levels 1 and 2: rebuild every table, then store level 4.
    char *zErr = nullptr;
    InitData initData;
    char *zHeld = nullptr;
    initData.db = db;
    initData.pzErrMsg = &zHeld;
    // The nested statements enter the library themselves; the caller's safety state
    // comes back afterwards.
    uint32_t savedMagic = db->magic;
    db->magic = CONN_MAGIC_OPEN;
    db->fileFormat = 3;
    db->upgradeBusy = 1;
    rc = ombrex_exec(db, "BEGIN; SELECT name FROM ombrex_master WHERE type='table';",
                     upgradeCallback, &initData, &zErr);
    if (zHeld != nullptr && zErr == nullptr) {
      zErr = zHeld;
      zHeld = nullptr;
    }
    ombrexFree(zHeld);
    if (rc == OMBREX_OK) {
      int meta[10];
      rc = ombrexBtreeGetMeta(db->dbs[0].tree, meta);
      if (rc == OMBREX_OK) {
        meta[2] = 4;
        rc = ombrexBtreeUpdateMeta(db->dbs[0].tree, meta);
      }
      if (rc == OMBREX_OK) rc = ombrex_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    db->upgradeBusy = 0;
    if (rc != OMBREX_OK) {
      // Nothing of a failed upgrade stays: its transaction (and write lock) goes.
      ombrex_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (zErr != nullptr) {
        ombrexSetString(pzErrMsg, "unable to upgrade database to the version 2.6 format",
                        ": ", zErr, (char *)nullptr);
      } else {
        ombrexSetString(pzErrMsg, "unable to upgrade database to the version 2.6 format",
                        (char *)nullptr);
      }
    }
    ombrexFree(zErr);
    if (db->magic == CONN_MAGIC_OPEN) db->magic = savedMagic;
  }
  if (rc != OMBREX_OK) db->flags &= ~FLAG_INITIALIZED;
  return rc;
}

extern "C" {

ombrex *ombrex_open(const char *zFilename, int mode, char **pzErrMsg) {
  (void)mode;
  ApiCallScope mallocScope(nullptr);
  Connection *db = (Connection *)ombrexMalloc(sizeof(Connection));
  if (pzErrMsg != nullptr) *pzErrMsg = nullptr;
  if (db == nullptr) {
    ombrexSetString(pzErrMsg, "out of memory", (char *)nullptr);
    return nullptr;
  }
  mallocScope.adopt(db);
  db->onError = CONFLICT_DEFAULT;
  db->priorNewRowid = 0;
  db->magic = CONN_MAGIC_BUSY;
  db->upcalls = &ombrexLibraryUpcalls;
  db->dbCount = 2;
  db->dbs = db->staticDbs;
  ombrexHashInit(&db->functions, KEY_STRING, 1);
  for (int i = 0; i < 2; i++) {
    ombrexHashInit(&db->staticDbs[i].tables, KEY_STRING, 0);
    ombrexHashInit(&db->staticDbs[i].indices, KEY_STRING, 0);
    ombrexHashInit(&db->staticDbs[i].triggers, KEY_STRING, 0);
    ombrexHashInit(&db->staticDbs[i].foreignKeys, KEY_STRING, 1);
  }
  if (zFilename != nullptr && strcmp(zFilename, ":memory:") == 0) db->tempStore = 2;

  int rc =
      ombrexBtreeFactory(db->tempStore, zFilename, 0, DEFAULT_CACHE_SIZE, &db->dbs[0].tree);
  if (rc != OMBREX_OK) {
    // An allocation failure is reported as such, like every other one during open.
    if (ombrexMallocFailed()) {
      ombrexSetString(pzErrMsg, "out of memory", (char *)nullptr);
    } else {
      ombrexSetString(pzErrMsg, "unable to open database: ", zFilename, (char *)nullptr);
    }
    ombrexHashClear(&db->functions);
    ombrexFree(db);
    return nullptr;
  }
  db->dbs[0].name = (char *)"main";
  db->dbs[1].name = (char *)"temp";
  ombrexRegisterBuiltinFunctions(db);

  rc = ombrexInit(db, pzErrMsg);
  if (rc == OMBREX_OK) ombrexVacuumRemoveStaleCopy(db);
  db->magic = CONN_MAGIC_OPEN;
  if (ombrexMallocFailed()) {
    ombrex_close(db);
    ombrexSetString(pzErrMsg, "out of memory", (char *)nullptr);
    return nullptr;
  }
  if (rc != OMBREX_OK && rc != OMBREX_BUSY) {
    ombrex_close(db);
    return nullptr;
  }
  if (pzErrMsg != nullptr) {
    ombrexFree(*pzErrMsg);
    *pzErrMsg = nullptr;
  }
  return db;
}

void ombrex_close(ombrex *db) {
  if (db == nullptr) return;
  ApiCallScope mallocScope(db);
  db->wantToClose = 1;
  if (ombrexSafetyCheck(db) || ombrexSafetyOn(db)) {
    // A connection marked to close whose last program has just been finalised meets
    // the ERROR state here; it is released then, since nothing can use it any more.
    if (db->programs != nullptr || db->magic != CONN_MAGIC_ERROR) return;
  }
  db->magic = CONN_MAGIC_CLOSED;
  for (int i = 0; i < db->dbCount; i++) {
    DatabaseEntry *pDb = &db->dbs[i];
    if (pDb->tree != nullptr) {
      ombrexBtreeClose(pDb->tree);
      pDb->tree = nullptr;
    }
  }
  ombrexResetInternalSchema(db, 0);
  ombrexFunctionRegistryClear(db);
  for (int i = 0; i < 2; i++) {
    ombrexHashClear(&db->staticDbs[i].tables);
    ombrexHashClear(&db->staticDbs[i].indices);
    ombrexHashClear(&db->staticDbs[i].triggers);
    ombrexHashClear(&db->staticDbs[i].foreignKeys);
  }
  ombrexFree(db);
}

int ombrex_compile(ombrex *db, const char *zSql, const char **pzTail, ombrex_vm **ppVm,
                   char **pzErrMsg) {
  ParseContext sParse;
  ApiCallScope mallocScope(db);
  if (pzErrMsg != nullptr) *pzErrMsg = nullptr;
  if (ppVm != nullptr) *ppVm = nullptr;
  if (zSql == nullptr) zSql = "";  // no text holds no statement
  if (ombrexSafetyOn(db)) goto misuse;
  if (!db->initBusy) {
    if ((db->flags & FLAG_INITIALIZED) == 0) {
      int rc;
      int cnt = 1;
      while ((rc = ombrexInit(db, pzErrMsg)) == OMBREX_BUSY && db->busyHandler != nullptr &&
             db->busyHandler(db->busyArg, "", cnt++) != 0) {
      }
      if (rc != OMBREX_OK) {
        ombrexSafetyOff(db);
        return rc;
      }
      if (pzErrMsg != nullptr) {
        ombrexFree(*pzErrMsg);
        *pzErrMsg = nullptr;
      }
    }
    if (db->fileFormat < 3) {
      ombrexSafetyOff(db);
      ombrexSetString(pzErrMsg, "obsolete database file format", (char *)nullptr);
      return OMBREX_ERROR;
    }
  }
  if (db->programs == nullptr) db->changeCount = 0;
  memset(&sParse, 0, sizeof(sParse));
  sParse.conn = db;
  ombrexRunParser(&sParse, zSql, pzErrMsg);

  if (db->traceHook != nullptr && !db->initBusy) {
    const char *zTail = sParse.tail;
    if (zTail == nullptr || zTail == zSql || zTail[0] == 0) {
      db->traceHook(db->traceArg, zSql);
    } else {
      char *zCopy = ombrexStrNDup(zSql, (int)(zTail - zSql));
      db->traceHook(db->traceArg, zCopy != nullptr ? zCopy : zSql);
      ombrexFree(zCopy);
    }
  }
  if (ombrexMallocFailed()) {
    ombrexSetString(pzErrMsg, "out of memory", (char *)nullptr);
    sParse.resultCode = OMBREX_NOMEM;
    if (sParse.program != nullptr) {
      ombrexVdbeDelete(sParse.program);
      sParse.program = nullptr;
    }
    ombrexRollbackAll(db);
    ombrexResetInternalSchema(db, 0);
    db->flags &= ~FLAG_IN_TRANSACTION;
  }
  if (sParse.resultCode == OMBREX_DONE) sParse.resultCode = OMBREX_OK;
  if (sParse.resultCode != OMBREX_OK && pzErrMsg != nullptr && *pzErrMsg == nullptr) {
    ombrexSetString(pzErrMsg, ombrex_error_string(sParse.resultCode), (char *)nullptr);
  }
  if (sParse.resultCode == OMBREX_SCHEMA) ombrexResetInternalSchema(db, 0);
  // Set after the statement's own work (ATTACH and DETACH change the list while they
  // compile), so that only a later change of the list stops the program.
  if (sParse.program != nullptr) sParse.program->dbListChanges = db->dbListChanges;
  if (ppVm != nullptr) {
    *ppVm = sParse.program;
  } else {
    ombrexVdbeDelete(sParse.program);
  }
  if (pzTail != nullptr) *pzTail = sParse.tail;
  if (ombrexSafetyOff(db)) goto misuse;
  return sParse.resultCode;

misuse:
  if (pzErrMsg != nullptr) {
    ombrexSetString(pzErrMsg, ombrex_error_string(OMBREX_MISUSE), (char *)nullptr);
  }
  return OMBREX_MISUSE;
}

int ombrex_step(ombrex_vm *pVm, int *pN, const char ***pazValue, const char ***pazColName) {
  if (pVm == nullptr || pVm->stateMagic != PROGRAM_READY) return OMBREX_MISUSE;
  Connection *db = pVm->db;
  ApiCallScope mallocScope(db);
  if (ombrexSafetyOn(db)) {
    pVm->rc = OMBREX_MISUSE;
    return OMBREX_MISUSE;
  }
  int rc = pVm->explainMode ? ombrexVdbeList(pVm) : ombrexVdbeExec(pVm);
  if (rc == OMBREX_ROW || rc == OMBREX_DONE) {
    if (pN != nullptr) *pN = pVm->resultColumnCount;
    if (pazColName != nullptr) *pazColName = (const char **)pVm->columnNames;
  } else {
    if (pN != nullptr) *pN = 0;
    if (pazColName != nullptr) *pazColName = nullptr;
  }
  if (pazValue != nullptr) {
    *pazValue = rc == OMBREX_ROW ? (const char **)pVm->resultRow : nullptr;
  }
  if (ombrexSafetyOff(db)) return OMBREX_MISUSE;
  return rc;
}

int ombrex_finalize(ombrex_vm *pVm, char **pzErrMsg) {
  if (pzErrMsg != nullptr) *pzErrMsg = nullptr;
  if (pVm == nullptr) return OMBREX_OK;
  ApiCallScope mallocScope(pVm->db);
  return ombrexVdbeFinalize(pVm, pzErrMsg);
}

int ombrex_reset(ombrex_vm *pVm, char **pzErrMsg) {
  if (pzErrMsg != nullptr) *pzErrMsg = nullptr;
  if (pVm == nullptr) return OMBREX_MISUSE;
  ApiCallScope mallocScope(pVm->db);
  int rc = ombrexVdbeReset(pVm, pzErrMsg);
  ombrexVdbeMakeReady(pVm, -1, 0);
  return rc;
}

int ombrex_exec(ombrex *db, const char *zSql, ombrex_callback xCallback, void *pArg,
                char **pzErrMsg) {
  if (pzErrMsg != nullptr) *pzErrMsg = nullptr;
  if (zSql == nullptr) return OMBREX_OK;
  int nChange = 0;
  int nRetry = 0;
  while (zSql[0] != 0) {
    ombrex_vm *pVm = nullptr;
    const char *zTail = nullptr;
    int rc = ombrex_compile(db, zSql, &zTail, &pVm, pzErrMsg);
    if (rc != OMBREX_OK) {
      ombrexVdbeDelete(pVm);
      return rc;
    }
    if (pVm == nullptr) return OMBREX_OK;
    db->changeCount += nChange;
    int nCol = 0;
    const char **azValue = nullptr;
    const char **azCol = nullptr;
    int nRow = 0;
    while ((rc = ombrex_step(pVm, &nCol, &azValue, &azCol)) == OMBREX_ROW) {
      if (xCallback != nullptr && xCallback(pArg, nCol, (char **)azValue, (char **)azCol)) {
        ombrex_finalize(pVm, nullptr);
        return OMBREX_ABORT;
      }
      nRow++;
    }
    if (rc == OMBREX_DONE && nRow == 0 && (db->flags & FLAG_EMPTY_RESULT_CALLBACKS) != 0 &&
        xCallback != nullptr) {
      xCallback(pArg, nCol, nullptr, (char **)azCol);
    }
    if (pzErrMsg != nullptr && *pzErrMsg != nullptr) {
      ombrexFree(*pzErrMsg);
      *pzErrMsg = nullptr;
    }
    rc = ombrex_finalize(pVm, pzErrMsg);
    if (rc == OMBREX_SCHEMA && nRetry < 2) {
      nRetry++;
      if (pzErrMsg != nullptr) {
        ombrexFree(*pzErrMsg);
        *pzErrMsg = nullptr;
      }
      continue;
    }
    if (db->programs == nullptr) nChange = db->changeCount;
    nRetry = 0;
    zSql = zTail;
    while (ombrexIsSpace((unsigned char)zSql[0])) zSql++;
    if (rc != OMBREX_OK) return rc;
  }
  return OMBREX_OK;
}

int ombrex_exec_vprintf(ombrex *db, const char *zFormat, ombrex_callback xCallback, void *pArg,
                        char **pzErrMsg, va_list ap) {
  char *zSql = ombrex_vmprintf(zFormat, ap);
  if (zSql == nullptr) {
    // Out of memory: nothing runs; the flag tells the next statement.
    if (pzErrMsg != nullptr) *pzErrMsg = nullptr;
    return OMBREX_OK;
  }
  int rc = ombrex_exec(db, zSql, xCallback, pArg, pzErrMsg);
  ombrex_freemem(zSql);
  return rc;
}

int ombrex_exec_printf(ombrex *db, const char *zFormat, ombrex_callback xCallback, void *pArg,
                       char **pzErrMsg, ...) {
  va_list ap;
  va_start(ap, pzErrMsg);
  int rc = ombrex_exec_vprintf(db, zFormat, xCallback, pArg, pzErrMsg, ap);
  va_end(ap);
  return rc;
}

}  // extern "C"

const ConnectionUpcalls ombrexLibraryUpcalls = {
    ombrexInit,
    ombrexResetInternalSchema,
    ombrexCommitInternalChanges,
    ombrexRollbackInternalChanges,
    ombrexRollbackAll,
    ombrexRunVacuum,
    ombrex_close,
};
