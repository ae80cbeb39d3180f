// UPDATE. Like DELETE it works in two phases: the WHERE loops collect the rowids of
// the rows to change, then a second loop builds each new row on the stack, runs the
// constraint checks of INSERT on it, removes the old index entries and stores the
// row with its new keys.
#include "sql/update.h"

#include <string.h>

#include "sql/auth.h"
#include "sql/build.h"
#include "sql/delete.h"
#include "sql/expr.h"
#include "sql/insert.h"
#include "sql/select.h"
#include "sql/tokens.h"
#include "sql/trigger.h"
#include "util/util.h"
#include "vm/vdbe.h"
#include "sql/where.h"

// Pushes the columns of the new row, first to last: a NULL for the rowid alias column (the
// key is kept apart), the old value from cursor `base` for a column the SET list leaves
// alone, else the SET expression that aXRef maps the column to.
static void pushNewColumns(ParseContext *pParse, VdbeProgram *v, Table *pTab, int base,
                           const int *aXRef, ExprList *pChanges) {
  for (int i = 0; i < pTab->columnCount; i++) {
    if (i == pTab->rowidColumn) {
      ombrexVdbeAddOp(v, OP_String, 0, 0);
    } else if (aXRef[i] < 0) {
      ombrexVdbeAddOp(v, OP_Column, base, i);
    } else {
      ombrexExprCode(pParse, pChanges->items[aXRef[i]].expr);
    }
  }
}

// One UPDATE as it is compiled: the statement's parse trees and work arrays (released
// at the end whatever happened) and what each step decides for the next.
namespace {
struct UpdatePlan {
  ParseContext *pParse;
  SrcList *pTabList;   // the target, one item
  ExprList *pChanges;  // the SET list
  Expr *pWhere;        // or null
  int onError;         // the statement's OR clause

  Table *pTab;
  VdbeProgram *v;
  int isView;
  int beforeTriggers, afterTriggers, rowTriggers;
  int base;                // cursor of the table, its indices after it
  int nIdx;                // indices of the table
  int newIdx, oldIdx;      // pseudo tables of the NEW and OLD rows for row triggers
  int iStackDepth;         // memory cell holding the stack depth at the loop head
  int *aXRef;              // table column -> SET item, -1 for an unchanged column
  char *aIdxUsed;          // per index: whether its keys are rewritten
  int chngRecno;           // the SET list changes the rowid
  Expr *pRecnoExpr;        // ... to this value
  int openAll;             // every index is open (a REPLACE may delete rows anywhere)
  int addr, jumpInst;      // the loop head, and the ListRead that leaves the loop
  int skipNotExists;       // the NotExists of a loop without row triggers, or -1
  AuthContext sContext;    // a view's name for the authorizer
};
}  // namespace

// Releases the parse trees and the work arrays.
static void updatePlanRelease(UpdatePlan *u) {
  ombrexAuthContextPop(&u->sContext);
  ombrexFree(u->aXRef);
  ombrexFree(u->aIdxUsed);
  ombrexSrcListDelete(u->pTabList);
  ombrexExprListDelete(u->pChanges);
  ombrexExprDelete(u->pWhere);
}

// The table written, its row triggers, and its cursors. Returns: OMBREX_OK, or
// OMBREX_ERROR after reporting why not.
static int updateTarget(UpdatePlan *u) {
  ParseContext *pParse = u->pParse;
  u->iStackDepth = pParse->memCount++;
  u->pTab = ombrexWriteTarget(pParse, u->pTabList, TK_UPDATE, u->pChanges, &u->beforeTriggers,
                              &u->afterTriggers);
  if (u->pTab == nullptr) return OMBREX_ERROR;
  Table *pTab = u->pTab;
  u->rowTriggers = u->beforeTriggers || u->afterTriggers;
  u->isView = pTab->viewSelect != nullptr;
  if (u->isView && ombrexViewGetColumnNames(pParse, pTab)) return OMBREX_ERROR;

  u->aXRef = (int *)ombrexMallocRaw((long long)sizeof(int) * (pTab->columnCount + 1));
  if (u->aXRef == nullptr) return OMBREX_ERROR;
  for (int i = 0; i < pTab->columnCount; i++) u->aXRef[i] = -1;

  if (u->rowTriggers) {
    u->newIdx = pParse->cursorCount++;
    u->oldIdx = pParse->cursorCount++;
  }
  u->base = pParse->cursorCount++;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next) {
    pParse->cursorCount++;
    u->nIdx++;
  }
  u->pTabList->items[0].cursor = u->base;
  return OMBREX_OK;
}

// The SET list: each name to its column (or the rowid), each value's names, and the
// authorizer's leave per column (an ignored column keeps its value). Returns:
// OMBREX_OK, or OMBREX_ERROR after reporting why not.
static int updateChanges(UpdatePlan *u) {
  ParseContext *pParse = u->pParse;
  Table *pTab = u->pTab;
  ExprList *pChanges = u->pChanges;
  const char *zDb = pParse->conn->dbs[pTab->dbIndex].name;
  for (int i = 0; i < pChanges->count; i++) {
    if (ombrexExprResolveIds(pParse, u->pTabList, nullptr, pChanges->items[i].expr)) {
      return OMBREX_ERROR;
    }
    if (ombrexExprCheck(pParse, pChanges->items[i].expr, 0, nullptr)) return OMBREX_ERROR;
    const char *zName = pChanges->items[i].name;
    int j;
    for (j = 0; j < pTab->columnCount; j++) {
      if (ombrexStrICmp(pTab->columns[j].name, zName) == 0) {
        if (j == pTab->rowidColumn) {
          u->chngRecno = 1;
          u->pRecnoExpr = pChanges->items[i].expr;
        }
        u->aXRef[j] = i;
        break;
      }
    }
    const char *zCol;
    if (j >= pTab->columnCount) {
      if (ombrexIsRowid(zName)) {
        u->chngRecno = 1;
        u->pRecnoExpr = pChanges->items[i].expr;
      } else {
        ombrexErrorMsg(pParse, "no such column: %s", zName);
        return OMBREX_ERROR;
      }
      zCol = zName;
    } else {
      zCol = pTab->columns[j].name;
    }
    int rc = ombrexAuthCheck(pParse, OMBREX_ACTION_UPDATE, pTab->name, zCol, zDb);
    if (rc == OMBREX_DENY) {
      return OMBREX_ERROR;
    } else if (rc == OMBREX_IGNORE && j < pTab->columnCount) {
      u->aXRef[j] = -1;
    }
  }
  return OMBREX_OK;
}

// The indices to maintain: all of them when the rowid changes (it ends every key),
// otherwise those holding a changed column. Returns: OMBREX_OK, or OMBREX_ERROR.
static int updateIndices(UpdatePlan *u) {
  u->aIdxUsed = (char *)ombrexMalloc(u->nIdx + 1);
  if (u->aIdxUsed == nullptr) return OMBREX_ERROR;
  int k = 0;
  for (Index *pIdx = u->pTab->indices; pIdx != nullptr; pIdx = pIdx->next, k++) {
    int used = u->chngRecno;
    for (int i = 0; !used && i < pIdx->columnCount; i++) {
      if (u->aXRef[pIdx->columns[i]] >= 0) used = 1;
    }
    u->aIdxUsed[k] = (char)used;
  }
  return OMBREX_OK;
}

// The first phase: the start of the write (a view's rows into a temporary table on the
// table's cursor) and the WHERE loop listing the rowids of the rows to change.
// Returns: OMBREX_OK, or OMBREX_ERROR after reporting why not.
static int updateCollectRows(UpdatePlan *u) {
  ParseContext *pParse = u->pParse;
  Table *pTab = u->pTab;
  if (u->pWhere != nullptr) {
    if (ombrexExprResolveIds(pParse, u->pTabList, nullptr, u->pWhere)) return OMBREX_ERROR;
    if (ombrexExprCheck(pParse, u->pWhere, 0, nullptr)) return OMBREX_ERROR;
  }
  if (u->isView) ombrexAuthContextPush(pParse, &u->sContext, pTab->name);

  u->v = ombrexGetVdbe(pParse);
  VdbeProgram *v = u->v;
  if (v == nullptr) return OMBREX_ERROR;
  ombrexBeginWriteOperation(pParse, 1, pTab->dbIndex);

  if (u->isView) {
    Select *pView = ombrexSelectDup(pTab->viewSelect);
    ombrexSelect(pParse, pView, DEST_TEMP_TABLE, u->base, nullptr, 0, nullptr);
    ombrexSelectDelete(pView);
  }

  WherePlan *pWInfo = ombrexWhereBegin(pParse, u->pTabList, u->pWhere, 1, nullptr);
  if (pWInfo == nullptr) return OMBREX_ERROR;
  ombrexVdbeAddOp(v, OP_ListWrite, 0, 0);
  ombrexWhereEnd(pWInfo);

  if ((pParse->conn->flags & FLAG_COUNT_CHANGES) && pParse->triggerStack == nullptr) {
    ombrexVdbeAddOp(v, OP_Integer, 0, 0);
  }
  return OMBREX_OK;
}

// With row triggers, the head of the loop over the listed rowids: the stack reset, the
// OLD and NEW rows into their pseudo tables, and the BEFORE triggers. Returns:
// OMBREX_OK, or OMBREX_ERROR after reporting why not.
static int updateBeforeTriggers(UpdatePlan *u) {
  ParseContext *pParse = u->pParse;
  VdbeProgram *v = u->v;
  Table *pTab = u->pTab;
  int base = u->base;
  ombrexVdbeAddOp(v, OP_OpenPseudo, u->oldIdx, 0);
  ombrexVdbeAddOp(v, OP_OpenPseudo, u->newIdx, 0);
  ombrexVdbeAddOp(v, OP_ListRewind, 0, 0);
  ombrexVdbeAddOp(v, OP_StackDepth, 0, 0);
  ombrexVdbeAddOp(v, OP_MemStore, u->iStackDepth, 1);
  u->addr = ombrexVdbeAddOp(v, OP_MemLoad, u->iStackDepth, 0);
  ombrexVdbeAddOp(v, OP_StackReset, 0, 0);
  u->jumpInst = ombrexVdbeAddOp(v, OP_ListRead, 0, 0);
  ombrexVdbeAddOp(v, OP_Dup, 0, 0);
  ombrexVdbeAddOp(v, OP_Dup, 0, 0);
  if (!u->isView) {
    ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
    ombrexVdbeAddOp(v, OP_OpenRead, base, pTab->rootPage);
  }
  ombrexVdbeAddOp(v, OP_MoveTo, base, 0);
  ombrexVdbeAddOp(v, OP_Recno, base, 0);
  ombrexVdbeAddOp(v, OP_RowData, base, 0);
  ombrexVdbeAddOp(v, OP_PutIntKey, u->oldIdx, 0);
  if (u->chngRecno) {
    ombrexExprCode(pParse, u->pRecnoExpr);
  } else {
    ombrexVdbeAddOp(v, OP_Recno, base, 0);
  }
  pushNewColumns(pParse, v, pTab, base, u->aXRef, u->pChanges);
  ombrexVdbeAddOp(v, OP_MakeRecord, pTab->columnCount, 0);
  ombrexVdbeAddOp(v, OP_PutIntKey, u->newIdx, 0);
  if (!u->isView) ombrexVdbeAddOp(v, OP_Close, base, 0);
  if (ombrexCodeRowTrigger(pParse, TK_UPDATE, u->pChanges, TK_BEFORE, pTab, u->newIdx,
                           u->oldIdx, u->onError, u->addr)) {
    return OMBREX_ERROR;
  }
  return OMBREX_OK;
}

// The row of a table (not a view): the table and the indices to maintain opened for
// writing, the loop head without row triggers, the new row built and checked, the old
// index entries removed and the row stored.
static void updateRow(UpdatePlan *u) {
  ParseContext *pParse = u->pParse;
  Connection *db = pParse->conn;
  VdbeProgram *v = u->v;
  Table *pTab = u->pTab;
  int base = u->base;
  // A REPLACE may delete rows anywhere: every index must then be open. That includes
  // a REPLACE named by BEGIN ... ON CONFLICT, which the statement's action defers to.
  ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
  ombrexVdbeAddOp(v, OP_OpenWrite, base, pTab->rootPage);
  if (u->onError == CONFLICT_REPLACE ||
      (u->onError == CONFLICT_DEFAULT && db->onError == CONFLICT_REPLACE)) {
    u->openAll = 1;
  } else {
    for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next) {
      if (pIdx->conflictAction == CONFLICT_REPLACE) {
        u->openAll = 1;
        break;
      }
    }
  }
  int i = 0;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
    if (u->openAll || u->aIdxUsed[i]) {
      ombrexVdbeAddOp(v, OP_Integer, pIdx->dbIndex, 0);
      ombrexVdbeAddOp(v, OP_OpenWrite, base + i + 1, pIdx->rootPage);
    } else {
      u->aIdxUsed[i] = 0;
    }
  }

  if (!u->rowTriggers) {
    ombrexVdbeAddOp(v, OP_ListRewind, 0, 0);
    u->jumpInst = u->addr = ombrexVdbeAddOp(v, OP_ListRead, 0, 0);
    ombrexVdbeAddOp(v, OP_Dup, 0, 0);
  }

  // A row deleted meanwhile is skipped. Without row triggers the loop head does not
  // reset the stack, so the skip goes through a Pop of the rowid kept below (the
  // target is set after the loop).
  int skipInst = ombrexVdbeAddOp(v, OP_NotExists, base, u->addr);
  if (!u->rowTriggers) u->skipNotExists = skipInst;
  if (u->chngRecno) {
    ombrexExprCode(pParse, u->pRecnoExpr);
    ombrexVdbeAddOp(v, OP_MustBeInt, 0, 0);
  }
  pushNewColumns(pParse, v, pTab, base, u->aXRef, u->pChanges);
  ombrexGenerateConstraintChecks(pParse, pTab, base, u->aIdxUsed, u->chngRecno, 1,
                                 u->onError, u->addr);
  ombrexGenerateRowIndexDelete(db, v, pTab, base, u->aIdxUsed);
  if (u->chngRecno) ombrexVdbeAddOp(v, OP_Delete, base, 0);
  ombrexCompleteInsertion(pParse, pTab, base, u->aIdxUsed, u->chngRecno, 1, -1);
}

// Closes the table and the indices that were opened.
static void updateCloseTable(UpdatePlan *u) {
  int i = 0;
  for (Index *pIdx = u->pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
    if (u->openAll || u->aIdxUsed[i]) ombrexVdbeAddOp(u->v, OP_Close, u->base + i + 1, 0);
  }
  ombrexVdbeAddOp(u->v, OP_Close, u->base, 0);
}

// The AFTER triggers, the end of the loop over the rowids, and the end of the write
// with the count of rows. Returns: OMBREX_OK, or OMBREX_ERROR after reporting why not.
static int updateLoopEnd(UpdatePlan *u) {
  ParseContext *pParse = u->pParse;
  Connection *db = pParse->conn;
  VdbeProgram *v = u->v;
  if ((db->flags & FLAG_COUNT_CHANGES) && pParse->triggerStack == nullptr) {
    ombrexVdbeAddOp(v, OP_AddImm, 1, 0);
  }

  if (u->rowTriggers) {
    if (!u->isView) updateCloseTable(u);
    if (ombrexCodeRowTrigger(pParse, TK_UPDATE, u->pChanges, TK_AFTER, u->pTab, u->newIdx,
                             u->oldIdx, u->onError, u->addr)) {
      return OMBREX_ERROR;
    }
  }

  ombrexVdbeAddOp(v, OP_Goto, 0, u->addr);
  if (u->skipNotExists >= 0) {
    ombrexVdbeChangeP2(v, u->skipNotExists, ombrexVdbeCurrentAddr(v));
    ombrexVdbeAddOp(v, OP_Pop, 1, 0);
    ombrexVdbeAddOp(v, OP_Goto, 0, u->addr);
  }
  ombrexVdbeChangeP2(v, u->jumpInst, ombrexVdbeCurrentAddr(v));
  ombrexVdbeAddOp(v, OP_ListReset, 0, 0);
  if (u->rowTriggers) {
    ombrexVdbeAddOp(v, OP_Close, u->newIdx, 0);
    ombrexVdbeAddOp(v, OP_Close, u->oldIdx, 0);
  } else if (!u->isView) {
    updateCloseTable(u);
  }

  ombrexVdbeAddOp(v, OP_SetCounts, 0, 0);
  ombrexEndWriteOperation(pParse);

  if ((db->flags & FLAG_COUNT_CHANGES) && pParse->triggerStack == nullptr) {
    ombrexVdbeOp3(v, OP_ColumnName, 0, 1, "rows updated", P3K_STATIC);
    ombrexVdbeAddOp(v, OP_Callback, 1, 0);
  }
  return OMBREX_OK;
}

void ombrexUpdate(ParseContext *pParse, SrcList *pTabList, ExprList *pChanges, Expr *pWhere,
                  int onError) {
  UpdatePlan plan;
  memset(&plan, 0, sizeof(plan));
  plan.pParse = pParse;
  plan.pTabList = pTabList;
  plan.pChanges = pChanges;
  plan.pWhere = pWhere;
  plan.onError = onError;
  plan.newIdx = -1;
  plan.oldIdx = -1;
  plan.skipNotExists = -1;
  int rc = pParse->errorCount != 0 || ombrexMallocFailed() ? OMBREX_ERROR : OMBREX_OK;
  if (rc == OMBREX_OK) rc = updateTarget(&plan);
  if (rc == OMBREX_OK) rc = updateChanges(&plan);
  if (rc == OMBREX_OK) rc = updateIndices(&plan);
  if (rc == OMBREX_OK) rc = updateCollectRows(&plan);
  if (rc == OMBREX_OK && plan.rowTriggers) rc = updateBeforeTriggers(&plan);
  if (rc == OMBREX_OK) {
    if (!plan.isView) updateRow(&plan);
    rc = updateLoopEnd(&plan);
  }
  updatePlanRelease(&plan);
}
