// PRAGMA: connection settings, stored defaults, schema listings, integrity check.
//
// Settings of the connection (cache size, synchronous level, temporary storage, the
// flags) change at compile time and the program only reports; the stored defaults
// live in the main database's meta values and are read and written by the program
// (ReadCookie / SetCookie take the slot minus one), so they work on every backend.
#include "sql/pragma.h"

#include <limits.h>
#include <string.h>

#include "sql/auth.h"
#include "storage/btree.h"
#include "util/util.h"
#include "vm/vdbe.h"

namespace {

// Meta slots as ReadCookie / SetCookie number them (meta value 1 + p2).
constexpr int COOKIE_CACHE_SIZE = 2;  // meta slot 3: default page-cache size
constexpr int COOKIE_SAFETY = 3;      // meta slot 4: default safety level
constexpr int COOKIE_TEMP_STORE = 5;  // meta slot 6: default temporary storage

// Memory cells of the integrity-check program.
constexpr int MEM_ERRORS = 0;
constexpr int MEM_ROWS = 1;
constexpr int MEM_ENTRIES = 2;

}  // namespace

// The leading integer of z as the C library's atoi reads it (white space, one sign,
// digits), saturated to the int range instead of overflowing.
static int leadingInt(const char *z) {
  while (ombrexIsSpace(*z)) z++;
  int neg = 0;
  if (*z == '-' || *z == '+') neg = *z++ == '-';
  long long v = 0;
  while (ombrexIsDigit(*z)) {
    v = v * 10 + (*z++ - '0');
    if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return (int)v;
}

// Absolute value that cannot overflow (INT_MIN gives INT_MAX).
static int absInt(int n) { return n < 0 ? (n == INT_MIN ? INT_MAX : -n) : n; }

// True when z starts with a digit, or with "-" and a digit.
static bool startsNumeric(const char *z) {
  return ombrexIsDigit(z[0]) || (z[0] == '-' && ombrexIsDigit(z[1]));
}

// Flag pragmas: a number is its atoi value, otherwise yes/on/true are 1, all else 0.
static int parseBoolean(const char *z) {
  if (startsNumeric(z)) return leadingInt(z);
  return ombrexStrICmp(z, "yes") == 0 || ombrexStrICmp(z, "on") == 0 ||
         ombrexStrICmp(z, "true") == 0;
}

// Synchronous level: 0 off, 1 normal, 2 full (the stored level is this plus 1).
// A number beyond either end counts as that end: the pager knows no other levels.
static int parseSafetyLevel(const char *z) {
  static const struct {
    const char *word;
    int level;
  } kWords[] = {{"no", 0},  {"off", 0}, {"false", 0}, {"yes", 1},
                {"on", 1},  {"true", 1}, {"full", 2}};
  if (z[0] == 0) return 1;
  if (startsNumeric(z)) {
    int n = leadingInt(z);
    return n < 0 ? 0 : (n > 2 ? 2 : n);
  }
  for (const auto &w : kWords) {
    if (ombrexStrICmp(z, w.word) == 0) return w.level;
  }
  return 1;
}

// Temporary storage: 0 default, 1 file, 2 memory.
static int parseTempStore(const char *z) {
  if (z[0] >= '0' && z[0] <= '2') return z[0] - '0';
  if (ombrexStrICmp(z, "file") == 0) return 1;
  if (ombrexStrICmp(z, "memory") == 0) return 2;
  return 0;
}

// Hands the connection's cache size and (when given) safety level to the main tree.
static void applyToMainTree(Connection *db, bool withSafety) {
  Tree *pTree = db->dbs[0].tree;
  if (pTree == nullptr) return;
  ombrexBtreeSetCacheSize(pTree, db->cacheSize);
  if (withSafety) ombrexBtreeSetSafetyLevel(pTree, db->safetyLevel);
}

// Emits the result column names (static texts), the last one marked.
static void columnNames(VdbeProgram *v, const char *const *azName, int n) {
  for (int i = 0; i < n; i++) {
    ombrexVdbeOp3(v, OP_ColumnName, i, i == n - 1, azName[i], P3K_STATIC);
  }
}

// Names the single result column; the caller pushes the value and emits Callback.
static void oneColumn(VdbeProgram *v, const char *zName) {
  ombrexVdbeOp3(v, OP_ColumnName, 0, 1, zName, P3K_STATIC);
}

// Pushes a text copied into the program, or NULL for a null z.
static void pushText(VdbeProgram *v, const char *z) {
  ombrexVdbeOp3(v, OP_String, 0, 0, z, 0);
}

// ---------------------------------------------------------------------------
// Settings with a stored default

static void pragmaDefaultCacheSize(ParseContext *pParse, VdbeProgram *v, const char *zRight,
                                   bool query) {
  Connection *db = pParse->conn;
  if (query) {
    // |slot 3|, or 2000 when the file holds 0.
    oneColumn(v, "cache_size");
    int a = ombrexVdbeAddOp(v, OP_ReadCookie, 0, COOKIE_CACHE_SIZE);
    ombrexVdbeAddOp(v, OP_AbsValue, 0, 0);
    ombrexVdbeAddOp(v, OP_Dup, 0, 0);
    ombrexVdbeAddOp(v, OP_If, 0, a + 6);
    ombrexVdbeAddOp(v, OP_Pop, 1, 0);
    ombrexVdbeAddOp(v, OP_Integer, DEFAULT_CACHE_SIZE, 0);
    ombrexVdbeAddOp(v, OP_Callback, 1, 0);
    return;
  }
  int n = absInt(leadingInt(zRight));
  // The stored value keeps its sign: a negative one means "synchronous off".
  ombrexBeginWriteOperation(pParse, 0, 0);
  int a = ombrexVdbeAddOp(v, OP_Integer, n, 0);
  ombrexVdbeAddOp(v, OP_ReadCookie, 0, COOKIE_CACHE_SIZE);
  ombrexVdbeAddOp(v, OP_Integer, 0, 0);
  ombrexVdbeAddOp(v, OP_Lt, 0, a + 5);
  ombrexVdbeAddOp(v, OP_Goto, 0, a + 6);
  ombrexVdbeAddOp(v, OP_Negative, 0, 0);
  ombrexVdbeAddOp(v, OP_SetCookie, 0, COOKIE_CACHE_SIZE);
  ombrexEndWriteOperation(pParse);
  db->cacheSize = db->cacheSize < 0 ? -n : n;
  applyToMainTree(db, false);
}

static void pragmaDefaultSynchronous(ParseContext *pParse, VdbeProgram *v,
                                     const char *zRight, bool query) {
  Connection *db = pParse->conn;
  if (query) {
    // Slot 4 minus 1; a file that never stored a level (slot 4 is 0) runs at normal,
    // which is also what opening such a file applies, whatever the sign of slot 3.
    oneColumn(v, "synchronous");
    int a = ombrexVdbeAddOp(v, OP_ReadCookie, 0, COOKIE_SAFETY);
    ombrexVdbeAddOp(v, OP_Dup, 0, 0);
    ombrexVdbeAddOp(v, OP_If, 0, a + 5);
    ombrexVdbeAddOp(v, OP_Pop, 1, 0);
    ombrexVdbeAddOp(v, OP_Integer, 2, 0);
    ombrexVdbeAddOp(v, OP_AddImm, -1, 0);
    ombrexVdbeAddOp(v, OP_Callback, 1, 0);
    return;
  }
  int level = parseSafetyLevel(zRight);
  ombrexBeginWriteOperation(pParse, 0, 0);
  // Slot 3 (2000 when 0) made positive, negative again when syncing is off.
  int a = ombrexVdbeAddOp(v, OP_ReadCookie, 0, COOKIE_CACHE_SIZE);
  ombrexVdbeAddOp(v, OP_Dup, 0, 0);
  ombrexVdbeAddOp(v, OP_If, 0, a + 5);
  ombrexVdbeAddOp(v, OP_Pop, 1, 0);
  ombrexVdbeAddOp(v, OP_Integer, DEFAULT_CACHE_SIZE, 0);
  ombrexVdbeAddOp(v, OP_AbsValue, 0, 0);
  if (level == 0) ombrexVdbeAddOp(v, OP_Negative, 0, 0);
  ombrexVdbeAddOp(v, OP_SetCookie, 0, COOKIE_CACHE_SIZE);
  ombrexVdbeAddOp(v, OP_Integer, level + 1, 0);
  ombrexVdbeAddOp(v, OP_SetCookie, 0, COOKIE_SAFETY);
  ombrexEndWriteOperation(pParse);
  db->safetyLevel = (unsigned char)(level + 1);
  db->cacheSize = level == 0 ? -absInt(db->cacheSize) : absInt(db->cacheSize);
  applyToMainTree(db, true);
}

static void pragmaDefaultTempStore(ParseContext *pParse, VdbeProgram *v, const char *zRight,
                                   bool query) {
  if (query) {
    oneColumn(v, "temp_store");
    ombrexVdbeAddOp(v, OP_ReadCookie, 0, COOKIE_TEMP_STORE);
    ombrexVdbeAddOp(v, OP_Callback, 1, 0);
    return;
  }
  ombrexBeginWriteOperation(pParse, 0, 0);
  ombrexVdbeAddOp(v, OP_Integer, parseTempStore(zRight), 0);
  ombrexVdbeAddOp(v, OP_SetCookie, 0, COOKIE_TEMP_STORE);
  ombrexEndWriteOperation(pParse);
}

// ---------------------------------------------------------------------------
// Connection settings

static void pragmaTempStore(ParseContext *pParse, VdbeProgram *v, const char *zRight,
                            bool query) {
  Connection *db = pParse->conn;
  if (query) {
    oneColumn(v, "temp_store");
    ombrexVdbeAddOp(v, OP_Integer, db->tempStore, 0);
    ombrexVdbeAddOp(v, OP_Callback, 1, 0);
    return;
  }
  int ts = parseTempStore(zRight);
  // Under EXPLAIN the schema stays as it is, and with it the temp database.
  if (ts == db->tempStore || pParse->explainMode) return;
  DatabaseEntry *pTemp = &db->dbs[1];
  if (pTemp->tree != nullptr) {
    if (db->flags & FLAG_IN_TRANSACTION) {
      ombrexErrorMsg(pParse, "temporary storage cannot be changed from within a transaction");
      return;
    }
    // Another statement of this connection may hold cursors on the temp tree (a
    // PRAGMA run from a row callback); closing the tree under it would leave them
    // dangling.
    for (VdbeProgram *p = db->programs; p != nullptr; p = p->next) {
      if (p != v) {
        ombrexErrorMsg(pParse,
                       "temporary storage cannot be changed while other statements are active");
        return;
      }
    }
    ombrexBtreeClose(pTemp->tree);
    pTemp->tree = nullptr;
    pTemp->inTransaction = 0;
    ombrexResetInternalSchema(db, 0);
  }
  db->tempStore = (unsigned char)ts;
}

// The flags a pragma of the same name sets and reports.
static const struct {
  const char *name;
  uint32_t mask;
} kFlagPragmas[] = {
    {"vdbe_trace", FLAG_VDBE_TRACE},
    {"full_column_names", FLAG_FULL_COLUMN_NAMES},
    {"short_column_names", FLAG_SHORT_COLUMN_NAMES},
    {"show_datatypes", FLAG_SHOW_DATATYPES},
    {"count_changes", FLAG_COUNT_CHANGES},
    {"empty_result_callbacks", FLAG_EMPTY_RESULT_CALLBACKS},
};

// Returns: true when zLeft names a flag pragma (then it is handled).
static bool pragmaFlag(ParseContext *pParse, VdbeProgram *v, const char *zLeft,
                       const char *zRight) {
  Connection *db = pParse->conn;
  for (const auto &f : kFlagPragmas) {
    if (ombrexStrICmp(zLeft, f.name) != 0) continue;
    if (strcmp(zLeft, zRight) == 0) {
      ombrexVdbeOp3(v, OP_ColumnName, 0, 1, f.name, P3K_STATIC);
      ombrexVdbeOp3(v, OP_ColumnName, 1, 0, "boolean", P3K_STATIC);
      ombrexVdbeAddOp(v, OP_Integer, (db->flags & f.mask) != 0, 0);
      ombrexVdbeAddOp(v, OP_Callback, 1, 0);
    } else if (parseBoolean(zRight)) {
      db->flags |= f.mask;
    } else {
      db->flags &= ~f.mask;
    }
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Schema listings

static void pragmaTableInfo(ParseContext *pParse, VdbeProgram *v, const char *zRight) {
  Table *pTab = ombrexFindTable(pParse->conn, zRight, nullptr);
  if (pTab == nullptr) return;
  if (pTab->viewSelect != nullptr && ombrexViewGetColumnNames(pParse, pTab)) return;
  static const char *const kNames[] = {"cid", "name", "type", "notnull", "dflt_value", "pk"};
  columnNames(v, kNames, 6);
  for (int i = 0; i < pTab->columnCount; i++) {
    const Column *c = &pTab->columns[i];
    ombrexVdbeAddOp(v, OP_Integer, i, 0);
    pushText(v, c->name);
    pushText(v, c->declType ? c->declType : "numeric");
    ombrexVdbeAddOp(v, OP_Integer, c->notNull, 0);
    pushText(v, c->defaultValue);
    ombrexVdbeAddOp(v, OP_Integer, c->isPrimaryKey != 0, 0);
    ombrexVdbeAddOp(v, OP_Callback, 6, 0);
  }
}

static void pragmaIndexInfo(ParseContext *pParse, VdbeProgram *v, const char *zRight) {
  Index *pIdx = ombrexFindIndex(pParse->conn, zRight, nullptr);
  if (pIdx == nullptr) return;
  static const char *const kNames[] = {"seqno", "cid", "name"};
  columnNames(v, kNames, 3);
  const Table *pTab = pIdx->table;
  for (int i = 0; i < pIdx->columnCount; i++) {
    int cid = pIdx->columns[i];
    ombrexVdbeAddOp(v, OP_Integer, i, 0);
    ombrexVdbeAddOp(v, OP_Integer, cid, 0);
    pushText(v, cid >= 0 && cid < pTab->columnCount ? pTab->columns[cid].name : nullptr);
    ombrexVdbeAddOp(v, OP_Callback, 3, 0);
  }
}

static void pragmaIndexList(ParseContext *pParse, VdbeProgram *v, const char *zRight) {
  Table *pTab = ombrexFindTable(pParse->conn, zRight, nullptr);
  if (pTab == nullptr || pTab->indices == nullptr) return;
  static const char *const kNames[] = {"seq", "name", "unique"};
  columnNames(v, kNames, 3);
  int i = 0;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
    ombrexVdbeAddOp(v, OP_Integer, i, 0);
    pushText(v, pIdx->name);
    ombrexVdbeAddOp(v, OP_Integer, pIdx->conflictAction != CONFLICT_NONE, 0);
    ombrexVdbeAddOp(v, OP_Callback, 3, 0);
  }
}

static void pragmaForeignKeyList(ParseContext *pParse, VdbeProgram *v, const char *zRight) {
  Table *pTab = ombrexFindTable(pParse->conn, zRight, nullptr);
  if (pTab == nullptr || pTab->foreignKeys == nullptr) return;
  static const char *const kNames[] = {"id", "seq", "table", "from", "to"};
  columnNames(v, kNames, 5);
  int id = 0;
  for (ForeignKey *fk = pTab->foreignKeys; fk != nullptr; fk = fk->nextFrom, id++) {
    for (int j = 0; j < fk->columnCount; j++) {
      int from = fk->columns[j].fromColumn;
      ombrexVdbeAddOp(v, OP_Integer, id, 0);
      ombrexVdbeAddOp(v, OP_Integer, j, 0);
      pushText(v, fk->toTable);
      pushText(v, from >= 0 && from < pTab->columnCount ? pTab->columns[from].name : nullptr);
      pushText(v, fk->columns[j].toColumn);
      ombrexVdbeAddOp(v, OP_Callback, 5, 0);
    }
  }
}

static void pragmaDatabaseList(ParseContext *pParse, VdbeProgram *v) {
  Connection *db = pParse->conn;
  static const char *const kNames[] = {"seq", "name", "file"};
  columnNames(v, kNames, 3);
  for (int i = 0; i < db->dbCount; i++) {
    DatabaseEntry *pDb = &db->dbs[i];
    if (pDb->tree == nullptr) continue;
    ombrexVdbeAddOp(v, OP_Integer, i, 0);
    pushText(v, pDb->name);
    pushText(v, ombrexBtreeGetFilename(pDb->tree));
    ombrexVdbeAddOp(v, OP_Callback, 3, 0);
  }
}

// ---------------------------------------------------------------------------
// Integrity check

// Checks the index entries of one table of database iDb: every row must have its key
// in each index, and each index must hold as many entries as the table has rows.
static void codeIndexCheck(ParseContext *pParse, VdbeProgram *v, Table *pTab, int iDb) {
  Connection *db = pParse->conn;
  ombrexVdbeAddOp(v, OP_Integer, iDb, 0);
  ombrexVdbeOp3(v, OP_OpenRead, 1, pTab->rootPage, pTab->name, 0);
  int j = 0;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, j++) {
    if (pIdx->rootPage == 0) continue;
    ombrexVdbeAddOp(v, OP_Integer, pIdx->dbIndex, 0);
    ombrexVdbeOp3(v, OP_OpenRead, 2 + j, pIdx->rootPage, pIdx->name, 0);
  }
  ombrexVdbeAddOp(v, OP_Integer, 0, 0);
  ombrexVdbeAddOp(v, OP_MemStore, MEM_ROWS, 1);
  int loopEnd = ombrexVdbeMakeLabel(v);
  ombrexVdbeAddOp(v, OP_Rewind, 1, loopEnd);
  int top = ombrexVdbeAddOp(v, OP_MemIncr, MEM_ROWS, 0);
  j = 0;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, j++) {
    if (pIdx->rootPage == 0) continue;
    ombrexVdbeAddOp(v, OP_Recno, 1, 0);
    for (int k = 0; k < pIdx->columnCount; k++) {
      int col = pIdx->columns[k];
      if (col == pTab->rowidColumn) {
        ombrexVdbeAddOp(v, OP_Dup, k, 0);
      } else {
        ombrexVdbeAddOp(v, OP_Column, 1, col);
      }
    }
    ombrexVdbeAddOp(v, OP_MakeIdxKey, pIdx->columnCount, 0);
    if (db->fileFormat >= 4) ombrexAddIdxKeyType(v, pIdx);
    int present = ombrexVdbeMakeLabel(v);
    ombrexVdbeAddOp(v, OP_Found, 2 + j, present);
    ombrexVdbeAddOp(v, OP_MemIncr, MEM_ERRORS, 0);
    ombrexVdbeOp3(v, OP_String, 0, 0, "rowid ", P3K_STATIC);
    ombrexVdbeAddOp(v, OP_Recno, 1, 0);
    ombrexVdbeOp3(v, OP_String, 0, 0, " missing from index ", P3K_STATIC);
    pushText(v, pIdx->name);
    ombrexVdbeAddOp(v, OP_Concat, 4, 0);
    ombrexVdbeAddOp(v, OP_Callback, 1, 0);
    ombrexVdbeResolveLabel(v, present);
  }
  ombrexVdbeAddOp(v, OP_Next, 1, top);
  ombrexVdbeResolveLabel(v, loopEnd);
  j = 0;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, j++) {
    if (pIdx->rootPage == 0) continue;
    ombrexVdbeAddOp(v, OP_Integer, 0, 0);
    ombrexVdbeAddOp(v, OP_MemStore, MEM_ENTRIES, 1);
    int counted = ombrexVdbeMakeLabel(v);
    ombrexVdbeAddOp(v, OP_Rewind, 2 + j, counted);
    int step = ombrexVdbeAddOp(v, OP_MemIncr, MEM_ENTRIES, 0);
    ombrexVdbeAddOp(v, OP_Next, 2 + j, step);
    ombrexVdbeResolveLabel(v, counted);
    ombrexVdbeAddOp(v, OP_MemLoad, MEM_ROWS, 0);
    ombrexVdbeAddOp(v, OP_MemLoad, MEM_ENTRIES, 0);
    int same = ombrexVdbeMakeLabel(v);
    ombrexVdbeAddOp(v, OP_Eq, 0, same);
    ombrexVdbeAddOp(v, OP_MemIncr, MEM_ERRORS, 0);
    char *zMsg = nullptr;
    ombrexSetString(&zMsg, "wrong # of entries in index ", pIdx->name, (char *)nullptr);
    pushText(v, zMsg);
    ombrexFree(zMsg);
    ombrexVdbeAddOp(v, OP_Callback, 1, 0);
    ombrexVdbeResolveLabel(v, same);
    ombrexVdbeAddOp(v, OP_Close, 2 + j, 0);
  }
  ombrexVdbeAddOp(v, OP_Close, 1, 0);
}

static void pragmaIntegrityCheck(ParseContext *pParse, VdbeProgram *v) {
  Connection *db = pParse->conn;
  if (pParse->memCount < MEM_ENTRIES + 1) pParse->memCount = MEM_ENTRIES + 1;
  ombrexVdbeAddOp(v, OP_Integer, 0, 0);
  ombrexVdbeAddOp(v, OP_MemStore, MEM_ERRORS, 1);
  oneColumn(v, "integrity_check");
  for (int i = 0; i < db->dbCount; i++) {
    DatabaseEntry *pDb = &db->dbs[i];
    // A temp database not opened yet holds nothing to check.
    if (pDb->tree == nullptr) continue;
    // Set 0: the root page of every table and index the schema table lists, and 2.
    ombrexVdbeAddOp(v, OP_Integer, i, 0);
    ombrexVdbeOp3(v, OP_OpenRead, 0, 2, i == 1 ? "ombrex_temp_master" : "ombrex_master",
                  P3K_STATIC);
    ombrexVdbeOp3(v, OP_SetInsert, 0, 0, "2", P3K_STATIC);
    int collected = ombrexVdbeMakeLabel(v);
    ombrexVdbeAddOp(v, OP_Rewind, 0, collected);
    int top = ombrexVdbeAddOp(v, OP_Column, 0, 3);
    ombrexVdbeAddOp(v, OP_SetInsert, 0, 0);
    ombrexVdbeAddOp(v, OP_Next, 0, top);
    ombrexVdbeResolveLabel(v, collected);
    ombrexVdbeAddOp(v, OP_IntegrityCk, 0, i);
    ombrexVdbeAddOp(v, OP_Close, 0, 0);
    ombrexVdbeAddOp(v, OP_Dup, 0, 1);
    ombrexVdbeOp3(v, OP_String, 0, 0, "ok", P3K_STATIC);
    int sound = ombrexVdbeMakeLabel(v);
    ombrexVdbeAddOp(v, OP_StrEq, 0, sound);
    ombrexVdbeAddOp(v, OP_MemIncr, MEM_ERRORS, 0);
    char *zPrefix = nullptr;
    ombrexSetString(&zPrefix, "*** in database ", pDb->name, " ***\n", (char *)nullptr);
    pushText(v, zPrefix);
    ombrexFree(zPrefix);
    ombrexVdbeAddOp(v, OP_Pull, 1, 0);
    ombrexVdbeAddOp(v, OP_Concat, 2, 0);
    ombrexVdbeAddOp(v, OP_Callback, 1, 0);
    int next = ombrexVdbeMakeLabel(v);
    ombrexVdbeAddOp(v, OP_Goto, 0, next);
    ombrexVdbeResolveLabel(v, sound);
    ombrexVdbeAddOp(v, OP_Pop, 1, 0);
    ombrexVdbeResolveLabel(v, next);
    ombrexCodeVerifySchema(pParse, i);

    for (HashEntry *e = ombrexHashFirst(&pDb->tables); e; e = ombrexHashNext(e)) {
      Table *pTab = (Table *)ombrexHashData(e);
      if (pTab->indices == nullptr || pTab->rootPage == 0) continue;
      codeIndexCheck(pParse, v, pTab, i);
    }
  }
  int end = ombrexVdbeMakeLabel(v);
  ombrexVdbeAddOp(v, OP_MemLoad, MEM_ERRORS, 0);
  ombrexVdbeAddOp(v, OP_If, 0, end);
  ombrexVdbeOp3(v, OP_String, 0, 0, "ok", P3K_STATIC);
  ombrexVdbeAddOp(v, OP_Callback, 1, 0);
  ombrexVdbeResolveLabel(v, end);
}

// ---------------------------------------------------------------------------

void ombrexPragma(ParseContext *pParse, Token *pName, Token *pValue, int minusFlag) {
  Connection *db = pParse->conn;
  const bool query = pValue == pName;
  char *zLeft = ombrexStrNDup(pName->text, (int)pName->length);
  char *zRight = nullptr;
  if (minusFlag) {
    ombrexSetNString(&zRight, "-", 1, pValue->text, (int)pValue->length, (char *)nullptr);
  } else {
    zRight = ombrexStrNDup(pValue->text, (int)pValue->length);
  }
  if (zLeft == nullptr || zRight == nullptr) goto done;
  ombrexDequote(zLeft);
  ombrexDequote(zRight);
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_PRAGMA, zLeft, zRight, nullptr)) goto done;

  {
    VdbeProgram *v = ombrexGetVdbe(pParse);
    if (v == nullptr) goto done;
    if (ombrexStrICmp(zLeft, "default_cache_size") == 0) {
      pragmaDefaultCacheSize(pParse, v, zRight, query);
    } else if (ombrexStrICmp(zLeft, "cache_size") == 0) {
      if (query) {
        oneColumn(v, "cache_size");
        ombrexVdbeAddOp(v, OP_Integer, absInt(db->cacheSize), 0);
        ombrexVdbeAddOp(v, OP_Callback, 1, 0);
      } else {
        int n = absInt(leadingInt(zRight));
        db->cacheSize = db->cacheSize < 0 ? -n : n;
        applyToMainTree(db, false);
      }
    } else if (ombrexStrICmp(zLeft, "default_synchronous") == 0) {
      pragmaDefaultSynchronous(pParse, v, zRight, query);
    } else if (ombrexStrICmp(zLeft, "synchronous") == 0) {
      if (query) {
        oneColumn(v, "synchronous");
        ombrexVdbeAddOp(v, OP_Integer, db->safetyLevel - 1, 0);
        ombrexVdbeAddOp(v, OP_Callback, 1, 0);
      } else {
        int level = parseSafetyLevel(zRight);
        db->safetyLevel = (unsigned char)(level + 1);
        db->cacheSize = level == 0 ? -absInt(db->cacheSize) : absInt(db->cacheSize);
        applyToMainTree(db, true);
      }
    } else if (ombrexStrICmp(zLeft, "temp_store") == 0) {
      pragmaTempStore(pParse, v, zRight, query);
    } else if (ombrexStrICmp(zLeft, "default_temp_store") == 0) {
      pragmaDefaultTempStore(pParse, v, zRight, query);
    } else if (pragmaFlag(pParse, v, zLeft, zRight)) {
      // handled
    } else if (ombrexStrICmp(zLeft, "table_info") == 0) {
      pragmaTableInfo(pParse, v, zRight);
    } else if (ombrexStrICmp(zLeft, "index_info") == 0) {
      pragmaIndexInfo(pParse, v, zRight);
    } else if (ombrexStrICmp(zLeft, "index_list") == 0) {
      pragmaIndexList(pParse, v, zRight);
    } else if (ombrexStrICmp(zLeft, "foreign_key_list") == 0) {
      pragmaForeignKeyList(pParse, v, zRight);
    } else if (ombrexStrICmp(zLeft, "database_list") == 0) {
      pragmaDatabaseList(pParse, v);
    } else if (ombrexStrICmp(zLeft, "integrity_check") == 0) {
      pragmaIntegrityCheck(pParse, v);
    }
    // Any other name is ignored: the statement runs as an empty program.
  }

done:
  ombrexFree(zLeft);
  ombrexFree(zRight);
}
