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

void ombrexUpdate(ParseContext *pParse, SrcList *pTabList, ExprList *pChanges, Expr *pWhere,
                  int onError) {
  Connection *db = pParse->conn;
  Table *pTab;
  VdbeProgram *v;
  WherePlan *pWInfo;
  int base = 0;
  int nIdx = 0;
  int *aXRef = nullptr;  // table column -> SET item, -1 for an unchanged column
  char *aIdxUsed = nullptr;
  int chngRecno = 0;
  Expr *pRecnoExpr = nullptr;
  int openAll = 0;
  int newIdx = -1, oldIdx = -1;
  int before_triggers, after_triggers, row_triggers_exist;
  int addr = 0, jumpInst = 0;
  int skipNotExists = -1;  // the NotExists of a loop without row triggers
  int iStackDepth;
  int isView;
  AuthContext sContext;
  const char *zDb;
  memset(&sContext, 0, sizeof(sContext));

  if (pParse->errorCount != 0 || ombrexMallocFailed()) goto update_cleanup;
  iStackDepth = pParse->memCount++;
  pTab = ombrexWriteTarget(pParse, pTabList, TK_UPDATE, pChanges, &before_triggers,
                           &after_triggers);
  if (pTab == nullptr) goto update_cleanup;
  row_triggers_exist = before_triggers || after_triggers;
  isView = pTab->viewSelect != nullptr;
  if (isView && ombrexViewGetColumnNames(pParse, pTab)) goto update_cleanup;
  zDb = db->dbs[pTab->dbIndex].name;

  aXRef = (int *)ombrexMallocRaw((long long)sizeof(int) * (pTab->columnCount + 1));
  if (aXRef == nullptr) goto update_cleanup;
  for (int i = 0; i < pTab->columnCount; i++) aXRef[i] = -1;

  if (row_triggers_exist) {
    newIdx = pParse->cursorCount++;
    oldIdx = pParse->cursorCount++;
  }
  base = pParse->cursorCount++;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next) {
    pParse->cursorCount++;
    nIdx++;
  }
  pTabList->items[0].cursor = base;

  for (int i = 0; i < pChanges->count; i++) {
    if (ombrexExprResolveIds(pParse, pTabList, nullptr, pChanges->items[i].expr)) {
      goto update_cleanup;
    }
    if (ombrexExprCheck(pParse, pChanges->items[i].expr, 0, nullptr)) goto update_cleanup;
    const char *zName = pChanges->items[i].name;
    int j;
    for (j = 0; j < pTab->columnCount; j++) {
      if (ombrexStrICmp(pTab->columns[j].name, zName) == 0) {
        if (j == pTab->rowidColumn) {
          chngRecno = 1;
          pRecnoExpr = pChanges->items[i].expr;
        }
        aXRef[j] = i;
        break;
      }
    }
    const char *zCol;
    if (j >= pTab->columnCount) {
      if (ombrexIsRowid(zName)) {
        chngRecno = 1;
        pRecnoExpr = pChanges->items[i].expr;
      } else {
        ombrexErrorMsg(pParse, "no such column: %s", zName);
        goto update_cleanup;
      }
      zCol = zName;
    } else {
      zCol = pTab->columns[j].name;
    }
    int rc = ombrexAuthCheck(pParse, OMBREX_ACTION_UPDATE, pTab->name, zCol, zDb);
    if (rc == OMBREX_DENY) {
      goto update_cleanup;
    } else if (rc == OMBREX_IGNORE && j < pTab->columnCount) {
      aXRef[j] = -1;
    }
  }

  // The indices to maintain: all of them when the rowid changes (it ends every key),
  // otherwise those holding a changed column.
  aIdxUsed = (char *)ombrexMalloc(nIdx + 1);
  if (aIdxUsed == nullptr) goto update_cleanup;
  {
    int k = 0;
    for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, k++) {
      int used = chngRecno;
      for (int i = 0; !used && i < pIdx->columnCount; i++) {
        if (aXRef[pIdx->columns[i]] >= 0) used = 1;
      }
      aIdxUsed[k] = (char)used;
    }
  }

  if (pWhere != nullptr) {
    if (ombrexExprResolveIds(pParse, pTabList, nullptr, pWhere)) goto update_cleanup;
    if (ombrexExprCheck(pParse, pWhere, 0, nullptr)) goto update_cleanup;
  }
  if (isView) ombrexAuthContextPush(pParse, &sContext, pTab->name);

  v = ombrexGetVdbe(pParse);
  if (v == nullptr) goto update_cleanup;
  ombrexBeginWriteOperation(pParse, 1, pTab->dbIndex);

  if (isView) {
    Select *pView = ombrexSelectDup(pTab->viewSelect);
    ombrexSelect(pParse, pView, DEST_TEMP_TABLE, base, nullptr, 0, nullptr);
    ombrexSelectDelete(pView);
  }

  pWInfo = ombrexWhereBegin(pParse, pTabList, pWhere, 1, nullptr);
  if (pWInfo == nullptr) goto update_cleanup;
  ombrexVdbeAddOp(v, OP_ListWrite, 0, 0);
  ombrexWhereEnd(pWInfo);

  if ((db->flags & FLAG_COUNT_CHANGES) && pParse->triggerStack == nullptr) {
    ombrexVdbeAddOp(v, OP_Integer, 0, 0);
  }

  if (row_triggers_exist) {
    ombrexVdbeAddOp(v, OP_OpenPseudo, oldIdx, 0);
    ombrexVdbeAddOp(v, OP_OpenPseudo, newIdx, 0);
    ombrexVdbeAddOp(v, OP_ListRewind, 0, 0);
    ombrexVdbeAddOp(v, OP_StackDepth, 0, 0);
    ombrexVdbeAddOp(v, OP_MemStore, iStackDepth, 1);
    addr = ombrexVdbeAddOp(v, OP_MemLoad, iStackDepth, 0);
    ombrexVdbeAddOp(v, OP_StackReset, 0, 0);
    jumpInst = ombrexVdbeAddOp(v, OP_ListRead, 0, 0);
    ombrexVdbeAddOp(v, OP_Dup, 0, 0);
    ombrexVdbeAddOp(v, OP_Dup, 0, 0);
    if (!isView) {
      ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
      ombrexVdbeAddOp(v, OP_OpenRead, base, pTab->rootPage);
    }
    ombrexVdbeAddOp(v, OP_MoveTo, base, 0);
    ombrexVdbeAddOp(v, OP_Recno, base, 0);
    ombrexVdbeAddOp(v, OP_RowData, base, 0);
    ombrexVdbeAddOp(v, OP_PutIntKey, oldIdx, 0);
    if (chngRecno) {
      ombrexExprCode(pParse, pRecnoExpr);
    } else {
      ombrexVdbeAddOp(v, OP_Recno, base, 0);
    }
    pushNewColumns(pParse, v, pTab, base, aXRef, pChanges);
    ombrexVdbeAddOp(v, OP_MakeRecord, pTab->columnCount, 0);
    ombrexVdbeAddOp(v, OP_PutIntKey, newIdx, 0);
    if (!isView) ombrexVdbeAddOp(v, OP_Close, base, 0);
    if (ombrexCodeRowTrigger(pParse, TK_UPDATE, pChanges, TK_BEFORE, pTab, newIdx, oldIdx,
                             onError, addr)) {
      goto update_cleanup;
    }
  }

  if (!isView) {
    // A REPLACE may delete rows anywhere: every index must then be open. That includes
    // a REPLACE named by BEGIN ... ON CONFLICT, which the statement's action defers to.
    ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
    ombrexVdbeAddOp(v, OP_OpenWrite, base, pTab->rootPage);
    if (onError == CONFLICT_REPLACE ||
        (onError == CONFLICT_DEFAULT && db->onError == CONFLICT_REPLACE)) {
      openAll = 1;
    } else {
      for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next) {
        if (pIdx->conflictAction == CONFLICT_REPLACE) {
          openAll = 1;
          break;
        }
      }
    }
    {
      int i = 0;
      for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
        if (openAll || aIdxUsed[i]) {
          ombrexVdbeAddOp(v, OP_Integer, pIdx->dbIndex, 0);
          ombrexVdbeAddOp(v, OP_OpenWrite, base + i + 1, pIdx->rootPage);
        } else {
          aIdxUsed[i] = 0;
        }
      }
    }

    if (!row_triggers_exist) {
      ombrexVdbeAddOp(v, OP_ListRewind, 0, 0);
      jumpInst = addr = ombrexVdbeAddOp(v, OP_ListRead, 0, 0);
      ombrexVdbeAddOp(v, OP_Dup, 0, 0);
    }

    // A row deleted meanwhile is skipped. Without row triggers the loop head does not
    // reset the stack, so the skip goes through a Pop of the rowid kept below (the
    // target is set after the loop).
    int skipInst = ombrexVdbeAddOp(v, OP_NotExists, base, addr);
    if (!row_triggers_exist) skipNotExists = skipInst;
    if (chngRecno) {
      ombrexExprCode(pParse, pRecnoExpr);
      ombrexVdbeAddOp(v, OP_MustBeInt, 0, 0);
    }
    pushNewColumns(pParse, v, pTab, base, aXRef, pChanges);
    ombrexGenerateConstraintChecks(pParse, pTab, base, aIdxUsed, chngRecno, 1, onError, addr);
    ombrexGenerateRowIndexDelete(db, v, pTab, base, aIdxUsed);
    if (chngRecno) ombrexVdbeAddOp(v, OP_Delete, base, 0);
    ombrexCompleteInsertion(pParse, pTab, base, aIdxUsed, chngRecno, 1, -1);
  }

  if ((db->flags & FLAG_COUNT_CHANGES) && pParse->triggerStack == nullptr) {
    ombrexVdbeAddOp(v, OP_AddImm, 1, 0);
  }

  if (row_triggers_exist) {
    if (!isView) {
      int i = 0;
      for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
        if (openAll || aIdxUsed[i]) ombrexVdbeAddOp(v, OP_Close, base + i + 1, 0);
      }
      ombrexVdbeAddOp(v, OP_Close, base, 0);
    }
    if (ombrexCodeRowTrigger(pParse, TK_UPDATE, pChanges, TK_AFTER, pTab, newIdx, oldIdx,
                             onError, addr)) {
      goto update_cleanup;
    }
  }

  ombrexVdbeAddOp(v, OP_Goto, 0, addr);
  if (skipNotExists >= 0) {
    ombrexVdbeChangeP2(v, skipNotExists, ombrexVdbeCurrentAddr(v));
    ombrexVdbeAddOp(v, OP_Pop, 1, 0);
    ombrexVdbeAddOp(v, OP_Goto, 0, addr);
  }
  ombrexVdbeChangeP2(v, jumpInst, ombrexVdbeCurrentAddr(v));
  ombrexVdbeAddOp(v, OP_ListReset, 0, 0);
  if (row_triggers_exist) {
    ombrexVdbeAddOp(v, OP_Close, newIdx, 0);
    ombrexVdbeAddOp(v, OP_Close, oldIdx, 0);
  } else if (!isView) {
    int i = 0;
    for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
      if (openAll || aIdxUsed[i]) ombrexVdbeAddOp(v, OP_Close, base + i + 1, 0);
    }
    ombrexVdbeAddOp(v, OP_Close, base, 0);
  }

  ombrexVdbeAddOp(v, OP_SetCounts, 0, 0);
  ombrexEndWriteOperation(pParse);

  if ((db->flags & FLAG_COUNT_CHANGES) && pParse->triggerStack == nullptr) {
    ombrexVdbeOp3(v, OP_ColumnName, 0, 1, "rows updated", P3K_STATIC);
    ombrexVdbeAddOp(v, OP_Callback, 1, 0);
  }

update_cleanup:
  ombrexAuthContextPop(&sContext);
  ombrexFree(aXRef);
  ombrexFree(aIdxUsed);
  ombrexSrcListDelete(pTabList);
  ombrexExprListDelete(pChanges);
  ombrexExprDelete(pWhere);
}
