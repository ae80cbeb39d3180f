// DELETE, the shared code that deletes one row with its index entries, and the
// read-only check every writing statement makes.
//
// A DELETE works in two phases inside one program: the WHERE loops collect the rowids
// of the rows to delete into the program's rowid list, then a second loop reads the
// list back and deletes each row, so that no cursor of the first phase is disturbed.
#include "sql/delete.h"

#include <string.h>

#include "sql/auth.h"
#include "sql/build.h"
#include "sql/expr.h"
#include "sql/insert.h"
#include "sql/select.h"
#include "sql/tokens.h"
#include "sql/trigger.h"
#include "util/util.h"
#include "vm/vdbe.h"
#include "sql/where.h"

int ombrexIsReadOnly(ParseContext *pParse, Table *pTab, int viewAllowed) {
  if (pTab->readOnly) {
    ombrexErrorMsg(pParse, "table %s may not be modified", pTab->name);
    return 1;
  }
  if (!viewAllowed && pTab->viewSelect != nullptr) {
    ombrexErrorMsg(pParse, "cannot modify %s because it is a view", pTab->name);
    return 1;
  }
  return 0;
}

Table *ombrexWriteTarget(ParseContext *pParse, SrcList *pTabList, int op, ExprList *pChanges,
                         int *pBefore, int *pAfter) {
  Table *pTab = ombrexSrcListLookup(pParse, pTabList);
  if (pTab == nullptr) return nullptr;
  // An INSERT asks the authorizer before anything else about the table; DELETE and
  // UPDATE ask once the table is known to be writable.
  if (op == TK_INSERT && ombrexAuthCheck(pParse, OMBREX_ACTION_INSERT, pTab->name, nullptr,
                                         pParse->conn->dbs[pTab->dbIndex].name)) {
    return nullptr;
  }
  *pBefore = ombrexTriggersExist(pParse, pTab->triggers, op, TK_BEFORE, TK_ROW, pChanges);
  *pAfter = ombrexTriggersExist(pParse, pTab->triggers, op, TK_AFTER, TK_ROW, pChanges);
  if (ombrexIsReadOnly(pParse, pTab, *pBefore)) return nullptr;
  return pTab;
}

// One DELETE as it is compiled: the statement's parse trees (released at the end
// whatever happened) and what each step decides for the next.
namespace {
struct DeletePlan {
  ParseContext *pParse;
  SrcList *pTabList;  // the target, one item
  Expr *pWhere;       // or null
  int iCount;         // FLAG_COUNT_CHANGES: the statement hands out the row count

  Table *pTab;
  VdbeProgram *v;
  int isView;
  int beforeTriggers, afterTriggers, rowTriggers;
  int base;              // cursor of the table, its indices after it
  int oldIdx;            // pseudo table of the OLD row for row triggers, or -1
  AuthContext sContext;  // a view's name for the authorizer
};
}  // namespace

// Releases the parse trees.
static void deletePlanRelease(DeletePlan *d) {
  ombrexAuthContextPop(&d->sContext);
  ombrexSrcListDelete(d->pTabList);
  ombrexExprDelete(d->pWhere);
}

// The table written, the authority to delete from it, its row triggers and cursors,
// the WHERE names, and the start of the write (a view's rows into a temporary table
// on the table's cursor). Returns: OMBREX_OK, or OMBREX_ERROR after reporting why not.
static int deleteTarget(DeletePlan *d) {
  ParseContext *pParse = d->pParse;
  d->pTab = ombrexWriteTarget(pParse, d->pTabList, TK_DELETE, nullptr, &d->beforeTriggers,
                              &d->afterTriggers);
  if (d->pTab == nullptr) return OMBREX_ERROR;
  Table *pTab = d->pTab;
  d->rowTriggers = d->beforeTriggers || d->afterTriggers;
  d->isView = pTab->viewSelect != nullptr;
  const char *zDb = pParse->conn->dbs[pTab->dbIndex].name;
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_DELETE, pTab->name, nullptr, zDb)) {
    return OMBREX_ERROR;
  }
  if (d->isView && ombrexViewGetColumnNames(pParse, pTab)) return OMBREX_ERROR;

  if (d->rowTriggers) d->oldIdx = pParse->cursorCount++;
  d->base = pParse->cursorCount++;
  d->pTabList->items[0].cursor = d->base;

  if (d->pWhere != nullptr) {
    if (ombrexExprResolveIds(pParse, d->pTabList, nullptr, d->pWhere)) return OMBREX_ERROR;
    if (ombrexExprCheck(pParse, d->pWhere, 0, nullptr)) return OMBREX_ERROR;
  }
  if (d->isView) ombrexAuthContextPush(pParse, &d->sContext, pTab->name);

  d->v = ombrexGetVdbe(pParse);
  if (d->v == nullptr) return OMBREX_ERROR;
  ombrexBeginWriteOperation(pParse, d->rowTriggers, pTab->dbIndex);

  if (d->isView) {
    Select *pView = ombrexSelectDup(pTab->viewSelect);
    ombrexSelect(pParse, pView, DEST_TEMP_TABLE, d->base, nullptr, 0, nullptr);
    ombrexSelectDelete(pView);
  }

  if (d->iCount) ombrexVdbeAddOp(d->v, OP_Integer, 0, 0);
  return OMBREX_OK;
}

// Without WHERE and triggers the table and its indices are emptied at once (counted
// first when the count is wanted).
static void deleteAll(DeletePlan *d) {
  VdbeProgram *v = d->v;
  Table *pTab = d->pTab;
  int base = d->base;
  if (d->iCount) {
    if (!d->isView) {
      ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
      ombrexVdbeAddOp(v, OP_OpenRead, base, pTab->rootPage);
    }
    int a = ombrexVdbeCurrentAddr(v);
    ombrexVdbeAddOp(v, OP_Rewind, base, a + 3);
    ombrexVdbeAddOp(v, OP_AddImm, 1, 0);
    ombrexVdbeAddOp(v, OP_Next, base, a + 1);
    ombrexVdbeAddOp(v, OP_Close, base, 0);
  }
  if (!d->isView) {
    ombrexVdbeAddOp(v, OP_Clear, pTab->rootPage, pTab->dbIndex);
    for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next) {
      ombrexVdbeAddOp(v, OP_Clear, pIdx->rootPage, pIdx->dbIndex);
    }
  }
}

// Closes the table and its indices opened at cursor base.
static void deleteCloseTable(DeletePlan *d) {
  int i = 1;
  for (Index *pIdx = d->pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
    ombrexVdbeAddOp(d->v, OP_Close, d->base + i, 0);
  }
  ombrexVdbeAddOp(d->v, OP_Close, d->base, 0);
}

// The two phases: the WHERE loop lists the rowids of the rows to delete, then a loop
// over the list deletes each row with its index entries, between the BEFORE and AFTER
// triggers (which see the OLD row in a pseudo table). Returns: OMBREX_OK, or
// OMBREX_ERROR after reporting why not.
static int deleteRows(DeletePlan *d) {
  ParseContext *pParse = d->pParse;
  VdbeProgram *v = d->v;
  Table *pTab = d->pTab;
  int base = d->base;
  WherePlan *pWInfo = ombrexWhereBegin(pParse, d->pTabList, d->pWhere, 1, nullptr);
  if (pWInfo == nullptr) return OMBREX_ERROR;
  ombrexVdbeAddOp(v, OP_ListWrite, 0, 0);
  if (d->iCount) ombrexVdbeAddOp(v, OP_AddImm, 1, 0);
  ombrexWhereEnd(pWInfo);

  if (d->rowTriggers) ombrexVdbeAddOp(v, OP_OpenPseudo, d->oldIdx, 0);

  ombrexVdbeAddOp(v, OP_ListRewind, 0, 0);
  int end = ombrexVdbeMakeLabel(v);
  int addr = 0;
  if (d->rowTriggers) {
    addr = ombrexVdbeAddOp(v, OP_ListRead, 0, end);
    ombrexVdbeAddOp(v, OP_Dup, 0, 0);
    if (!d->isView) {
      ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
      ombrexVdbeAddOp(v, OP_OpenRead, base, pTab->rootPage);
    }
    ombrexVdbeAddOp(v, OP_MoveTo, base, 0);
    ombrexVdbeAddOp(v, OP_Recno, base, 0);
    ombrexVdbeAddOp(v, OP_RowData, base, 0);
    ombrexVdbeAddOp(v, OP_PutIntKey, d->oldIdx, 0);
    if (!d->isView) ombrexVdbeAddOp(v, OP_Close, base, 0);
    int onError = pParse->triggerStack != nullptr ? pParse->triggerStack->conflict
                                                  : CONFLICT_DEFAULT;
    if (ombrexCodeRowTrigger(pParse, TK_DELETE, nullptr, TK_BEFORE, pTab, -1, d->oldIdx,
                             onError, addr)) {
      return OMBREX_ERROR;
    }
  }
  if (!d->isView) {
    pParse->cursorCount += ombrexOpenTableAndIndices(pParse, pTab, base);
    if (!d->rowTriggers) addr = ombrexVdbeAddOp(v, OP_ListRead, 0, end);
    ombrexGenerateRowDelete(pParse->conn, v, pTab, base, pParse->triggerStack == nullptr);
  }
  if (d->rowTriggers) {
    if (!d->isView) deleteCloseTable(d);
    int onError = pParse->triggerStack != nullptr ? pParse->triggerStack->conflict
                                                  : CONFLICT_DEFAULT;
    if (ombrexCodeRowTrigger(pParse, TK_DELETE, nullptr, TK_AFTER, pTab, -1, d->oldIdx,
                             onError, addr)) {
      return OMBREX_ERROR;
    }
  }
  ombrexVdbeAddOp(v, OP_Goto, 0, addr);
  ombrexVdbeResolveLabel(v, end);
  ombrexVdbeAddOp(v, OP_ListReset, 0, 0);
  if (!d->rowTriggers && !d->isView) deleteCloseTable(d);
  return OMBREX_OK;
}

void ombrexDeleteFrom(ParseContext *pParse, SrcList *pTabList, Expr *pWhere) {
  DeletePlan plan;
  memset(&plan, 0, sizeof(plan));
  plan.pParse = pParse;
  plan.pTabList = pTabList;
  plan.pWhere = pWhere;
  plan.iCount = pParse->conn->flags & FLAG_COUNT_CHANGES;
  plan.oldIdx = -1;
  int rc = pParse->errorCount != 0 || ombrexMallocFailed() ? OMBREX_ERROR : OMBREX_OK;
  if (rc == OMBREX_OK) rc = deleteTarget(&plan);
  if (rc == OMBREX_OK) {
    if (pWhere == nullptr && !plan.rowTriggers) {
      deleteAll(&plan);
    } else {
      rc = deleteRows(&plan);
    }
  }
  if (rc == OMBREX_OK) {
    VdbeProgram *v = plan.v;
    ombrexVdbeAddOp(v, OP_SetCounts, 0, 0);
    ombrexEndWriteOperation(pParse);
    if (plan.iCount) {
      ombrexVdbeOp3(v, OP_ColumnName, 0, 1, "rows deleted", P3K_STATIC);
      ombrexVdbeAddOp(v, OP_Callback, 1, 0);
    }
  }
  deletePlanRelease(&plan);
}

void ombrexGenerateRowDelete(Connection *db, VdbeProgram *v, Table *pTab, int base,
                             int count) {
  // A row that no longer exists is skipped; its rowid is consumed either way.
  int addr = ombrexVdbeAddOp(v, OP_NotExists, base, 0);
  ombrexGenerateRowIndexDelete(db, v, pTab, base, nullptr);
  ombrexVdbeAddOp(v, OP_Delete, base, 4 + (count ? 1 : 0));
  ombrexVdbeChangeP2(v, addr, ombrexVdbeCurrentAddr(v));
}

void ombrexGenerateRowIndexDelete(Connection *db, VdbeProgram *v, Table *pTab, int base,
                                  char *aIdxUsed) {
  int i = 1;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
    if (aIdxUsed != nullptr && aIdxUsed[i - 1] == 0) continue;
    ombrexVdbeAddOp(v, OP_Recno, base, 0);
    for (int j = 0; j < pIdx->columnCount; j++) {
      int idx = pIdx->columns[j];
      if (idx == pTab->rowidColumn) {
        ombrexVdbeAddOp(v, OP_Dup, j, 0);
      } else {
        ombrexVdbeAddOp(v, OP_Column, base, idx);
      }
    }
    ombrexVdbeAddOp(v, OP_MakeIdxKey, pIdx->columnCount, 0);
    if (db->fileFormat >= 4) ombrexAddIdxKeyType(v, pIdx);
    ombrexVdbeAddOp(v, OP_IdxDelete, base + i, 0);
  }
}
