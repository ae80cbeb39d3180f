// The parse context's helpers, the in-memory schema records, and the DDL statements.
#include "sql/build.h"

#include <stdarg.h>
#include <string.h>

#include "sql/attach.h"
#include "sql/auth.h"
#include "storage/btree.h"
#include "util/hash.h"
#include "util/printf.h"
#include "os/random.h"
#include "sql/select.h"
#include "sql/tokenize.h"
#include "sql/tokens.h"
#include "sql/trigger.h"
#include "util/util.h"
#include "vm/vdbe.h"

// ============================================================================
// Schema records
// ============================================================================

static int formatToken(const void *pToken, ombrexFormatConsumer xConsumer, void *pArg) {
  const Token *tok = (const Token *)pToken;
  if (tok->text == nullptr || tok->length == 0) return 0;
  xConsumer(pArg, tok->text, (int)tok->length);
  return (int)tok->length;
}

static int formatFromItem(const void *pList, int k, ombrexFormatConsumer xConsumer,
                          void *pArg) {
  const SrcList *src = (const SrcList *)pList;
  if (k < 0 || k >= src->count) return 0;
  const char *db = src->items[k].database;
  const char *name = src->items[k].name;
  int count = 0;
  if (db && db[0]) {
    int n = (int)strlen(db);
    xConsumer(pArg, db, n);
    xConsumer(pArg, ".", 1);
    count += n + 1;
  }
  if (name) {
    int n = (int)strlen(name);
    xConsumer(pArg, name, n);
    count += n;
  }
  return count;
}

const FormatRecords ombrexParseTreeRecords = {formatToken, formatFromItem};

void ombrexErrorMsg(ParseContext *pParse, const char *zFormat, ...) {
  pParse->errorCount++;
  ombrexFree(pParse->errorMessage);
  va_list ap;
  va_start(ap, zFormat);
  // null when out of memory
  pParse->errorMessage = ombrexVMPrintfRecords(&ombrexParseTreeRecords, zFormat, ap);
  va_end(ap);
}

// Length of a schema hash key: the terminating zero is part of the key.
static int keyLength(const char *z) { return (int)strlen(z) + 1; }

// Database entries in lookup order: temp, main, then attached 2, 3, ...
static int lookupOrder(int i) { return i < 2 ? i ^ 1 : i; }

// Looks zName up in one hash (`which`) of each database entry in lookup order, or only
// in the entry named zDb when it is given. Returns: the first record found, or null.
static void *findInEntries(Connection *db, const char *zName, const char *zDb,
                           HashTable DatabaseEntry::*which) {
  if (!db || !zName) return nullptr;
  for (int i = 0; i < db->dbCount; i++) {
    DatabaseEntry *e = &db->dbs[lookupOrder(i)];
    if (zDb && (!e->name || ombrexStrICmp(zDb, e->name) != 0)) continue;
    void *p = ombrexHashFind(&(e->*which), zName, keyLength(zName));
    if (p) return p;
  }
  return nullptr;
}

Table *ombrexFindTable(Connection *db, const char *zName, const char *zDb) {
  return (Table *)findInEntries(db, zName, zDb, &DatabaseEntry::tables);
}

Index *ombrexFindIndex(Connection *db, const char *zName, const char *zDb) {
  return (Index *)findInEntries(db, zName, zDb, &DatabaseEntry::indices);
}

Table *ombrexLocateTable(ParseContext *pParse, const char *zName, const char *zDb) {
  Table *p = ombrexFindTable(pParse->conn, zName, zDb);
  if (!p) {
    if (zDb) {
      ombrexErrorMsg(pParse, "no such table: %s.%s", zDb, zName ? zName : "");
    } else {
      ombrexErrorMsg(pParse, "no such table: %s", zName ? zName : "");
    }
  }
  return p;
}

Table *ombrexSrcListLookup(ParseContext *pParse, SrcList *from) {
  Table *p = nullptr;
  if (!from) return nullptr;
  for (int i = 0; i < from->count; i++) {
    SrcListItem *item = &from->items[i];
    p = ombrexLocateTable(pParse, item->name, item->database);
    item->table = p;
  }
  return p;
}

char *ombrexTableNameFromToken(const Token *name) {
  if (!name || !name->text) return nullptr;
  char *z = ombrexStrNDup(name->text, (int)name->length);
  ombrexDequote(z);
  return z;
}

VdbeProgram *ombrexGetVdbe(ParseContext *pParse) {
  if (!pParse->program && pParse->conn) pParse->program = ombrexVdbeCreate(pParse->conn);
  return pParse->program;
}

void ombrexAddIdxKeyType(VdbeProgram *v, const Index *pIdx) {
  if (!v || v->opCount == 0 || !pIdx) return;
  const Table *t = pIdx->table;
  char *z = (char *)ombrexMallocRaw(pIdx->columnCount + 1);
  if (!z) return;
  for (int i = 0; i < pIdx->columnCount; i++) {
    int col = pIdx->columns[i];
    bool isText = t && col >= 0 && col < t->columnCount &&
                  (t->columns[col].sortOrder & SORT_TYPE_MASK) == SORT_TEXT;
    z[i] = isText ? 't' : 'n';
  }
  z[pIdx->columnCount] = 0;
  ombrexVdbeChangeP3(v, -1, z, P3K_OWNED);  // the program takes the string
}

// Takes the index out of its database's indices hash. Removing the key hands back
// whatever was stored under the name; when that is a different index of the same
// name (from another load of the schema) it goes back under its own name.
static void removeIndexFromHash(Connection *db, Index *pIdx) {
  if (!db || pIdx->dbIndex >= db->dbCount) return;
  HashTable *h = &db->dbs[pIdx->dbIndex].indices;
  Index *old = (Index *)ombrexHashInsert(h, pIdx->name, keyLength(pIdx->name), nullptr);
  if (old && old != pIdx) ombrexHashInsert(h, old->name, keyLength(old->name), old);
}

void ombrexDeleteTable(Connection *db, Table *pTable) {
  if (!pTable) return;
  Index *next;
  for (Index *pIdx = pTable->indices; pIdx; pIdx = next) {
    next = pIdx->next;
    removeIndexFromHash(db, pIdx);
    ombrexFree(pIdx);  // one block: record, column numbers and name
  }
  ForeignKey *nextFk;
  for (ForeignKey *fk = pTable->foreignKeys; fk; fk = nextFk) {
    nextFk = fk->nextFrom;
    ombrexFree(fk);  // one block: record, column pairs and strings
  }
  for (int i = 0; i < pTable->columnCount; i++) {
    Column *c = &pTable->columns[i];
    ombrexFree(c->name);
    ombrexFree(c->defaultValue);
    ombrexFree(c->declType);
  }
  ombrexFree(pTable->columns);
  ombrexFree(pTable->name);
  ombrexSelectDelete(pTable->viewSelect);
  ombrexFree(pTable);
}

void ombrexUnlinkAndDeleteIndex(Connection *db, Index *pIdx) {
  if (!pIdx) return;
  Table *t = pIdx->table;
  if (t) {
    for (Index **link = &t->indices; *link; link = &(*link)->next) {
      if (*link == pIdx) {
        *link = pIdx->next;
        break;
      }
    }
  }
  removeIndexFromHash(db, pIdx);
  ombrexFree(pIdx);
}

void ombrexDeleteTriggerStep(TriggerStep *pStep) {
  while (pStep) {
    TriggerStep *next = pStep->next;
    if (pStep->target.owned) ombrexFree((void *)pStep->target.text);
    ombrexExprDelete(pStep->where);
    ombrexExprListDelete(pStep->exprList);
    ombrexSelectDelete(pStep->select);
    ombrexIdListDelete(pStep->idList);
    ombrexFree(pStep);
    pStep = next;
  }
}

void ombrexDeleteTrigger(Trigger *pTrigger) {
  if (!pTrigger) return;
  ombrexDeleteTriggerStep(pTrigger->steps);
  ombrexFree(pTrigger->name);
  ombrexFree(pTrigger->tableName);
  ombrexExprDelete(pTrigger->when);
  ombrexIdListDelete(pTrigger->columns);
  if (pTrigger->nameToken.owned) ombrexFree((void *)pTrigger->nameToken.text);
  ombrexFree(pTrigger);
}

void ombrexResetInternalSchema(Connection *db, int iDb) {
  db->flags &= ~FLAG_INITIALIZED;
  for (int i = iDb; i < db->dbCount; i++) {
    DatabaseEntry *e = &db->dbs[i];
    HashTable tables = e->tables;
    HashTable triggers = e->triggers;
    ombrexHashInit(&e->triggers, KEY_STRING, 0);
    // The index and foreign-key entries go first: their records belong to tables
    // that are freed below. Triggers go before the tables they hang from.
    ombrexHashClear(&e->foreignKeys);
    ombrexHashClear(&e->indices);
    for (HashEntry *h = ombrexHashFirst(&triggers); h; h = ombrexHashNext(h)) {
      Trigger *pTrigger = (Trigger *)ombrexHashData(h);
      if (pTrigger->tableDbIndex != i && pTrigger->tableDbIndex < db->dbCount) {
        // A temp trigger on a table of another database, which may outlive this reset:
        // take the trigger off that table's list first.
        Table *pTab = ombrexFindTable(db, pTrigger->tableName,
                                      db->dbs[pTrigger->tableDbIndex].name);
        Trigger **pp = pTab != nullptr ? &pTab->triggers : nullptr;
        while (pp != nullptr && *pp != nullptr && *pp != pTrigger) pp = &(*pp)->next;
        if (pp != nullptr && *pp != nullptr) *pp = pTrigger->next;
      }
      ombrexDeleteTrigger(pTrigger);
    }
    ombrexHashClear(&triggers);
    ombrexHashInit(&e->tables, KEY_STRING, 0);
    for (HashEntry *h = ombrexHashFirst(&tables); h; h = ombrexHashNext(h)) {
      ombrexDeleteTable(db, (Table *)ombrexHashData(h));
    }
    ombrexHashClear(&tables);
    e->entryFlags &= (unsigned char)~DBE_SCHEMA_LOADED;
    if (iDb > 0) break;
  }
  if (iDb > 0) return;  // one database only; the array stays as it is
  db->flags &= ~FLAG_INTERNAL_CHANGES;

  // Drop the attached entries whose file was closed (DETACH); main and temp stay.
  int kept = 2;
  for (int i = 2; i < db->dbCount; i++) {
    DatabaseEntry *e = &db->dbs[i];
    if (!e->tree) {
      ombrexFree(e->name);
      e->name = nullptr;
      continue;
    }
    if (kept < i) db->dbs[kept] = *e;
    kept++;
  }
  if (kept < db->dbCount) {
    memset(&db->dbs[kept], 0, (size_t)(db->dbCount - kept) * sizeof(DatabaseEntry));
    db->dbCount = kept;
    db->dbListChanges++;
  }
  if (db->dbCount <= 2 && db->dbs != db->staticDbs) {
    memcpy(db->staticDbs, db->dbs, 2 * sizeof(DatabaseEntry));
    ombrexFree(db->dbs);
    db->dbs = db->staticDbs;
  }
}

void ombrexCommitInternalChanges(Connection *db) {
  db->dbs[0].schemaCookie = db->nextCookie;
  db->flags &= ~FLAG_INTERNAL_CHANGES;
}

void ombrexRollbackInternalChanges(Connection *db) {
  if (db->flags & FLAG_INTERNAL_CHANGES) ombrexResetInternalSchema(db, 0);
}

// ============================================================================
// DDL: write bracketing, cookies, CREATE/DROP TABLE and VIEW, transactions,
// CREATE/DROP INDEX and foreign keys.
// ===========================================================================

void ombrexBeginWriteOperation(ParseContext *pParse, int setCheckpoint, int iDb) {
  Connection *db = pParse->conn;
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v == nullptr) return;
  DatabaseEntry *pDb = &db->dbs[iDb];
  if (pDb->entryFlags & DBE_TRANSACTION_CODED) return;
  if (pDb->inTransaction == 0) {
    ombrexVdbeAddOp(v, OP_Transaction, iDb, 0);
    pDb->entryFlags |= DBE_TRANSACTION_CODED;
    if (iDb != 1) {
      ombrexCodeVerifySchema(pParse, iDb);
      // Temporary tables are written under a transaction too.
      ombrexBeginWriteOperation(pParse, setCheckpoint, 1);
    }
  } else if (setCheckpoint) {
    ombrexVdbeAddOp(v, OP_Checkpoint, iDb, 0);
    pDb->entryFlags |= DBE_TRANSACTION_CODED;
  }
}

void ombrexEndWriteOperation(ParseContext *pParse) {
  Connection *db = pParse->conn;
  if (pParse->triggerStack != nullptr) return;
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v == nullptr) return;
  if ((db->flags & FLAG_IN_TRANSACTION) == 0) ombrexVdbeAddOp(v, OP_Commit, 0, 0);
}

void ombrexCodeVerifySchema(ParseContext *pParse, int iDb) {
  Connection *db = pParse->conn;
  if (iDb == 1) return;
  DatabaseEntry *pDb = &db->dbs[iDb];
  if (pDb->entryFlags & DBE_COOKIE_VERIFIED) return;
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v == nullptr) return;
  // The cookie is a value, not a jump target: set after the operation is added, so that
  // a negative cookie is never taken for a label and replaced by an address.
  int addr = ombrexVdbeCurrentAddr(v);
  ombrexVdbeAddOp(v, OP_VerifyCookie, iDb, 0);
  if (ombrexVdbeCurrentAddr(v) > addr) ombrexVdbeGetOp(v, addr)->p2 = pDb->schemaCookie;
  pDb->entryFlags |= DBE_COOKIE_VERIFIED;
}

void ombrexChangeCookie(Connection *db, VdbeProgram *v) {
  // Once per transaction: later changes of the same transaction reuse the new value.
  if (db->nextCookie != db->dbs[0].schemaCookie) return;
  unsigned char r;
  ombrexRandomness(1, &r);
  // The cookie only has to differ from the one before: a file's value near the top of
  // the range wraps around rather than overflows.
  db->nextCookie = (int)((unsigned int)db->dbs[0].schemaCookie + r + 1u);
  db->flags |= FLAG_INTERNAL_CHANGES;
  ombrexVdbeAddOp(v, OP_Integer, db->nextCookie, 0);
  ombrexVdbeAddOp(v, OP_SetCookie, 0, 0);
}

void ombrexOpenMasterTable(VdbeProgram *v, int iDb) {
  ombrexVdbeAddOp(v, OP_Integer, iDb, 0);
  ombrexVdbeAddOp(v, OP_OpenWrite, 0, 2);
}

static const char *masterName(int iDb) {
  return iDb == 1 ? "ombrex_temp_master" : "ombrex_master";
}

// ---- CREATE TABLE ---------------------------------------------------------

void ombrexStartTable(ParseContext *pParse, Token *pStart, Token *pName, int isTemp,
                      int isView) {
  Connection *db = pParse->conn;
  pParse->firstToken = *pStart;
  pParse->firstToken.owned = 0;
  char *zName = ombrexTableNameFromToken(pName);
  if (zName == nullptr) return;
  if (db->initBusy && db->initDb == 1) isTemp = 1;

  int code;
  if (isView) {
    code = isTemp ? OMBREX_ACTION_CREATE_TEMP_VIEW : OMBREX_ACTION_CREATE_VIEW;
  } else {
    code = isTemp ? OMBREX_ACTION_CREATE_TEMP_TABLE : OMBREX_ACTION_CREATE_TABLE;
  }
  const char *zDbName = isTemp ? "temp" : "main";
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_INSERT, masterName(isTemp ? 1 : 0), nullptr,
                      zDbName) ||
      ombrexAuthCheck(pParse, code, zName, nullptr, zDbName)) {
    ombrexFree(zName);
    return;
  }

  // The temp database is opened by its first table.
  if (isTemp && db->dbs[1].tree == nullptr && !pParse->explainMode) {
    int rc = ombrexBtreeFactory(db->tempStore, nullptr, 0, DEFAULT_CACHE_SIZE, &db->dbs[1].tree);
    if (rc != OMBREX_OK) {
      ombrexErrorMsg(pParse,
                     "unable to open a temporary database file for storing temporary tables");
      pParse->resultCode = rc;
      ombrexFree(zName);
      return;
    }
    if (db->flags & FLAG_IN_TRANSACTION) {
      rc = ombrexBtreeBeginTrans(db->dbs[1].tree);
      if (rc != OMBREX_OK) {
        ombrexErrorMsg(pParse, "unable to get a write lock on the temporary database file");
        pParse->resultCode = rc;
        ombrexFree(zName);
        return;
      }
      db->dbs[1].inTransaction = 1;
    }
  }

  int iDb = isTemp ? 1 : db->initDb;
  Table *pTable = ombrexFindTable(db, zName, nullptr);
  if (pTable != nullptr && (!db->initBusy || pTable->dbIndex == iDb)) {
    ombrexErrorMsg(pParse, "table %T already exists", pName);
    ombrexFree(zName);
    return;
  }
  Index *pIdx = ombrexFindIndex(db, zName, nullptr);
  if (pIdx != nullptr && (!db->initBusy || pIdx->dbIndex == 0)) {
    ombrexErrorMsg(pParse, "there is already an index named %s", zName);
    ombrexFree(zName);
    return;
  }
  pTable = (Table *)ombrexMalloc(sizeof(Table));
  if (pTable == nullptr) {
    ombrexFree(zName);
    return;
  }
  pTable->name = zName;
  pTable->columnCount = 0;
  pTable->columns = nullptr;
  pTable->rowidColumn = -1;
  pTable->indices = nullptr;
  pTable->dbIndex = (unsigned char)iDb;
  if (pParse->newTable != nullptr) ombrexDeleteTable(db, pParse->newTable);
  pParse->newTable = pTable;

  if (db->initBusy) return;
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v == nullptr) return;
  // A table may be filled by CREATE TABLE ... AS SELECT, whose rows can fail half-way
  // (a row too large); inside a transaction only a checkpoint undoes the new table then.
  ombrexBeginWriteOperation(pParse, !isView, isTemp);
  if (!isTemp) {
    ombrexVdbeAddOp(v, OP_Integer, db->fileFormat, 0);
    ombrexVdbeAddOp(v, OP_SetCookie, 0, 1);
  }
  ombrexOpenMasterTable(v, isTemp);
  // Reserve the schema row now; its rowid stays on the stack for ombrexEndTable.
  ombrexVdbeAddOp(v, OP_NewRecno, 0, 0);
  ombrexVdbeAddOp(v, OP_Dup, 0, 0);
  ombrexVdbeAddOp(v, OP_String, 0, 0);
  ombrexVdbeAddOp(v, OP_PutIntKey, 0, 0);
}

void ombrexAddColumn(ParseContext *pParse, Token *pName) {
  Table *p = pParse->newTable;
  if (p == nullptr) return;
  char *z = nullptr;
  ombrexSetNString(&z, pName->text, (int)pName->length, (char *)nullptr);
  if (z == nullptr) return;
  ombrexDequote(z);
  for (int i = 0; i < p->columnCount; i++) {
    if (ombrexStrICmp(z, p->columns[i].name) == 0) {
      ombrexErrorMsg(pParse, "duplicate column name: %s", z);
      ombrexFree(z);
      return;
    }
  }
  if ((p->columnCount & 7) == 0) {
    Column *aNew =
        (Column *)ombrexRealloc(p->columns, (long long)(p->columnCount + 8) * sizeof(Column));
    if (aNew == nullptr) {
      ombrexFree(z);
      return;
    }
    p->columns = aNew;
  }
  Column *pCol = &p->columns[p->columnCount];
  memset(pCol, 0, sizeof(*pCol));
  pCol->name = z;
  pCol->sortOrder = SORT_NUMERIC;
  p->columnCount++;
}

void ombrexAddNotNull(ParseContext *pParse, int onError) {
  Table *p = pParse->newTable;
  if (p == nullptr || p->columnCount < 1) return;
  p->columns[p->columnCount - 1].notNull = (unsigned char)onError;
}

void ombrexAddColumnType(ParseContext *pParse, Token *pFirst, Token *pLast) {
  Table *p = pParse->newTable;
  if (p == nullptr || p->columnCount < 1 || pFirst->text == nullptr || pLast->text == nullptr) {
    return;
  }
  Column *pCol = &p->columns[p->columnCount - 1];
  int n = (int)(pLast->text + pLast->length - pFirst->text);
  if (n < 0) return;
  ombrexFree(pCol->declType);
  pCol->declType = nullptr;
  ombrexSetNString(&pCol->declType, pFirst->text, n, (char *)nullptr);
  char *z = pCol->declType;
  if (z == nullptr) return;
  int j = 0;
  for (int i = 0; z[i] != 0; i++) {
    if (!ombrexIsSpace((unsigned char)z[i])) z[j++] = z[i];
  }
  z[j] = 0;
  if (pParse->conn->fileFormat >= 4) {
    pCol->sortOrder = (unsigned char)ombrexCollateType(z, j);
  } else {
    pCol->sortOrder = SORT_NUMERIC;
  }
}

int ombrexCollateType(const char *zType, int nType) {
  static const char *const kTextWords[] = {"blob", "clob", "char", "text"};
  for (int i = 0; i + 4 <= nType; i++) {
    for (const char *w : kTextWords) {
      if (ombrexStrNICmp(zType + i, w, 4) == 0) return SORT_TEXT;
    }
  }
  return SORT_NUMERIC;
}

void ombrexAddDefaultValue(ParseContext *pParse, Token *pVal, int minusFlag) {
  Table *p = pParse->newTable;
  if (p == nullptr || p->columnCount < 1) return;
  char **pz = &p->columns[p->columnCount - 1].defaultValue;
  ombrexFree(*pz);
  *pz = nullptr;
  if (minusFlag) {
    ombrexSetNString(pz, "-", 1, pVal->text, (int)pVal->length, (char *)nullptr);
  } else {
    ombrexSetNString(pz, pVal->text, (int)pVal->length, (char *)nullptr);
  }
  if (*pz != nullptr) ombrexDequote(*pz);
}

void ombrexAddCollateType(ParseContext *pParse, int collType) {
  Table *p = pParse->newTable;
  if (p == nullptr || p->columnCount < 1) return;
  p->columns[p->columnCount - 1].sortOrder = (unsigned char)collType;
}

void ombrexAddPrimaryKey(ParseContext *pParse, IdList *pList, int onError) {
  Table *pTab = pParse->newTable;
  if (pTab == nullptr) {
    ombrexIdListDelete(pList);
    return;
  }
  if (pTab->hasPrimaryKey) {
    ombrexErrorMsg(pParse, "table \"%s\" has more than one primary key", pTab->name);
    ombrexIdListDelete(pList);
    return;
  }
  pTab->hasPrimaryKey = 1;
  int iCol = -1;
  if (pList == nullptr) {
    iCol = pTab->columnCount - 1;
    if (iCol >= 0) pTab->columns[iCol].isPrimaryKey = 1;
  } else {
    for (int i = 0; i < pList->count; i++) {
      for (iCol = 0; iCol < pTab->columnCount; iCol++) {
        if (ombrexStrICmp(pList->items[i].name, pTab->columns[iCol].name) == 0) break;
      }
      if (iCol < pTab->columnCount) pTab->columns[iCol].isPrimaryKey = 1;
    }
    if (pList->count > 1) iCol = -1;
  }
  if (iCol >= 0 && iCol < pTab->columnCount) {
    const char *zType = pTab->columns[iCol].declType;
    if (pParse->conn->fileFormat != 0 && zType != nullptr && ombrexStrICmp(zType, "INTEGER") == 0) {
      pTab->rowidColumn = iCol;
      pTab->rowidConflict = (unsigned char)onError;
      ombrexIdListDelete(pList);
      return;
    }
  }
  ombrexCreateIndex(pParse, nullptr, nullptr, pList, onError, nullptr, nullptr);
}

// ---- Generated text of CREATE TABLE ... AS SELECT --------------------------

static int identLength(const char *z) {
  int n = 0;
  for (; *z; z++, n++) {
    if (*z == '\'') n++;
  }
  return n;
}

static bool needsQuote(const char *z) {
  if (z[0] == 0 || ombrexIsDigit((unsigned char)z[0])) return true;
  int n = 0;
  for (const char *p = z; *p; p++, n++) {
    unsigned char c = (unsigned char)*p;
    if (!ombrexIsAlpha(c) && !ombrexIsDigit(c) && c != '_') return true;
  }
  return ombrexKeywordCode(z, n) != TK_IDENTIFIER;
}

static void identPut(char *z, int *pIdx, const char *zIdent) {
  int i = *pIdx;
  bool quote = needsQuote(zIdent);
  if (quote) z[i++] = '\'';
  for (const char *p = zIdent; *p; p++) {
    z[i++] = *p;
    if (*p == '\'') z[i++] = '\'';
  }
  if (quote) z[i++] = '\'';
  z[i] = 0;
  *pIdx = i;
}

// Returns: the CREATE statement stored for a table made by CREATE TABLE ... AS SELECT.
// Names that are not plain identifiers are quoted, doubling inner quotes, so a name
// holding quotes or semicolons cannot change what the text says.
// Caller frees with: ombrexFree.
static char *createTableStmt(Table *p) {
  int n = 0;
  for (int i = 0; i < p->columnCount; i++) {
    const char *zName = p->columns[i].name;
    n += identLength(zName);
    if (strchr(zName, '\'') != nullptr) n += 2;
  }
  n += identLength(p->name);
  if (strchr(p->name, '\'') != nullptr) n += 2;
  const char *zSep, *zSep2, *zEnd;
  if (n < 40) {
    zSep = "";
    zSep2 = ",";
    zEnd = ")";
  } else {
    zSep = "\n  ";
    zSep2 = ",\n  ";
    zEnd = "\n)";
  }
  // Room for the names, their quotes and separators: never less than written below.
  long long nAlloc = (long long)n + 35 + 6LL * p->columnCount;
  nAlloc += 2 + 6LL * (p->columnCount + 1);
  char *zStmt = (char *)ombrexMallocRaw(nAlloc);
  if (zStmt == nullptr) return nullptr;
  strcpy(zStmt, p->dbIndex == 1 ? "CREATE TEMP TABLE " : "CREATE TABLE ");
  int k = (int)strlen(zStmt);
  identPut(zStmt, &k, p->name);
  zStmt[k++] = '(';
  for (int i = 0; i < p->columnCount; i++) {
    strcpy(&zStmt[k], i == 0 ? zSep : zSep2);
    k += (int)strlen(&zStmt[k]);
    identPut(zStmt, &k, p->columns[i].name);
  }
  strcpy(&zStmt[k], zEnd);
  return zStmt;
}

void ombrexEndTable(ParseContext *pParse, Token *pEnd, Select *pSelect) {
  Connection *db = pParse->conn;
  if ((pEnd == nullptr && pSelect == nullptr) || pParse->errorCount != 0 ||
      ombrexMallocFailed()) {
    return;
  }
  Table *p = pParse->newTable;
  if (p == nullptr) return;

  if (pSelect != nullptr) {
    // The table takes the result columns' names.
    Table *pSelTab = ombrexResultSetOfSelect(pParse, nullptr, pSelect);
    if (pSelTab == nullptr) return;
    p->columnCount = pSelTab->columnCount;
    p->columns = pSelTab->columns;
    // The stored text declares the columns without a type, so they compare as numbers,
    // like any column declared that way (and as they do once the schema is read back).
    for (int i = 0; i < p->columnCount; i++) p->columns[i].sortOrder = SORT_NUMERIC;
    pSelTab->columnCount = 0;
    pSelTab->columns = nullptr;
    ombrexDeleteTable(nullptr, pSelTab);
  }

  if (db->initBusy) {
    p->rootPage = db->initRootPage;
  } else {
    VdbeProgram *v = ombrexGetVdbe(pParse);
    if (v == nullptr) return;
    if (p->viewSelect == nullptr) {
      // The running program stores the new root page in the record and pushes it.
      ombrexVdbeOp3(v, OP_CreateTable, 0, p->dbIndex, (const char *)&p->rootPage,
                    P3K_POINTER);
    } else {
      ombrexVdbeAddOp(v, OP_Integer, 0, 0);
    }
    p->rootPage = 0;
    ombrexVdbeAddOp(v, OP_Pull, 1, 0);
    ombrexVdbeOp3(v, OP_String, 0, 0, p->viewSelect == nullptr ? "table" : "view",
                  P3K_STATIC);
    ombrexVdbeOp3(v, OP_String, 0, 0, p->name, 0);
    ombrexVdbeOp3(v, OP_String, 0, 0, p->name, 0);
    ombrexVdbeAddOp(v, OP_Dup, 4, 0);
    ombrexVdbeAddOp(v, OP_String, 0, 0);
    if (pSelect != nullptr) {
      char *z = createTableStmt(p);
      int n = z != nullptr ? (int)strlen(z) : 0;
      ombrexVdbeChangeP3(v, -1, z, n);
      ombrexFree(z);
    } else {
      int n = (int)(pEnd->text + pEnd->length - pParse->firstToken.text);
      ombrexVdbeChangeP3(v, -1, pParse->firstToken.text, n);
    }
    ombrexVdbeAddOp(v, OP_MakeRecord, 5, 0);
    ombrexVdbeAddOp(v, OP_PutIntKey, 0, 0);
    if (p->dbIndex == 0) ombrexChangeCookie(db, v);
    ombrexVdbeAddOp(v, OP_Close, 0, 0);
    if (pSelect != nullptr) {
      ombrexVdbeAddOp(v, OP_Integer, p->dbIndex, 0);
      ombrexVdbeAddOp(v, OP_OpenWrite, 1, 0);
      pParse->cursorCount = 2;
      ombrexSelect(pParse, pSelect, DEST_TABLE, 1, nullptr, 0, nullptr);
    }
    ombrexEndWriteOperation(pParse);
  }

  if (!pParse->explainMode && pParse->errorCount == 0) {
    DatabaseEntry *pDb = &db->dbs[p->dbIndex];
    Table *pOld = (Table *)ombrexHashInsert(&pDb->tables, p->name, (int)strlen(p->name) + 1, p);
    if (pOld != nullptr) {
      // Out of memory: the hash could not take the table; it stays in newTable.
      return;
    }
    for (ForeignKey *pFKey = p->foreignKeys; pFKey != nullptr; pFKey = pFKey->nextFrom) {
      int nTo = (int)strlen(pFKey->toTable) + 1;
      ForeignKey *pHead = (ForeignKey *)ombrexHashFind(&pDb->foreignKeys, pFKey->toTable, nTo);
      pFKey->nextTo = pHead;
      ombrexHashInsert(&pDb->foreignKeys, pFKey->toTable, nTo, pFKey);
    }
    pParse->newTable = nullptr;
    db->flags |= FLAG_INTERNAL_CHANGES;
  }
}

void ombrexCreateView(ParseContext *pParse, Token *pBegin, Token *pName, Select *pSelect,
                      int isTemp) {
  Connection *db = pParse->conn;
  ombrexStartTable(pParse, pBegin, pName, isTemp, 1);
  Table *p = pParse->newTable;
  if (p == nullptr || pParse->errorCount != 0) {
    ombrexSelectDelete(pSelect);
    return;
  }
  if (p->dbIndex != 1) {
    NameFixer sFix;
    if (ombrexFixInit(&sFix, pParse, p->dbIndex, "view", pName) &&
        ombrexFixSelect(&sFix, pSelect)) {
      ombrexSelectDelete(pSelect);
      return;
    }
  }
  // The view keeps its own copy; the parsed select goes now.
  p->viewSelect = ombrexSelectDup(pSelect);
  ombrexSelectDelete(pSelect);
  if (ombrexMallocFailed()) return;
  if (!db->initBusy) ombrexViewGetColumnNames(pParse, p);

  // The stored text runs from CREATE to the last character of the statement, without
  // the closing semicolons and trailing white space.
  Token sEnd = pParse->lastToken;
  if (sEnd.text != nullptr && sEnd.text[0] != 0 && sEnd.text[0] != ';') {
    sEnd.text += sEnd.length;
  }
  sEnd.length = 0;
  const char *z = sEnd.text;
  int n = (int)(z - pBegin->text);
  while (n > 0 && (z[-1] == ';' || ombrexIsSpace((unsigned char)z[-1]))) {
    z--;
    n--;
  }
  sEnd.text = z - 1;
  sEnd.length = 1;
  ombrexEndTable(pParse, &sEnd, nullptr);
}

int ombrexViewGetColumnNames(ParseContext *pParse, Table *pTable) {
  if (pTable->columnCount > 0) return 0;
  if (pTable->columnCount < 0) {
    ombrexErrorMsg(pParse, "view %s is circularly defined", pTable->name);
    return 1;
  }
  // The result set is computed on a copy of the whole select. Preparing a select
  // expands its stars, binds its FROM items and gives each view among them a copy of
  // that view's select; none of it may stay in the stored definition, which would then
  // grow with every level of views beneath and keep an inner view's definition as it
  // was when this view was first used.
  Select *pSel = ombrexSelectDup(pTable->viewSelect);
  if (pSel == nullptr) return 1;
  pTable->columnCount = -1;
  int nErr = 0;
  Table *pSelTab = ombrexResultSetOfSelect(pParse, nullptr, pSel);
  if (pSelTab != nullptr) {
    pTable->columnCount = pSelTab->columnCount;
    pTable->columns = pSelTab->columns;
    pSelTab->columnCount = 0;
    pSelTab->columns = nullptr;
    ombrexDeleteTable(nullptr, pSelTab);
    pParse->conn->dbs[pTable->dbIndex].entryFlags |= DBE_VIEWS_COLUMNED;
  } else {
    pTable->columnCount = 0;
    nErr = 1;
  }
  ombrexSelectDelete(pSel);
  return nErr;
}

// Frees the computed column lists of every view of database iDb.
static void viewResetAll(Connection *db, int iDb) {
  DatabaseEntry *pDb = &db->dbs[iDb];
  if ((pDb->entryFlags & DBE_VIEWS_COLUMNED) == 0) return;
  for (HashEntry *e = ombrexHashFirst(&pDb->tables); e != nullptr; e = ombrexHashNext(e)) {
    Table *pTab = (Table *)ombrexHashData(e);
    if (pTab->viewSelect == nullptr) continue;
    for (int i = 0; i < pTab->columnCount; i++) {
      ombrexFree(pTab->columns[i].name);
      ombrexFree(pTab->columns[i].defaultValue);
      ombrexFree(pTab->columns[i].declType);
    }
    ombrexFree(pTab->columns);
    pTab->columns = nullptr;
    pTab->columnCount = 0;
  }
  pDb->entryFlags &= ~DBE_VIEWS_COLUMNED;
}

Table *ombrexTableFromToken(ParseContext *pParse, Token *pTok) {
  char *zName = ombrexTableNameFromToken(pTok);
  if (zName == nullptr) return nullptr;
  Table *pTab = ombrexFindTable(pParse->conn, zName, nullptr);
  ombrexFree(zName);
  if (pTab == nullptr) ombrexErrorMsg(pParse, "no such table: %T", pTok);
  return pTab;
}

// Removes a dropped table from its database's schema: the tables hash, each of its
// foreign keys from the chain hanging under the referenced name, then the record.
static void unlinkAndDeleteTable(Connection *db, Table *p) {
  DatabaseEntry *pDb = &db->dbs[p->dbIndex];
  ombrexHashInsert(&pDb->tables, p->name, (int)strlen(p->name) + 1, nullptr);
  for (ForeignKey *pF1 = p->foreignKeys; pF1 != nullptr; pF1 = pF1->nextFrom) {
    int nTo = (int)strlen(pF1->toTable) + 1;
    ForeignKey *pF2 = (ForeignKey *)ombrexHashFind(&pDb->foreignKeys, pF1->toTable, nTo);
    if (pF2 == pF1) {
      ombrexHashInsert(&pDb->foreignKeys, pF1->toTable, nTo, pF1->nextTo);
    } else {
      while (pF2 != nullptr && pF2->nextTo != pF1) pF2 = pF2->nextTo;
      if (pF2 != nullptr) pF2->nextTo = pF1->nextTo;
    }
  }
  ombrexDeleteTable(db, p);
}

// Deletes every row of the schema table on cursor 0 whose tbl_name equals the p3 of
// the second operation.
static const OpListEntry kDropTableRows[] = {
    {OP_Rewind, 0, -9, nullptr},  // a: to a + 8
    {OP_String, 0, 0, nullptr},   // a+1: the table name
    {OP_MemStore, 1, 1, nullptr},
    {OP_MemLoad, 1, 0, nullptr},  // a+3
    {OP_Column, 0, 2, nullptr},
    {OP_Ne, 0, -8, nullptr},      // to a + 7
    {OP_Delete, 0, 0, nullptr},
    {OP_Next, 0, -4, nullptr},    // a+7: to a + 3
};

void ombrexDropTable(ParseContext *pParse, Token *pName, int isView) {
  Connection *db = pParse->conn;
  if (pParse->errorCount != 0 || ombrexMallocFailed()) return;
  Table *pTable = ombrexTableFromToken(pParse, pName);
  if (pTable == nullptr) return;
  int iDb = pTable->dbIndex;
  const char *zDb = db->dbs[iDb].name;
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_DELETE, masterName(iDb), nullptr, zDb)) return;
  int code;
  if (isView) {
    code = iDb == 1 ? OMBREX_ACTION_DROP_TEMP_VIEW : OMBREX_ACTION_DROP_VIEW;
  } else {
    code = iDb == 1 ? OMBREX_ACTION_DROP_TEMP_TABLE : OMBREX_ACTION_DROP_TABLE;
  }
  if (ombrexAuthCheck(pParse, code, pTable->name, nullptr, zDb)) return;
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_DELETE, pTable->name, nullptr, zDb)) return;
  if (pTable->readOnly) {
    ombrexErrorMsg(pParse, "table %s may not be dropped", pTable->name);
    return;
  }
  if (isView && pTable->viewSelect == nullptr) {
    ombrexErrorMsg(pParse, "use DROP TABLE to delete table %s", pTable->name);
    return;
  }
  if (!isView && pTable->viewSelect != nullptr) {
    ombrexErrorMsg(pParse, "use DROP VIEW to delete view %s", pTable->name);
    return;
  }

  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v != nullptr) {
    ombrexBeginWriteOperation(pParse, 0, iDb);
    // The triggers' rows go with the table's rows below; only memory is updated here.
    Trigger *pTrigger;
    while ((pTrigger = pTable->triggers) != nullptr) {
      ombrexDropTriggerPtr(pParse, pTrigger, 1);
      if (pParse->explainMode || pTable->triggers == pTrigger) break;
    }
    ombrexOpenMasterTable(v, iDb);
    int base = ombrexVdbeAddOpList(v, (int)(sizeof(kDropTableRows) / sizeof(kDropTableRows[0])),
                                   kDropTableRows);
    ombrexVdbeChangeP3(v, base + 1, pTable->name, 0);
    if (iDb != 1) {
      // Temp triggers on this table live in the temp schema table.
      ombrexOpenMasterTable(v, 1);
      base = ombrexVdbeAddOpList(v, (int)(sizeof(kDropTableRows) / sizeof(kDropTableRows[0])),
                                 kDropTableRows);
      ombrexVdbeChangeP3(v, base + 1, pTable->name, 0);
    }
    if (iDb == 0) ombrexChangeCookie(db, v);
    ombrexVdbeAddOp(v, OP_Close, 0, 0);
    if (pTable->viewSelect == nullptr) {
      ombrexVdbeAddOp(v, OP_Destroy, pTable->rootPage, pTable->dbIndex);
      for (Index *pIdx = pTable->indices; pIdx != nullptr; pIdx = pIdx->next) {
        ombrexVdbeAddOp(v, OP_Destroy, pIdx->rootPage, pIdx->dbIndex);
      }
    }
    ombrexEndWriteOperation(pParse);
  }
  if (!pParse->explainMode) {
    unlinkAndDeleteTable(db, pTable);
    db->flags |= FLAG_INTERNAL_CHANGES;
  }
  viewResetAll(db, iDb);
}

// ---- Transactions ---------------------------------------------------------

static bool transactionPossible(ParseContext *pParse) {
  if (pParse == nullptr || pParse->conn == nullptr) return false;
  return pParse->conn->dbs[0].tree != nullptr && pParse->errorCount == 0 &&
         !ombrexMallocFailed();
}

void ombrexBeginTransaction(ParseContext *pParse, int onError) {
  if (!transactionPossible(pParse)) return;
  Connection *db = pParse->conn;
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_TRANSACTION, "BEGIN", nullptr, nullptr)) return;
  if (db->flags & FLAG_IN_TRANSACTION) {
    ombrexErrorMsg(pParse, "cannot start a transaction within a transaction");
    return;
  }
  ombrexBeginWriteOperation(pParse, 0, 0);
  if (!pParse->explainMode) {
    db->flags |= FLAG_IN_TRANSACTION;
    db->onError = (unsigned char)onError;
  }
}

void ombrexCommitTransaction(ParseContext *pParse) {
  if (!transactionPossible(pParse)) return;
  Connection *db = pParse->conn;
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_TRANSACTION, "COMMIT", nullptr, nullptr)) return;
  if ((db->flags & FLAG_IN_TRANSACTION) == 0) {
    ombrexErrorMsg(pParse, "cannot commit - no transaction is active");
    return;
  }
  if (!pParse->explainMode) db->flags &= ~FLAG_IN_TRANSACTION;
  ombrexEndWriteOperation(pParse);
  if (!pParse->explainMode) db->onError = CONFLICT_DEFAULT;
}

void ombrexRollbackTransaction(ParseContext *pParse) {
  if (!transactionPossible(pParse)) return;
  Connection *db = pParse->conn;
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_TRANSACTION, "ROLLBACK", nullptr, nullptr)) {
    return;
  }
  if ((db->flags & FLAG_IN_TRANSACTION) == 0) {
    ombrexErrorMsg(pParse, "cannot rollback - no transaction is active");
    return;
  }
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v != nullptr) ombrexVdbeAddOp(v, OP_Rollback, 0, 0);
  if (!pParse->explainMode) {
    db->flags &= ~FLAG_IN_TRANSACTION;
    db->onError = CONFLICT_DEFAULT;
  }
}

// VACUUM compiles to one Vacuum operation; when it runs, the virtual machine calls the
// rebuild (api/vacuum.cpp) through the connection's record of upward calls.
void ombrexVacuum(ParseContext *pParse, Token *) {
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v != nullptr) ombrexVdbeAddOp(v, OP_Vacuum, 0, 0);
}

// ---- Indices --------------------------------------------------------------

// One CREATE INDEX (or the index of a UNIQUE or PRIMARY KEY constraint) as it is
// compiled: the statement's parse trees and the new index record until the schema
// takes it (released at the end whatever happened).
namespace {
struct IndexPlan {
  ParseContext *pParse;
  Token *pName;       // the index's name, or null for a constraint's index
  SrcList *pTblName;  // the table, or null for the table under construction
  IdList *pList;      // the indexed columns, or null for the last column defined
  int onError;
  Token *pStart, *pEnd;  // the statement's text, for the schema row

  Table *pTab;
  Index *pIndex;  // owned here until the schema takes it
  char *zName;
  int isTemp;
};
}  // namespace

// Releases the parse trees, the name, and the index record when nothing took it.
static void indexPlanRelease(IndexPlan *ip) {
  ombrexFree(ip->pIndex);
  ombrexIdListDelete(ip->pList);
  ombrexSrcListDelete(ip->pTblName);
  ombrexFree(ip->zName);
}

// The table indexed, and whether it may be. Returns: OMBREX_OK, or OMBREX_ERROR after
// reporting why not.
static int indexTarget(IndexPlan *ip) {
  ParseContext *pParse = ip->pParse;
  Connection *db = pParse->conn;
  if (ip->pTblName != nullptr && db->initBusy) {
    NameFixer sFix;
    if (ombrexFixInit(&sFix, pParse, db->initDb, "index", ip->pName) &&
        ombrexFixSrcList(&sFix, ip->pTblName)) {
      return OMBREX_ERROR;
    }
  }
  if (ip->pTblName != nullptr) {
    ip->pTab = ombrexSrcListLookup(pParse, ip->pTblName);
  } else {
    ip->pTab = pParse->newTable;
  }
  Table *pTab = ip->pTab;
  if (pTab == nullptr || pParse->errorCount != 0) return OMBREX_ERROR;
  if (pTab->readOnly) {
    ombrexErrorMsg(pParse, "table %s may not be indexed", pTab->name);
    return OMBREX_ERROR;
  }
  if (pTab->dbIndex >= 2 && !db->initBusy) {
    ombrexErrorMsg(pParse, "table %s may not have indices added", pTab->name);
    return OMBREX_ERROR;
  }
  if (pTab->viewSelect != nullptr) {
    ombrexErrorMsg(pParse, "views may not be indexed");
    return OMBREX_ERROR;
  }
  ip->isTemp = pTab->dbIndex == 1;
  return OMBREX_OK;
}

// The index's name (made up for a constraint's index), unique among indices and
// tables, and the authorizer's leave. Returns: OMBREX_OK, or OMBREX_ERROR after
// reporting why not.
static int indexName(IndexPlan *ip) {
  ParseContext *pParse = ip->pParse;
  Connection *db = pParse->conn;
  Table *pTab = ip->pTab;
  if (ip->pName == nullptr) {
    int n = 1;
    for (Index *pLoop = pTab->indices; pLoop != nullptr; pLoop = pLoop->next) n++;
    ip->zName = ombrexMPrintf("(%s autoindex %d)", pTab->name, n);
    if (ip->zName == nullptr) return OMBREX_ERROR;
  } else {
    ip->zName = ombrexTableNameFromToken(ip->pName);
    if (ip->zName == nullptr) return OMBREX_ERROR;
    if (!db->initBusy) {
      if (ombrexFindIndex(db, ip->zName, nullptr) != nullptr) {
        ombrexErrorMsg(pParse, "index %s already exists", ip->zName);
        return OMBREX_ERROR;
      }
      if (ombrexFindTable(db, ip->zName, nullptr) != nullptr) {
        ombrexErrorMsg(pParse, "there is already a table named %s", ip->zName);
        return OMBREX_ERROR;
      }
    }
  }

  const char *zDb = db->dbs[pTab->dbIndex].name;
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_INSERT, masterName(ip->isTemp ? 1 : 0), nullptr,
                      zDb)) {
    return OMBREX_ERROR;
  }
  int code = ip->isTemp ? OMBREX_ACTION_CREATE_TEMP_INDEX : OMBREX_ACTION_CREATE_INDEX;
  if (ombrexAuthCheck(pParse, code, ip->zName, pTab->name, zDb)) return OMBREX_ERROR;
  return OMBREX_OK;
}

// The index record: its name, its columns (a column constraint's index is on the last
// column defined) and its conflict action. Returns: OMBREX_OK, or OMBREX_ERROR after
// reporting why not.
static int indexRecord(IndexPlan *ip) {
  ParseContext *pParse = ip->pParse;
  Table *pTab = ip->pTab;
  if (ip->pList == nullptr) {
    if (pTab->columnCount < 1) return OMBREX_ERROR;
    Token sCol;
    sCol.text = pTab->columns[pTab->columnCount - 1].name;
    sCol.owned = 0;
    sCol.length = (unsigned)strlen(sCol.text);
    ip->pList = ombrexIdListAppend(nullptr, &sCol);
    if (ip->pList == nullptr) return OMBREX_ERROR;
  }
  IdList *pList = ip->pList;

  int nName = (int)strlen(ip->zName);
  long long nByte = (long long)sizeof(Index) + (long long)sizeof(int) * pList->count + nName + 1;
  Index *pIndex = (Index *)ombrexMalloc(nByte);
  if (pIndex == nullptr) return OMBREX_ERROR;
  ip->pIndex = pIndex;
  pIndex->columns = (int *)&pIndex[1];
  pIndex->name = (char *)&pIndex->columns[pList->count];
  memcpy(pIndex->name, ip->zName, (size_t)nName + 1);
  pIndex->table = pTab;
  pIndex->columnCount = pList->count;
  pIndex->conflictAction = (unsigned char)ip->onError;
  pIndex->isAuto = ip->pName == nullptr;
  pIndex->dbIndex = (unsigned char)(ip->isTemp ? 1 : pParse->conn->initDb);
  for (int i = 0; i < pList->count; i++) {
    int j;
    for (j = 0; j < pTab->columnCount; j++) {
      if (ombrexStrICmp(pList->items[i].name, pTab->columns[j].name) == 0) break;
    }
    if (j >= pTab->columnCount) {
      ombrexErrorMsg(pParse, "table %s has no column named %s", pTab->name,
                     pList->items[i].name);
      return OMBREX_ERROR;
    }
    pIndex->columns[i] = j;
  }
  return OMBREX_OK;
}

// Enters the index in its database's index table (not for EXPLAIN) and in its table's
// list. Returns: OMBREX_OK, or OMBREX_ERROR (out of memory, or during a load another
// index of that name: the schema is kept as it was).
static int indexEnterSchema(IndexPlan *ip) {
  ParseContext *pParse = ip->pParse;
  Connection *db = pParse->conn;
  Table *pTab = ip->pTab;
  Index *pIndex = ip->pIndex;
  if (!pParse->explainMode) {
    HashTable *pHash = &db->dbs[pIndex->dbIndex].indices;
    Index *pOld = (Index *)ombrexHashInsert(pHash, pIndex->name, (int)strlen(pIndex->name) + 1,
                                            pIndex);
    if (pOld != nullptr) {
      // The hash handed the record back (out of memory), or replaced another index.
      if (pOld != pIndex) ombrexHashInsert(pHash, pOld->name, (int)strlen(pOld->name) + 1, pOld);
      return OMBREX_ERROR;
    }
    db->flags |= FLAG_INTERNAL_CHANGES;
  }

  // Every REPLACE index of a table comes after all the others: the constraint checks
  // then finish every ABORT, FAIL and IGNORE test before a REPLACE deletes a row.
  // EXPLAIN CREATE INDEX leaves an existing table as it was; a table under
  // construction takes the index along so that it is freed with it.
  if (pParse->explainMode && ip->pTblName != nullptr) {
    // not linked: freed with the plan
  } else if (ip->onError != CONFLICT_REPLACE || pTab->indices == nullptr ||
             pTab->indices->conflictAction == CONFLICT_REPLACE) {
    pIndex->next = pTab->indices;
    pTab->indices = pIndex;
  } else {
    Index *pOther = pTab->indices;
    while (pOther->next != nullptr && pOther->next->conflictAction != CONFLICT_REPLACE) {
      pOther = pOther->next;
    }
    pIndex->next = pOther->next;
    pOther->next = pIndex;
  }
  return OMBREX_OK;
}

// The program: the schema row, the new tree, and for CREATE INDEX the index filled
// from the rows already in the table. During a schema load only the root page is
// taken. The schema owns the index from here (but for EXPLAIN CREATE INDEX).
static void indexCode(IndexPlan *ip) {
  ParseContext *pParse = ip->pParse;
  Connection *db = pParse->conn;
  Table *pTab = ip->pTab;
  Index *pIndex = ip->pIndex;
  int isTemp = ip->isTemp;
  int keepRecord = pParse->explainMode && ip->pTblName != nullptr;
  if (db->initBusy) {
    if (ip->pTblName != nullptr) pIndex->rootPage = db->initRootPage;
    ip->pIndex = nullptr;  // owned by the schema
    return;
  }
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v == nullptr) {
    if (!keepRecord) ip->pIndex = nullptr;
    return;
  }
  if (ip->pTblName != nullptr) {
    // A unique index can meet a duplicate after its schema row and part of its tree
    // are written; inside a transaction only a checkpoint lets the failure undo them.
    ombrexBeginWriteOperation(pParse, pIndex->conflictAction != CONFLICT_NONE, isTemp);
    ombrexOpenMasterTable(v, isTemp);
  }
  ombrexVdbeAddOp(v, OP_NewRecno, 0, 0);
  ombrexVdbeOp3(v, OP_String, 0, 0, "index", P3K_STATIC);
  ombrexVdbeOp3(v, OP_String, 0, 0, pIndex->name, 0);
  ombrexVdbeOp3(v, OP_String, 0, 0, pTab->name, 0);
  ombrexVdbeOp3(v, OP_CreateIndex, 0, isTemp, (const char *)&pIndex->rootPage, P3K_POINTER);
  pIndex->rootPage = 0;
  if (ip->pTblName != nullptr) {
    ombrexVdbeAddOp(v, OP_Dup, 0, 0);
    ombrexVdbeAddOp(v, OP_Integer, isTemp, 0);
    ombrexVdbeAddOp(v, OP_OpenWrite, 1, 0);
  }
  int addr = ombrexVdbeAddOp(v, OP_String, 0, 0);
  Token *pStart = ip->pStart, *pEnd = ip->pEnd;
  if (pStart != nullptr && pEnd != nullptr && pStart->text != nullptr &&
      pEnd->text != nullptr) {
    int n = (int)(pEnd->text + pEnd->length - pStart->text);
    ombrexVdbeChangeP3(v, addr, pStart->text, n);
  }
  ombrexVdbeAddOp(v, OP_MakeRecord, 5, 0);
  ombrexVdbeAddOp(v, OP_PutIntKey, 0, 0);
  if (ip->pTblName != nullptr) {
    // Fill the new index from the rows already in the table.
    ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
    ombrexVdbeOp3(v, OP_OpenRead, 2, pTab->rootPage, pTab->name, 0);
    int lblDone = ombrexVdbeMakeLabel(v);
    ombrexVdbeAddOp(v, OP_Rewind, 2, lblDone);
    int top = ombrexVdbeAddOp(v, OP_Recno, 2, 0);
    for (int i = 0; i < pIndex->columnCount; i++) {
      int iCol = pIndex->columns[i];
      if (iCol == pTab->rowidColumn) {
        ombrexVdbeAddOp(v, OP_Dup, i, 0);
      } else {
        ombrexVdbeAddOp(v, OP_Column, 2, iCol);
      }
    }
    ombrexVdbeAddOp(v, OP_MakeIdxKey, pIndex->columnCount, 0);
    if (db->fileFormat >= 4) ombrexAddIdxKeyType(v, pIndex);
    ombrexVdbeOp3(v, OP_IdxPut, 1, pIndex->conflictAction != CONFLICT_NONE,
                  "indexed columns are not unique", P3K_STATIC);
    ombrexVdbeAddOp(v, OP_Next, 2, top);
    ombrexVdbeResolveLabel(v, lblDone);
    ombrexVdbeAddOp(v, OP_Close, 2, 0);
    ombrexVdbeAddOp(v, OP_Close, 1, 0);
    if (!isTemp) ombrexChangeCookie(db, v);
    ombrexVdbeAddOp(v, OP_Close, 0, 0);
    ombrexEndWriteOperation(pParse);
  }
  if (!keepRecord) ip->pIndex = nullptr;
}

void ombrexCreateIndex(ParseContext *pParse, Token *pName, SrcList *pTblName, IdList *pList,
                       int onError, Token *pStart, Token *pEnd) {
  IndexPlan plan;
  memset(&plan, 0, sizeof(plan));
  plan.pParse = pParse;
  plan.pName = pName;
  plan.pTblName = pTblName;
  plan.pList = pList;
  plan.onError = onError;
  plan.pStart = pStart;
  plan.pEnd = pEnd;
  int rc = pParse->errorCount != 0 || ombrexMallocFailed() ? OMBREX_ERROR : OMBREX_OK;
  if (rc == OMBREX_OK) rc = indexTarget(&plan);
  if (rc == OMBREX_OK) rc = indexName(&plan);
  if (rc == OMBREX_OK) rc = indexRecord(&plan);
  if (rc == OMBREX_OK) rc = indexEnterSchema(&plan);
  if (rc == OMBREX_OK) indexCode(&plan);
  indexPlanRelease(&plan);
}

// Deletes the first row of the schema table on cursor 0 whose name equals the p3 of
// the second operation.
static const OpListEntry kDropIndexRow[] = {
    {OP_Rewind, 0, -10, nullptr},  // a: to a + 9
    {OP_String, 0, 0, nullptr},    // a+1: the index name
    {OP_MemStore, 1, 1, nullptr},
    {OP_MemLoad, 1, 0, nullptr},   // a+3
    {OP_Column, 0, 1, nullptr},
    {OP_Eq, 0, -9, nullptr},       // to a + 8
    {OP_Next, 0, -4, nullptr},     // to a + 3
    {OP_Goto, 0, -10, nullptr},    // to a + 9
    {OP_Delete, 0, 0, nullptr},    // a+8
};

void ombrexDropIndex(ParseContext *pParse, SrcList *pName) {
  Connection *db = pParse->conn;
  if (pParse->errorCount != 0 || ombrexMallocFailed() || pName == nullptr || pName->count < 1) {
    ombrexSrcListDelete(pName);
    return;
  }
  Index *pIndex = ombrexFindIndex(db, pName->items[0].name, pName->items[0].database);
  if (pIndex == nullptr) {
    ombrexErrorMsg(pParse, "no such index: %S", pName, 0);
    ombrexSrcListDelete(pName);
    return;
  }
  if (pIndex->isAuto) {
    ombrexErrorMsg(pParse,
                   "index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped");
    ombrexSrcListDelete(pName);
    return;
  }
  if (pIndex->dbIndex >= 2) {
    ombrexErrorMsg(pParse, "cannot alter schema of attached databases");
    ombrexSrcListDelete(pName);
    return;
  }
  int iDb = pIndex->dbIndex;
  const char *zDb = db->dbs[iDb].name;
  Table *pTab = pIndex->table;
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_DELETE, masterName(iDb), nullptr, zDb) ||
      ombrexAuthCheck(pParse, iDb == 1 ? OMBREX_ACTION_DROP_TEMP_INDEX : OMBREX_ACTION_DROP_INDEX,
                      pIndex->name, pTab->name, zDb)) {
    ombrexSrcListDelete(pName);
    return;
  }
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v != nullptr) {
    ombrexBeginWriteOperation(pParse, 0, iDb);
    ombrexOpenMasterTable(v, iDb);
    int base = ombrexVdbeAddOpList(v, (int)(sizeof(kDropIndexRow) / sizeof(kDropIndexRow[0])),
                                   kDropIndexRow);
    ombrexVdbeChangeP3(v, base + 1, pIndex->name, 0);
    if (iDb == 0) ombrexChangeCookie(db, v);
    ombrexVdbeAddOp(v, OP_Close, 0, 0);
    ombrexVdbeAddOp(v, OP_Destroy, pIndex->rootPage, iDb);
    ombrexEndWriteOperation(pParse);
  }
  if (!pParse->explainMode) {
    ombrexUnlinkAndDeleteIndex(db, pIndex);
    db->flags |= FLAG_INTERNAL_CHANGES;
  }
  ombrexSrcListDelete(pName);
}

// ---- Foreign keys (recorded, never enforced) --------------------------------

void ombrexCreateForeignKey(ParseContext *pParse, IdList *pFromCol, Token *pTo,
                            IdList *pToCol, int flags) {
  Table *p = pParse->newTable;
  ForeignKey *pFKey = nullptr;
  int nCol;
  if (p == nullptr || pParse->errorCount != 0) goto fk_end;
  if (pFromCol == nullptr) {
    if (p->columnCount < 1) goto fk_end;
    if (pToCol != nullptr && pToCol->count != 1) {
      ombrexErrorMsg(pParse,
                     "foreign key on %s should reference only one column of table %T",
                     p->columns[p->columnCount - 1].name, pTo);
      goto fk_end;
    }
    nCol = 1;
  } else {
    if (pToCol != nullptr && pToCol->count != pFromCol->count) {
      ombrexErrorMsg(pParse,
                     "number of columns in foreign key does not match the number of columns "
                     "in the referenced table");
      goto fk_end;
    }
    nCol = pFromCol->count;
  }
  {
    long long nByte = (long long)sizeof(ForeignKey) + (long long)nCol * sizeof(pFKey->columns[0]) +
                      pTo->length + 1;
    if (pToCol != nullptr) {
      for (int i = 0; i < pToCol->count; i++) nByte += (long long)strlen(pToCol->items[i].name) + 1;
    }
    pFKey = (ForeignKey *)ombrexMalloc(nByte);
    if (pFKey == nullptr) goto fk_end;
  }
  pFKey->fromTable = p;
  pFKey->nextFrom = p->foreignKeys;
  pFKey->nextTo = nullptr;
  pFKey->columns = (decltype(pFKey->columns))&pFKey[1];
  pFKey->columnCount = nCol;
  {
    char *z = (char *)&pFKey->columns[nCol];
    pFKey->toTable = z;
    memcpy(z, pTo->text, pTo->length);
    z[pTo->length] = 0;
    z += pTo->length + 1;
    if (pFromCol == nullptr) {
      pFKey->columns[0].fromColumn = p->columnCount - 1;
    } else {
      for (int i = 0; i < nCol; i++) {
        int j;
        for (j = 0; j < p->columnCount; j++) {
          if (ombrexStrICmp(p->columns[j].name, pFromCol->items[i].name) == 0) break;
        }
        if (j >= p->columnCount) {
          ombrexErrorMsg(pParse, "unknown column \"%s\" in foreign key definition",
                         pFromCol->items[i].name);
          ombrexFree(pFKey);
          pFKey = nullptr;
          goto fk_end;
        }
        pFKey->columns[i].fromColumn = j;
      }
    }
    for (int i = 0; i < nCol; i++) {
      if (pToCol != nullptr) {
        size_t n = strlen(pToCol->items[i].name);
        memcpy(z, pToCol->items[i].name, n + 1);
        pFKey->columns[i].toColumn = z;
        z += n + 1;
      } else {
        pFKey->columns[i].toColumn = nullptr;
      }
    }
  }
  pFKey->isDeferred = 0;
  pFKey->deleteAction = (unsigned char)(flags & 0xff);
  pFKey->updateAction = (unsigned char)((flags >> 8) & 0xff);
  pFKey->insertAction = (unsigned char)((flags >> 16) & 0xff);
  p->foreignKeys = pFKey;

fk_end:
  ombrexIdListDelete(pFromCol);
  ombrexIdListDelete(pToCol);
}

void ombrexDeferForeignKey(ParseContext *pParse, int isDeferred) {
  Table *pTab = pParse->newTable;
  if (pTab == nullptr || pTab->foreignKeys == nullptr) return;
  pTab->foreignKeys->isDeferred = (unsigned char)isDeferred;
}
