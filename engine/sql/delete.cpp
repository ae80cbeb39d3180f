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

void ombrexDeleteFrom(ParseContext *pParse, SrcList *pTabList, Expr *pWhere) {
  Connection *db = pParse->conn;
  AuthContext sContext;
  memset(&sContext, 0, sizeof(sContext));
  Table *pTab;
  VdbeProgram *v;
  int base;
  int oldIdx = -1;
  int row_triggers_exist;
  int before_triggers, after_triggers;
  int isView;
  const char *zDb;
  int iCount = db->flags & FLAG_COUNT_CHANGES;

  if (pParse->errorCount != 0 || ombrexMallocFailed()) goto delete_from_cleanup;
  pTab = ombrexWriteTarget(pParse, pTabList, TK_DELETE, nullptr, &before_triggers,
                           &after_triggers);
  if (pTab == nullptr) goto delete_from_cleanup;
  row_triggers_exist = before_triggers || after_triggers;
  isView = pTab->viewSelect != nullptr;
  zDb = db->dbs[pTab->dbIndex].name;
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_DELETE, pTab->name, nullptr, zDb)) {
    goto delete_from_cleanup;
  }
  if (isView && ombrexViewGetColumnNames(pParse, pTab)) goto delete_from_cleanup;

  if (row_triggers_exist) oldIdx = pParse->cursorCount++;
  base = pParse->cursorCount++;
  pTabList->items[0].cursor = base;

  if (pWhere != nullptr) {
    if (ombrexExprResolveIds(pParse, pTabList, nullptr, pWhere)) goto delete_from_cleanup;
    if (ombrexExprCheck(pParse, pWhere, 0, nullptr)) goto delete_from_cleanup;
  }
  if (isView) ombrexAuthContextPush(pParse, &sContext, pTab->name);

  v = ombrexGetVdbe(pParse);
  if (v == nullptr) goto delete_from_cleanup;
  ombrexBeginWriteOperation(pParse, row_triggers_exist, pTab->dbIndex);

  if (isView) {
    Select *pView = ombrexSelectDup(pTab->viewSelect);
    ombrexSelect(pParse, pView, DEST_TEMP_TABLE, base, nullptr, 0, nullptr);
    ombrexSelectDelete(pView);
  }

  if (iCount) ombrexVdbeAddOp(v, OP_Integer, 0, 0);

  if (pWhere == nullptr && !row_triggers_exist) {
    // Without WHERE and triggers the table and its indices are emptied at once.
    if (iCount) {
      if (!isView) {
        ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
        ombrexVdbeAddOp(v, OP_OpenRead, base, pTab->rootPage);
      }
      int a = ombrexVdbeCurrentAddr(v);
      ombrexVdbeAddOp(v, OP_Rewind, base, a + 3);
      ombrexVdbeAddOp(v, OP_AddImm, 1, 0);
      ombrexVdbeAddOp(v, OP_Next, base, a + 1);
      ombrexVdbeAddOp(v, OP_Close, base, 0);
    }
    if (!isView) {
      ombrexVdbeAddOp(v, OP_Clear, pTab->rootPage, pTab->dbIndex);
      for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next) {
        ombrexVdbeAddOp(v, OP_Clear, pIdx->rootPage, pIdx->dbIndex);
      }
    }
  } else {
    WherePlan *pWInfo = ombrexWhereBegin(pParse, pTabList, pWhere, 1, nullptr);
    if (pWInfo == nullptr) goto delete_from_cleanup;
    ombrexVdbeAddOp(v, OP_ListWrite, 0, 0);
    if (iCount) ombrexVdbeAddOp(v, OP_AddImm, 1, 0);
    ombrexWhereEnd(pWInfo);

    if (row_triggers_exist) ombrexVdbeAddOp(v, OP_OpenPseudo, oldIdx, 0);

    ombrexVdbeAddOp(v, OP_ListRewind, 0, 0);
    int end = ombrexVdbeMakeLabel(v);
    int addr = 0;
    if (row_triggers_exist) {
      addr = ombrexVdbeAddOp(v, OP_ListRead, 0, end);
      ombrexVdbeAddOp(v, OP_Dup, 0, 0);
      if (!isView) {
        ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
        ombrexVdbeAddOp(v, OP_OpenRead, base, pTab->rootPage);
      }
      ombrexVdbeAddOp(v, OP_MoveTo, base, 0);
      ombrexVdbeAddOp(v, OP_Recno, base, 0);
      ombrexVdbeAddOp(v, OP_RowData, base, 0);
      ombrexVdbeAddOp(v, OP_PutIntKey, oldIdx, 0);
      if (!isView) ombrexVdbeAddOp(v, OP_Close, base, 0);
      int onError = pParse->triggerStack != nullptr ? pParse->triggerStack->conflict
                                                    : CONFLICT_DEFAULT;
      if (ombrexCodeRowTrigger(pParse, TK_DELETE, nullptr, TK_BEFORE, pTab, -1, oldIdx,
                               onError, addr)) {
        goto delete_from_cleanup;
      }
    }
    if (!isView) {
      pParse->cursorCount += ombrexOpenTableAndIndices(pParse, pTab, base);
      if (!row_triggers_exist) addr = ombrexVdbeAddOp(v, OP_ListRead, 0, end);
      ombrexGenerateRowDelete(db, v, pTab, base, pParse->triggerStack == nullptr);
    }
    if (row_triggers_exist) {
      if (!isView) {
        int i = 1;
        for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
          ombrexVdbeAddOp(v, OP_Close, base + i, 0);
        }
        ombrexVdbeAddOp(v, OP_Close, base, 0);
      }
      int onError = pParse->triggerStack != nullptr ? pParse->triggerStack->conflict
                                                    : CONFLICT_DEFAULT;
      if (ombrexCodeRowTrigger(pParse, TK_DELETE, nullptr, TK_AFTER, pTab, -1, oldIdx,
                               onError, addr)) {
        goto delete_from_cleanup;
      }
    }
    ombrexVdbeAddOp(v, OP_Goto, 0, addr);
    ombrexVdbeResolveLabel(v, end);
    ombrexVdbeAddOp(v, OP_ListReset, 0, 0);
    if (!row_triggers_exist && !isView) {
      int i = 1;
      for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
        ombrexVdbeAddOp(v, OP_Close, base + i, 0);
      }
      ombrexVdbeAddOp(v, OP_Close, base, 0);
    }
  }
  ombrexVdbeAddOp(v, OP_SetCounts, 0, 0);
  ombrexEndWriteOperation(pParse);

  if (iCount) {
    ombrexVdbeOp3(v, OP_ColumnName, 0, 1, "rows deleted", P3K_STATIC);
    ombrexVdbeAddOp(v, OP_Callback, 1, 0);
  }

delete_from_cleanup:
  ombrexAuthContextPop(&sContext);
  ombrexSrcListDelete(pTabList);
  ombrexExprDelete(pWhere);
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
