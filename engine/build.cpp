// The parse context's helpers, the in-memory schema records, and the DDL statements.
#include "build.h"

#include <stdarg.h>
#include <string.h>

#include "hash.h"
#include "main.h"
#include "printf.h"
#include "util.h"
#include "vdbe.h"

// ============================================================================
// Schema records
// ============================================================================

void ombrexErrorMsg(ParseContext *pParse, const char *zFormat, ...) {
  // Every call counts, but only the latest message is kept.
  pParse->errorCount++;
  // The old message is freed before the new one is formatted, so no argument may point into it.
  ombrexFree(pParse->errorMessage);
  va_list ap;
  va_start(ap, zFormat);
  pParse->errorMessage = ombrexVMPrintf(zFormat, ap);  // null when out of memory
  va_end(ap);
}

// Length of a schema hash key: the terminating zero is part of the key.
static int keyLength(const char *z) { return (int)strlen(z) + 1; }

// Database entries in lookup order: temp, main, then attached 2, 3, ...
static int lookupOrder(int i) { return i < 2 ? i ^ 1 : i; }

// With a null zDb the first match in lookup order wins, so a temp table hides a main table of the
// same name. Returns null when nothing matches, without reporting an error.
Table *ombrexFindTable(Connection *db, const char *zName, const char *zDb) {
  if (!db || !zName) return nullptr;
  for (int i = 0; i < db->dbCount; i++) {
    DatabaseEntry *e = &db->dbs[lookupOrder(i)];
    // An entry without a name can't match a given zDb, but it is still searched when zDb is null.
    if (zDb && (!e->name || ombrexStrICmp(zDb, e->name) != 0)) continue;
    Table *p = (Table *)ombrexHashFind(&e->tables, zName, keyLength(zName));
    if (p) return p;
  }
  return nullptr;
}

Index *ombrexFindIndex(Connection *db, const char *zName, const char *zDb) {
  if (!db || !zName) return nullptr;
  for (int i = 0; i < db->dbCount; i++) {
    DatabaseEntry *e = &db->dbs[lookupOrder(i)];
    if (zDb && (!e->name || ombrexStrICmp(zDb, e->name) != 0)) continue;
    Index *p = (Index *)ombrexHashFind(&e->indices, zName, keyLength(zName));
    if (p) return p;
  }
  return nullptr;
}

// Unlike ombrexFindTable, a miss here is recorded as an error in the parse context.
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

// Fills in the table of every item and returns that of the last one. A miss doesn't stop the loop:
// the item gets null and one more error is counted, so a non-null result doesn't prove that the
// earlier items were found.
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

// The caller owns the returned name. Quotes are stripped from the copy, so the token's own text
// stays as it was.
char *ombrexTableNameFromToken(const Token *name) {
  if (!name || !name->text) return nullptr;
  char *z = ombrexStrNDup(name->text, (int)name->length);
  ombrexDequote(z);
  return z;
}

// The first call creates the program and later calls share it. The result is null without a
// connection or when creation failed; a later call then tries again.
VdbeProgram *ombrexGetVdbe(ParseContext *pParse) {
  if (!pParse->program && pParse->conn) pParse->program = ombrexVdbeCreate(pParse->conn);
  return pParse->program;
}

// Builds one letter per index column: a text column followed by a numeric one gives "tn". An empty
// program is refused because it has no instruction to carry the string.
void ombrexAddIdxKeyType(VdbeProgram *v, const Index *pIdx) {
  if (!v || v->opCount == 0 || !pIdx) return;
  const Table *t = pIdx->table;
  char *z = (char *)ombrexMallocRaw(pIdx->columnCount + 1);
  if (!z) return;
  for (int i = 0; i < pIdx->columnCount; i++) {
    int col = pIdx->columns[i];
    // A missing table or a column number outside the table's range falls through to 'n'.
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
  // db is null when ombrexSrcListDelete frees a transient table; there is then no hash to update.
  if (!db || pIdx->dbIndex >= db->dbCount) return;
  HashTable *h = &db->dbs[pIdx->dbIndex].indices;
  Index *old = (Index *)ombrexHashInsert(h, pIdx->name, keyLength(pIdx->name), nullptr);
  if (old && old != pIdx) ombrexHashInsert(h, old->name, keyLength(old->name), old);
}

// Frees the table and all it owns, but takes only its indices out of their hash. The caller must
// already have dropped the entries for the table itself and its foreign keys, or they would point
// to freed memory.
void ombrexDeleteTable(Connection *db, Table *pTable) {
  if (!pTable) return;
  Index *next;
  for (Index *pIdx = pTable->indices; pIdx; pIdx = next) {
    next = pIdx->next;
    // Must come before the free: the removal reads the index's name, which lies in the same block.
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
    // Walking the address of each link lets the head of the list be unlinked like any other
    // element. If the index is not in the list, nothing changes.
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

// Frees the given step and all that follow it through next.
void ombrexDeleteTriggerStep(TriggerStep *pStep) {
  while (pStep) {
    TriggerStep *next = pStep->next;
    // Text that is not owned belongs to someone else and must not be freed here.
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

// iDb 0 empties the schema of every database and then tidies the database array; a larger iDb
// empties that one alone. FLAG_INITIALIZED is cleared either way.
void ombrexResetInternalSchema(Connection *db, int iDb) {
  db->flags &= ~FLAG_INITIALIZED;
  for (int i = iDb; i < db->dbCount; i++) {
    DatabaseEntry *e = &db->dbs[i];
    // The live hashes are re-initialised while these local copies keep the old entries, so lookups
    // during the deletion can't reach records being freed.
    HashTable tables = e->tables;
    HashTable triggers = e->triggers;
    ombrexHashInit(&e->triggers, KEY_STRING, 0);
    // The index and foreign-key entries go first: their records belong to tables
    // that are freed below. Triggers go before the tables they hang from.
    ombrexHashClear(&e->foreignKeys);
    // With this hash empty, the index removal inside ombrexDeleteTable finds nothing to take out.
    ombrexHashClear(&e->indices);
    for (HashEntry *h = ombrexHashFirst(&triggers); h; h = ombrexHashNext(h)) {
      ombrexDeleteTrigger((Trigger *)ombrexHashData(h));
    }
    // The entries can go only after the loop, which still steps through them once their triggers
    // are freed.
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
  // Reached only by a full reset; resetting a single database leaves this flag as it was.
  db->flags &= ~FLAG_INTERNAL_CHANGES;

  // Drop the attached entries whose file was closed (DETACH); main and temp stay.
  int kept = 2;
  // Closes the gaps: with entries 2, 3 and 4 and no tree in 3, entry 4 moves to slot 3 and kept
  // ends at 4. Entries may change number here because the loop above has freed the index records
  // that store one.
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
    // The slots past kept may still hold bitwise copies of moved entries; zeroing them leaves one
    // owner for each name and tree.
    memset(&db->dbs[kept], 0, (size_t)(db->dbCount - kept) * sizeof(DatabaseEntry));
    db->dbCount = kept;
  }
  // Once only main and temp remain, the heap array is given up for the built-in one. The copy must
  // precede the free, and DatabaseEntry pointers taken before this call are no longer valid.
  if (db->dbCount <= 2 && db->dbs != db->staticDbs) {
    memcpy(db->staticDbs, db->dbs, 2 * sizeof(DatabaseEntry));
    ombrexFree(db->dbs);
    db->dbs = db->staticDbs;
  }
}

void ombrexCommitInternalChanges(Connection *db) {
  // Only main's cookie is updated, so nextCookie must hold its new value by now.
  db->dbs[0].schemaCookie = db->nextCookie;
  db->flags &= ~FLAG_INTERNAL_CHANGES;
}

void ombrexRollbackInternalChanges(Connection *db) {
  // Without uncommitted schema changes the loaded schema is kept. The full reset clears the flag,
  // so a repeated rollback does nothing.
  if (db->flags & FLAG_INTERNAL_CHANGES) ombrexResetInternalSchema(db, 0);
}

// ============================================================================
// DDL
// ============================================================================
// Temporary bodies until the DDL compiler lands: they consume their parse trees and
// report the statement as not supported.

void ombrexStartTable(ParseContext *pParse, Token *, Token *, int, int isView) {
  ombrexErrorMsg(pParse, "not supported yet: CREATE %s", isView ? "VIEW" : "TABLE");
}
void ombrexAddColumn(ParseContext *, Token *) {}
void ombrexAddNotNull(ParseContext *, int) {}
void ombrexAddColumnType(ParseContext *, Token *, Token *) {}
void ombrexAddDefaultValue(ParseContext *, Token *, int) {}
// The column list is owned here and must be freed even though nothing is built from it.
void ombrexAddPrimaryKey(ParseContext *, IdList *columns, int) { ombrexIdListDelete(columns); }
void ombrexAddCollateType(ParseContext *, int) {}
void ombrexEndTable(ParseContext *, Token *, Select *) {}
void ombrexCreateView(ParseContext *pParse, Token *first, Token *name, Select *select,
                      int isTemp) {
  // Passing 1 for isView makes the message name CREATE VIEW.
  ombrexStartTable(pParse, first, name, isTemp, 1);
  ombrexSelectDelete(select);
}
void ombrexDropTable(ParseContext *pParse, Token *, int isView) {
  ombrexErrorMsg(pParse, "not supported yet: DROP %s", isView ? "VIEW" : "TABLE");
}
void ombrexBeginTransaction(ParseContext *pParse, int) {
  ombrexErrorMsg(pParse, "not supported yet: BEGIN");
}
void ombrexCommitTransaction(ParseContext *pParse) {
  ombrexErrorMsg(pParse, "not supported yet: COMMIT");
}
void ombrexRollbackTransaction(ParseContext *pParse) {
  ombrexErrorMsg(pParse, "not supported yet: ROLLBACK");
}
void ombrexCreateIndex(ParseContext *pParse, Token *, SrcList *table, IdList *columns, int,
                       Token *, Token *) {
  // Inside CREATE TABLE (no table list) the table start has already reported.
  if (table) ombrexErrorMsg(pParse, "not supported yet: CREATE INDEX");
  // Both lists are freed on either path; a null list is accepted by the delete functions.
  ombrexSrcListDelete(table);
  ombrexIdListDelete(columns);
}
void ombrexDropIndex(ParseContext *pParse, SrcList *name) {
  ombrexErrorMsg(pParse, "not supported yet: DROP INDEX");
  ombrexSrcListDelete(name);
}
void ombrexCreateForeignKey(ParseContext *, IdList *fromColumns, Token *, IdList *toColumns,
                            int) {
  // Both column lists are consumed without raising an error here.
  ombrexIdListDelete(fromColumns);
  ombrexIdListDelete(toColumns);
}
void ombrexDeferForeignKey(ParseContext *, int) {}
void ombrexCodeVerifySchema(ParseContext *, int) {}
int ombrexViewGetColumnNames(ParseContext *pParse, Table *) {
  ombrexErrorMsg(pParse, "not supported yet: views");
  // Nonzero tells the caller that the column names are not available.
  return 1;
}

// Slides a four-character window over the type, ignoring case, so a word matches anywhere:
// "VARCHAR(10)" hits "char" at i = 3 and is text. "INT" is shorter than the window, so the loop
// never runs and it is numeric. nType bounds the reads, so zType needs no terminating zero.
int ombrexCollateType(const char *zType, int nType) {
  static const char *const kTextWords[] = {"blob", "clob", "char", "text"};
  for (int i = 0; i + 4 <= nType; i++) {
    for (const char *w : kTextWords) {
      if (ombrexStrNICmp(zType + i, w, 4) == 0) return SORT_TEXT;
    }
  }
  return SORT_NUMERIC;
}
