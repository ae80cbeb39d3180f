// ATTACH, DETACH and the name fixer.
#include "sql/attach.h"

#include <string.h>

#include "sql/auth.h"
#include "storage/btree.h"
#include "sql/expr.h"
#include "util/util.h"
#include "vm/vdbe.h"

// ---- ATTACH and DETACH -------------------------------------------------------
// Both do their work while the statement is compiled; the program left behind is a
// single Halt. The database array grows by one entry per ATTACH (moving from the
// connection's built-in two entries to the heap the first time) and DETACH fills the
// hole with the last entry.

// Another program of the connection in the middle of a run holds tree cursors, and
// closing a tree under it would free them; such a DETACH is refused.
static bool otherProgramRunning(Connection *db, VdbeProgram *self) {
  for (VdbeProgram *p = db->programs; p != nullptr; p = p->next) {
    if (p == self || p->cursors == nullptr) continue;
    for (int i = 0; i < p->cursorCount; i++) {
      if (p->cursors[i].treeCursor != nullptr) return true;
    }
  }
  return false;
}

void ombrexAttach(ParseContext *pParse, Token *pFilename, Token *pDbname, Token *) {
  Connection *db = pParse->conn;
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v == nullptr) return;
  ombrexVdbeAddOp(v, OP_Halt, 0, 0);
  if (pParse->explainMode) return;

  if (db->fileFormat < 4) {
    ombrexErrorMsg(pParse,
                   "cannot attach auxiliary databases to an older format master database");
    pParse->resultCode = OMBREX_ERROR;
    return;
  }
  if (db->dbCount >= MAX_DATABASES) {
    ombrexErrorMsg(pParse, "too many attached databases - max %d", MAX_ATTACHED);
    pParse->resultCode = OMBREX_ERROR;
    return;
  }

  char *zFile = ombrexTableNameFromToken(pFilename);
  if (zFile == nullptr) return;  // out of memory
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_ATTACH, zFile, nullptr, nullptr) != OMBREX_OK) {
    ombrexFree(zFile);
    return;
  }

  char *zName = ombrexTableNameFromToken(pDbname);
  if (zName == nullptr) {
    ombrexFree(zFile);
    return;
  }
  for (int i = 0; i < db->dbCount; i++) {
    if (db->dbs[i].name != nullptr && ombrexStrICmp(db->dbs[i].name, zName) == 0) {
      ombrexErrorMsg(pParse, "database %z is already in use", zName);
      pParse->resultCode = OMBREX_ERROR;
      ombrexFree(zFile);
      return;
    }
  }

  // One more entry: a heap array of three the first time, then one larger.
  DatabaseEntry *aNew;
  if (db->dbs == db->staticDbs) {
    aNew = (DatabaseEntry *)ombrexMalloc(3 * (long long)sizeof(DatabaseEntry));
    if (aNew == nullptr) {
      ombrexFree(zName);
      ombrexFree(zFile);
      return;
    }
    memcpy(aNew, db->staticDbs, 2 * sizeof(DatabaseEntry));
  } else {
    aNew = (DatabaseEntry *)ombrexRealloc(
        db->dbs, (long long)(db->dbCount + 1) * (long long)sizeof(DatabaseEntry));
    if (aNew == nullptr) {
      ombrexFree(zName);
      ombrexFree(zFile);
      return;
    }
  }
  db->dbs = aNew;
  int iDb = db->dbCount++;
  db->dbListChanges++;
  DatabaseEntry *pNew = &db->dbs[iDb];
  memset(pNew, 0, sizeof(*pNew));
  ombrexHashInit(&pNew->tables, KEY_STRING, 0);
  ombrexHashInit(&pNew->indices, KEY_STRING, 0);
  ombrexHashInit(&pNew->triggers, KEY_STRING, 0);
  ombrexHashInit(&pNew->foreignKeys, KEY_STRING, 1);
  pNew->name = zName;

  // A file that cannot be opened takes its entry away again at once, so its name is
  // free. (An entry left without a tree would have its schema table's record replayed
  // by every later schema load, each time over the one already in its hash.)
  int rc = ombrexBtreeFactory(db->tempStore, zFile, 0, DEFAULT_CACHE_SIZE, &pNew->tree);
  if (rc != OMBREX_OK) {
    ombrexErrorMsg(pParse, "unable to open database: %s", zFile);
    ombrexFree(pNew->name);
    memset(pNew, 0, sizeof(*pNew));
    db->dbCount--;
  }
  ombrexFree(zFile);

  db->flags &= ~FLAG_INITIALIZED;
  if (pParse->errorCount != 0) return;
  rc = db->upcalls->loadSchema(db, &pParse->errorMessage);
  if (rc != OMBREX_OK) {
    // Loading failed: take the new database away again and start the schema afresh.
    // The load may already have closed the tree (a file of another format).
    if (iDb < db->dbCount) {
      pNew = &db->dbs[iDb];
      ombrexBtreeClose(pNew->tree);
      pNew->tree = nullptr;
    }
    ombrexResetInternalSchema(db, 0);
    pParse->errorCount++;
    pParse->resultCode = OMBREX_ERROR;
    if (pParse->errorMessage == nullptr) {
      ombrexSetString(&pParse->errorMessage, ombrex_error_string(rc), (char *)nullptr);
    }
  }
}

void ombrexDetach(ParseContext *pParse, Token *pDbname) {
  Connection *db = pParse->conn;
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v == nullptr) return;
  ombrexVdbeAddOp(v, OP_Halt, 0, 0);
  if (pParse->explainMode) return;

  // The name is matched as written: exactly the token's length, case ignored.
  int n = (int)pDbname->length;
  int i;
  for (i = 0; i < db->dbCount; i++) {
    DatabaseEntry *e = &db->dbs[i];
    if (e->tree == nullptr || e->name == nullptr) continue;
    if ((int)strlen(e->name) != n) continue;
    if (ombrexStrNICmp(e->name, pDbname->text, n) == 0) break;
  }
  if (i >= db->dbCount) {
    ombrexErrorMsg(pParse, "no such database: %T", pDbname);
    return;
  }
  if (i < 2) {
    ombrexErrorMsg(pParse, "cannot detach database %T", pDbname);
    return;
  }
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_DETACH, db->dbs[i].name, nullptr, nullptr) !=
      OMBREX_OK) {
    return;
  }
  // Closing the tree would roll back, without a word, what the open transaction has
  // written to it; the transaction must end first.
  if (db->dbs[i].inTransaction != 0) {
    ombrexErrorMsg(pParse, "cannot detach database %T within a transaction", pDbname);
    pParse->resultCode = OMBREX_ERROR;
    return;
  }
  if (otherProgramRunning(db, v)) {
    ombrexErrorMsg(pParse, "database %T is in use by a running statement", pDbname);
    pParse->resultCode = OMBREX_ERROR;
    return;
  }

  DatabaseEntry *pDb = &db->dbs[i];
  ombrexBtreeClose(pDb->tree);
  pDb->tree = nullptr;
  ombrexFree(pDb->name);
  pDb->name = nullptr;
  ombrexResetInternalSchema(db, i);
  // Its hash tables are empty now; the last entry moves into the slot. Records of the
  // moved database carry their old index, so its schema is dropped to be reloaded.
  int last = db->dbCount - 1;
  if (i < last) {
    db->dbs[i] = db->dbs[last];
  }
  memset(&db->dbs[last], 0, sizeof(DatabaseEntry));
  db->dbCount--;
  db->dbListChanges++;  // programs compiled before name databases by their old numbers
  if (i < db->dbCount) ombrexResetInternalSchema(db, i);
}

// ---- The name fixer ---------------------------------------------------------
// Binds every table reference inside a view, index or trigger created in a database
// other than temp to that database, and refuses references to any other database.

int ombrexFixInit(NameFixer *pFix, ParseContext *pParse, int iDb, const char *zKind,
                  const Token *pName) {
  if (iDb < 0 || iDb == 1) return 0;
  pFix->fixParse = pParse;
  pFix->fixDbName = pParse->conn->dbs[iDb].name;
  pFix->fixKind = zKind;
  pFix->fixObjectName = pName;
  return 1;
}

int ombrexFixSrcList(NameFixer *pFix, SrcList *pList) {
  if (pList == nullptr) return 0;
  for (int i = 0; i < pList->count; i++) {
    SrcListItem *pItem = &pList->items[i];
    if (pItem->database == nullptr) {
      pItem->database = ombrexStrDup(pFix->fixDbName);
    } else if (ombrexStrICmp(pItem->database, pFix->fixDbName) != 0) {
      ombrexErrorMsg(pFix->fixParse, "%s %z cannot reference objects in database %s",
                     pFix->fixKind,
                     ombrexStrNDup(pFix->fixObjectName->text, (int)pFix->fixObjectName->length),
                     pItem->database);
      return 1;
    }
    if (ombrexFixSelect(pFix, pItem->select)) return 1;
    if (ombrexFixExpr(pFix, pItem->on)) return 1;
  }
  return 0;
}

int ombrexFixSelect(NameFixer *pFix, Select *pSelect) {
  for (; pSelect != nullptr; pSelect = pSelect->prior) {
    if (ombrexFixExprList(pFix, pSelect->resultColumns)) return 1;
    if (ombrexFixSrcList(pFix, pSelect->from)) return 1;
    if (ombrexFixExpr(pFix, pSelect->where)) return 1;
    if (ombrexFixExpr(pFix, pSelect->having)) return 1;
  }
  return 0;
}

int ombrexFixExpr(NameFixer *pFix, Expr *pExpr) {
  // Left operands are walked in a loop: long left-leaning chains stay shallow.
  for (; pExpr != nullptr; pExpr = pExpr->left) {
    if (ombrexFixSelect(pFix, pExpr->select)) return 1;
    if (ombrexFixExprList(pFix, pExpr->list)) return 1;
    if (ombrexFixExpr(pFix, pExpr->right)) return 1;
  }
  return 0;
}

int ombrexFixExprList(NameFixer *pFix, ExprList *pList) {
  if (pList == nullptr) return 0;
  for (int i = 0; i < pList->count; i++) {
    if (ombrexFixExpr(pFix, pList->items[i].expr)) return 1;
  }
  return 0;
}

int ombrexFixTriggerStep(NameFixer *pFix, TriggerStep *pStep) {
  for (; pStep != nullptr; pStep = pStep->next) {
    if (ombrexFixSelect(pFix, pStep->select)) return 1;
    if (ombrexFixExpr(pFix, pStep->where)) return 1;
    if (ombrexFixExprList(pFix, pStep->exprList)) return 1;
  }
  return 0;
}
