// INSERT, and the row-writing code every writing statement shares: opening a table
// with its indices, the NOT NULL / rowid / UNIQUE checks of a new row under the
// conflict action in force, and storing the row with its index keys.
//
// The new row lies on the value stack as: its rowid, then every column in order (the
// last on top); the INTEGER PRIMARY KEY column holds a NULL stand-in. An UPDATE that
// changes the rowid has the old rowid directly below the new one.
#include "sql/insert.h"

#include <assert.h>
#include <string.h>

#include "sql/auth.h"
#include "sql/build.h"
#include "sql/delete.h"
#include "sql/expr.h"
#include "sql/select.h"
#include "sql/trigger.h"
#include "sql/update.h"
#include "util/util.h"
#include "vm/vdbe.h"

// The conflict action for one constraint: the statement's OR clause, else the one
// named by BEGIN ... ON CONFLICT, else the constraint's own, else ABORT.
static int pickAction(Connection *db, int overrideError, int own) {
  if (overrideError != CONFLICT_DEFAULT) return overrideError;
  if (db->onError != CONFLICT_DEFAULT) return db->onError;
  if (own == CONFLICT_DEFAULT) return CONFLICT_ABORT;
  return own;
}

static bool isRowidName(const char *z) {
  return ombrexStrICmp(z, "_ROWID_") == 0 || ombrexStrICmp(z, "ROWID") == 0 ||
         ombrexStrICmp(z, "OID") == 0;
}

int ombrexOpenTableAndIndices(ParseContext *pParse, Table *pTab, int base) {
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v == nullptr) return 0;
  ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
  ombrexVdbeOp3(v, OP_OpenWrite, base, pTab->rootPage, pTab->name, P3K_STATIC);
  int i = 1;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
    ombrexVdbeAddOp(v, OP_Integer, pIdx->dbIndex, 0);
    ombrexVdbeOp3(v, OP_OpenWrite, base + i, pIdx->rootPage, pIdx->name, P3K_STATIC);
  }
  return i;
}

// Where the values of one row come from while the row is coded.
namespace {
struct RowSource {
  ParseContext *pParse;
  VdbeProgram *v;
  ExprList *pList;  // VALUES, or null
  int srcCursor;    // temporary table holding the select's rows, or -1
  int nValue;       // values per row
};
}  // namespace

// Which value of a row goes to table column i: i itself without a column list, else the
// position of i in the list, or -1 (the column takes its default).
static int valueOfColumn(const IdList *pColumn, int i) {
  if (pColumn == nullptr) return i;
  for (int j = 0; j < pColumn->count; j++) {
    if (pColumn->items[j].index == i) return j;
  }
  return -1;
}

// Pushes value j of the current row; `pushed` is what this row has pushed so far.
static void fetchValue(RowSource *s, int j, int pushed) {
  if (s->srcCursor >= 0) {
    ombrexVdbeAddOp(s->v, OP_Column, s->srcCursor, j);
  } else if (s->pList != nullptr) {
    ombrexExprCode(s->pParse, s->pList->items[j].expr);
  } else {
    ombrexVdbeAddOp(s->v, OP_Dup, s->nValue - 1 - j + pushed, 1);
  }
}

void ombrexInsert(ParseContext *pParse, SrcList *pTabList, ExprList *pList, Select *pSelect,
                  IdList *pColumn, int onError) {
  Connection *db = pParse->conn;
  Table *pTab;
  VdbeProgram *v;
  int nColumn = 0;
  int keyColumn = -1;
  int base = 0;
  int iCont = 0, iBreak = 0;
  int srcCursor = -1;
  int useTempTable = 0;
  int iInitCode = 0, iSelectLoop = 0, iCleanup = 0, iInsertBlock = 0;
  int endOfLoop;
  int row_triggers_exist = 0;
  int before_triggers, after_triggers;
  int newIdx = -1;
  int iCounter = 0;
  const char *zDb;
  RowSource src;

  if (pParse->errorCount != 0 || ombrexMallocFailed()) goto insert_cleanup;
  pTab = ombrexSrcListLookup(pParse, pTabList);
  if (pTab == nullptr) goto insert_cleanup;
  zDb = db->dbs[pTab->dbIndex].name;
  if (ombrexAuthCheck(pParse, OMBREX_ACTION_INSERT, pTab->name, nullptr, zDb)) {
    goto insert_cleanup;
  }

  before_triggers = ombrexTriggersExist(pParse, pTab->triggers, TK_INSERT, TK_BEFORE, TK_ROW,
                                        nullptr);
  after_triggers = ombrexTriggersExist(pParse, pTab->triggers, TK_INSERT, TK_AFTER, TK_ROW,
                                       nullptr);
  row_triggers_exist = before_triggers || after_triggers;

  if (ombrexIsReadOnly(pParse, pTab, before_triggers)) goto insert_cleanup;
  if (pTab->viewSelect != nullptr && ombrexViewGetColumnNames(pParse, pTab)) {
    goto insert_cleanup;
  }
  v = ombrexGetVdbe(pParse);
  if (v == nullptr) goto insert_cleanup;
  // With an index a row is written in several steps that can fail after the first: a
  // REPLACE on the rowid removes the old row's index entries before the UNIQUE checks,
  // and the new index entries go in before the row record is built (which fails for a
  // row over the size limit). Inside a transaction only a checkpoint lets the failure
  // undo those steps.
  ombrexBeginWriteOperation(pParse,
                            pSelect != nullptr || row_triggers_exist || pTab->indices != nullptr,
                            pTab->dbIndex);

  if (row_triggers_exist) newIdx = pParse->cursorCount++;

  if (pSelect != nullptr) {
    // The select's code calls the per-row subroutine once for each of its rows.
    iInitCode = ombrexVdbeAddOp(v, OP_Goto, 0, 0);
    iSelectLoop = ombrexVdbeCurrentAddr(v);
    iInsertBlock = ombrexVdbeMakeLabel(v);
    int rc = ombrexSelect(pParse, pSelect, DEST_SUBROUTINE, iInsertBlock, nullptr, 0, nullptr);
    if (rc != 0 || pParse->errorCount != 0 || ombrexMallocFailed()) goto insert_cleanup;
    iCleanup = ombrexVdbeMakeLabel(v);
    ombrexVdbeAddOp(v, OP_Goto, 0, iCleanup);
    nColumn = pSelect->resultColumns->count;

    // A select that reads the target table must finish before the first row is
    // stored: its rows go into a temporary table first.
    if (row_triggers_exist) {
      useTempTable = 1;
    } else {
      useTempTable = 0;
      int nOp = ombrexVdbeCurrentAddr(v);
      for (int k = iSelectLoop + 1; k < nOp; k++) {
        VdbeOperation *pOp = ombrexVdbeGetOp(v, k);
        VdbeOperation *pPrev = ombrexVdbeGetOp(v, k - 1);
        if (pOp->opcode == OP_OpenRead && pOp->p2 == pTab->rootPage &&
            pPrev->opcode == OP_Integer && pPrev->p1 == pTab->dbIndex) {
          useTempTable = 1;
          break;
        }
      }
    }
    if (useTempTable) {
      srcCursor = pParse->cursorCount++;
      ombrexVdbeResolveLabel(v, iInsertBlock);
      ombrexVdbeAddOp(v, OP_MakeRecord, nColumn, 0);
      ombrexVdbeAddOp(v, OP_NewRecno, srcCursor, 0);
      ombrexVdbeAddOp(v, OP_Pull, 1, 0);
      ombrexVdbeAddOp(v, OP_PutIntKey, srcCursor, 0);
      ombrexVdbeAddOp(v, OP_Return, 0, 0);
      ombrexVdbeChangeP2(v, iInitCode, ombrexVdbeCurrentAddr(v));
      ombrexVdbeAddOp(v, OP_OpenTemp, srcCursor, 0);
      ombrexVdbeAddOp(v, OP_Goto, 0, iSelectLoop);
      ombrexVdbeResolveLabel(v, iCleanup);
    } else {
      ombrexVdbeChangeP2(v, iInitCode, ombrexVdbeCurrentAddr(v));
    }
  } else {
    // VALUES: only constants and functions can be named.
    SrcList dummy;
    memset(&dummy, 0, sizeof(dummy));
    nColumn = pList != nullptr ? pList->count : 0;
    for (int i = 0; i < nColumn; i++) {
      if (ombrexExprResolveIds(pParse, &dummy, nullptr, pList->items[i].expr)) {
        goto insert_cleanup;
      }
      if (ombrexExprCheck(pParse, pList->items[i].expr, 0, nullptr)) goto insert_cleanup;
    }
  }

  if (pColumn == nullptr && nColumn != pTab->columnCount) {
    ombrexErrorMsg(pParse, "table %S has %d columns but %d values were supplied", pTabList, 0,
                   pTab->columnCount, nColumn);
    goto insert_cleanup;
  }
  if (pColumn != nullptr && nColumn != pColumn->count) {
    ombrexErrorMsg(pParse, "%d values for %d columns", nColumn, pColumn->count);
    goto insert_cleanup;
  }
  if (pColumn != nullptr) {
    for (int i = 0; i < pColumn->count; i++) pColumn->items[i].index = -1;
    for (int i = 0; i < pColumn->count; i++) {
      int j;
      for (j = 0; j < pTab->columnCount; j++) {
        if (ombrexStrICmp(pColumn->items[i].name, pTab->columns[j].name) == 0) {
          pColumn->items[i].index = j;
          if (j == pTab->rowidColumn) keyColumn = i;
          break;
        }
      }
      if (j >= pTab->columnCount) {
        if (isRowidName(pColumn->items[i].name)) {
          keyColumn = i;
        } else {
          ombrexErrorMsg(pParse, "table %S has no column named %s", pTabList, 0,
                         pColumn->items[i].name);
          goto insert_cleanup;
        }
      }
    }
  } else {
    keyColumn = pTab->rowidColumn;
  }

  if (row_triggers_exist) ombrexVdbeAddOp(v, OP_OpenPseudo, newIdx, 0);

  if (db->flags & FLAG_COUNT_CHANGES) {
    iCounter = pParse->memCount++;
    ombrexVdbeAddOp(v, OP_Integer, 0, 0);
    ombrexVdbeAddOp(v, OP_MemStore, iCounter, 1);
  }

  if (!row_triggers_exist) {
    base = pParse->cursorCount;
    pParse->cursorCount += ombrexOpenTableAndIndices(pParse, pTab, base);
  }

  if (useTempTable) {
    iBreak = ombrexVdbeMakeLabel(v);
    ombrexVdbeAddOp(v, OP_Rewind, srcCursor, iBreak);
    iCont = ombrexVdbeCurrentAddr(v);
  } else if (pSelect != nullptr) {
    ombrexVdbeAddOp(v, OP_Goto, 0, iSelectLoop);
    ombrexVdbeResolveLabel(v, iInsertBlock);
  }
  endOfLoop = ombrexVdbeMakeLabel(v);

  src.pParse = pParse;
  src.v = v;
  src.pList = pSelect == nullptr ? pList : nullptr;
  src.srcCursor = srcCursor;
  src.nValue = nColumn;

  if (before_triggers) {
    // The NEW row for BEFORE triggers; its rowid is -1 while none is chosen.
    if (keyColumn < 0) {
      ombrexVdbeAddOp(v, OP_Integer, -1, 0);
    } else {
      fetchValue(&src, keyColumn, 0);
      int a = ombrexVdbeCurrentAddr(v);
      ombrexVdbeAddOp(v, OP_NotNull, -1, a + 3);
      ombrexVdbeAddOp(v, OP_Pop, 1, 0);
      ombrexVdbeAddOp(v, OP_Integer, -1, 0);
      ombrexVdbeAddOp(v, OP_MustBeInt, 0, 0);
    }
    for (int i = 0; i < pTab->columnCount; i++) {
      int j = valueOfColumn(pColumn, i);
      if (j < 0) {
        ombrexVdbeOp3(v, OP_String, 0, 0, pTab->columns[i].defaultValue, P3K_STATIC);
      } else {
        fetchValue(&src, j, 1 + i);
      }
    }
    ombrexVdbeAddOp(v, OP_MakeRecord, pTab->columnCount, 0);
    ombrexVdbeAddOp(v, OP_PutIntKey, newIdx, 0);
    if (ombrexCodeRowTrigger(pParse, TK_INSERT, nullptr, TK_BEFORE, pTab, newIdx, -1, onError,
                             endOfLoop)) {
      goto insert_cleanup;
    }
  }

  if (row_triggers_exist && pTab->viewSelect == nullptr) {
    base = pParse->cursorCount;
    pParse->cursorCount += ombrexOpenTableAndIndices(pParse, pTab, base);
  }

  if (pTab->viewSelect == nullptr) {
    if (keyColumn >= 0) {
      // A NULL key gets a new rowid; anything that is not an integer is refused.
      fetchValue(&src, keyColumn, 0);
      int a = ombrexVdbeCurrentAddr(v);
      ombrexVdbeAddOp(v, OP_NotNull, -1, a + 3);
      ombrexVdbeAddOp(v, OP_Pop, 1, 0);
      ombrexVdbeAddOp(v, OP_NewRecno, base, 0);
      ombrexVdbeAddOp(v, OP_MustBeInt, 0, 0);
    } else {
      ombrexVdbeAddOp(v, OP_NewRecno, base, 0);
    }
    for (int i = 0; i < pTab->columnCount; i++) {
      if (i == pTab->rowidColumn) {
        ombrexVdbeAddOp(v, OP_String, 0, 0);
        continue;
      }
      int j = valueOfColumn(pColumn, i);
      if (j < 0) {
        ombrexVdbeOp3(v, OP_String, 0, 0, pTab->columns[i].defaultValue, P3K_STATIC);
      } else {
        fetchValue(&src, j, 1 + i);
      }
    }
    ombrexGenerateConstraintChecks(pParse, pTab, base, nullptr, keyColumn >= 0, 0, onError,
                                   endOfLoop);
    ombrexCompleteInsertion(pParse, pTab, base, nullptr, 0, 0, after_triggers ? newIdx : -1);
  }

  if (db->flags & FLAG_COUNT_CHANGES) ombrexVdbeAddOp(v, OP_MemIncr, iCounter, 0);

  if (row_triggers_exist) {
    if (pTab->viewSelect == nullptr) {
      ombrexVdbeAddOp(v, OP_Close, base, 0);
      int i = 1;
      for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
        ombrexVdbeAddOp(v, OP_Close, base + i, 0);
      }
    }
    if (ombrexCodeRowTrigger(pParse, TK_INSERT, nullptr, TK_AFTER, pTab, newIdx, -1, onError,
                             endOfLoop)) {
      goto insert_cleanup;
    }
  }

  ombrexVdbeResolveLabel(v, endOfLoop);
  if (useTempTable) {
    ombrexVdbeAddOp(v, OP_Next, srcCursor, iCont);
    ombrexVdbeResolveLabel(v, iBreak);
    ombrexVdbeAddOp(v, OP_Close, srcCursor, 0);
  } else if (pSelect != nullptr) {
    ombrexVdbeAddOp(v, OP_Pop, nColumn, 0);
    ombrexVdbeAddOp(v, OP_Return, 0, 0);
    ombrexVdbeResolveLabel(v, iCleanup);
  }

  if (!row_triggers_exist) {
    ombrexVdbeAddOp(v, OP_Close, base, 0);
    int i = 1;
    for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
      ombrexVdbeAddOp(v, OP_Close, base + i, 0);
    }
  }

  ombrexVdbeAddOp(v, OP_SetCounts, 0, 0);
  ombrexEndWriteOperation(pParse);

  if (db->flags & FLAG_COUNT_CHANGES) {
    ombrexVdbeOp3(v, OP_ColumnName, 0, 1, "rows inserted", P3K_STATIC);
    ombrexVdbeAddOp(v, OP_MemLoad, iCounter, 0);
    ombrexVdbeAddOp(v, OP_Callback, 1, 0);
  }

insert_cleanup:
  ombrexSrcListDelete(pTabList);
  ombrexExprListDelete(pList);
  ombrexSelectDelete(pSelect);
  ombrexIdListDelete(pColumn);
}

// Emits the Halt of a unique index's conflict, with the message naming its columns.
static void codeUniqueHalt(VdbeProgram *v, const Table *pTab, const Index *pIdx, int onError) {
  char zErrMsg[200];
  strcpy(zErrMsg, pIdx->columnCount > 1 ? "columns " : "column ");
  int n1 = (int)strlen(zErrMsg);
  for (int j = 0; j < pIdx->columnCount; j++) {
    const char *zCol = pTab->columns[pIdx->columns[j]].name;
    int n2 = (int)strlen(zCol);
    if (j > 0) {
      strcpy(&zErrMsg[n1], ", ");
      n1 += 2;
    }
    if (n1 + n2 > 170) {
      strcpy(&zErrMsg[n1], "...");
      n1 += 3;
      break;
    }
    strcpy(&zErrMsg[n1], zCol);
    n1 += n2;
  }
  strcpy(&zErrMsg[n1], pIdx->columnCount > 1 ? " are not unique" : " is not unique");
  ombrexVdbeOp3(v, OP_Halt, OMBREX_CONSTRAINT, onError, zErrMsg, 0);
}

// Whether a REPLACE check of the row may come before an IGNORE or FAIL check of a
// unique index: then the REPLACE paths record in a memory cell that they deleted, and
// only such a row turns IGNORE into REPLACE (else the row deleted there would be
// lost) and FAIL into ABORT (else its half-done change would stay).
static bool replaceBeforeIgnoreOrFail(Connection *db, const Table *pTab, const char *aIdxUsed,
                                      int recnoChng, int overrideError) {
  bool seenReplace =
      recnoChng && pickAction(db, overrideError, pTab->rowidConflict) == CONFLICT_REPLACE;
  int k = 0;
  for (const Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, k++) {
    if ((aIdxUsed != nullptr && aIdxUsed[k] == 0) || pIdx->conflictAction == CONFLICT_NONE) {
      continue;
    }
    int onError = pickAction(db, overrideError, pIdx->conflictAction);
    if (seenReplace && (onError == CONFLICT_IGNORE || onError == CONFLICT_FAIL)) return true;
    if (onError == CONFLICT_REPLACE) seenReplace = true;
  }
  return false;
}

void ombrexGenerateConstraintChecks(ParseContext *pParse, Table *pTab, int base,
                                    char *aIdxUsed, int recnoChng, int isUpdate,
                                    int overrideError, int ignoreDest) {
  Connection *db = pParse->conn;
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v == nullptr) return;
  int nCol = pTab->columnCount;
  int twoRecnos = isUpdate && recnoChng;
  int seenReplace = 0;
  // Memory cell that is 1 once a REPLACE check of this row deleted something, or -1.
  int replacedMem = -1;
  if (replaceBeforeIgnoreOrFail(db, pTab, aIdxUsed, recnoChng, overrideError)) {
    replacedMem = pParse->memCount++;
    ombrexVdbeAddOp(v, OP_Integer, 0, 0);
    ombrexVdbeAddOp(v, OP_MemStore, replacedMem, 1);
  }

  // NOT NULL.
  for (int i = 0; i < nCol; i++) {
    if (i == pTab->rowidColumn) continue;
    int onError = pTab->columns[i].notNull;
    if (onError == CONFLICT_NONE) continue;
    onError = pickAction(db, overrideError, onError);
    if (onError == CONFLICT_REPLACE && pTab->columns[i].defaultValue == nullptr) {
      onError = CONFLICT_ABORT;
    }
    ombrexVdbeAddOp(v, OP_Dup, nCol - 1 - i, 1);
    int addr = ombrexVdbeAddOp(v, OP_NotNull, 1, 0);
    switch (onError) {
      case CONFLICT_IGNORE:
        ombrexVdbeAddOp(v, OP_Pop, nCol + 1 + twoRecnos, 0);
        ombrexVdbeAddOp(v, OP_Goto, 0, ignoreDest);
        break;
      case CONFLICT_REPLACE:
        ombrexVdbeOp3(v, OP_String, 0, 0, pTab->columns[i].defaultValue, P3K_STATIC);
        ombrexVdbeAddOp(v, OP_Push, nCol - i, 0);
        break;
      default: {
        ombrexVdbeAddOp(v, OP_Halt, OMBREX_CONSTRAINT, onError);
        char *zMsg = nullptr;
        ombrexSetString(&zMsg, pTab->name, ".", pTab->columns[i].name, " may not be NULL",
                        (char *)nullptr);
        if (zMsg != nullptr) {
          ombrexVdbeChangeP3(v, -1, zMsg, (int)strlen(zMsg));
          ombrexFree(zMsg);
        }
        break;
      }
    }
    ombrexVdbeChangeP2(v, addr, ombrexVdbeCurrentAddr(v));
  }

  // The rowid must not be taken already.
  if (recnoChng) {
    int onError = pickAction(db, overrideError, pTab->rowidConflict);
    int jumpInst1 = 0;
    if (isUpdate) {
      ombrexVdbeAddOp(v, OP_Dup, nCol + 1, 1);
      ombrexVdbeAddOp(v, OP_Dup, nCol + 1, 1);
      jumpInst1 = ombrexVdbeAddOp(v, OP_Eq, 0, 0);
    }
    ombrexVdbeAddOp(v, OP_Dup, nCol, 1);
    int jumpInst2 = ombrexVdbeAddOp(v, OP_NotExists, base, 0);
    switch (onError) {
      case CONFLICT_IGNORE:
        ombrexVdbeAddOp(v, OP_Pop, nCol + 1 + twoRecnos, 0);
        ombrexVdbeAddOp(v, OP_Goto, 0, ignoreDest);
        break;
      case CONFLICT_REPLACE:
        // The old row itself is overwritten when the new one is stored.
        ombrexGenerateRowIndexDelete(db, v, pTab, base, nullptr);
        if (isUpdate) {
          ombrexVdbeAddOp(v, OP_Dup, nCol + twoRecnos, 1);
          ombrexVdbeAddOp(v, OP_MoveTo, base, 0);
        }
        if (replacedMem >= 0) {
          ombrexVdbeAddOp(v, OP_Integer, 1, 0);
          ombrexVdbeAddOp(v, OP_MemStore, replacedMem, 1);
        }
        seenReplace = 1;
        break;
      default:
        if (onError == CONFLICT_NONE) onError = CONFLICT_ABORT;
        ombrexVdbeOp3(v, OP_Halt, OMBREX_CONSTRAINT, onError, "PRIMARY KEY must be unique",
                      P3K_STATIC);
        break;
    }
    ombrexVdbeChangeP2(v, jumpInst2, ombrexVdbeCurrentAddr(v));
    if (isUpdate) {
      ombrexVdbeChangeP2(v, jumpInst1, ombrexVdbeCurrentAddr(v));
      ombrexVdbeAddOp(v, OP_Dup, nCol + 1, 1);
      ombrexVdbeAddOp(v, OP_MoveTo, base, 0);
    }
  }

  // UNIQUE indices; one key per maintained index stays on the stack.
  int extra = -1;
  int k = 0;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, k++) {
    if (aIdxUsed != nullptr && aIdxUsed[k] == 0) continue;
    extra++;
    ombrexVdbeAddOp(v, OP_Dup, nCol + extra, 1);
    for (int j = 0; j < pIdx->columnCount; j++) {
      int idx = pIdx->columns[j];
      if (idx == pTab->rowidColumn) {
        ombrexVdbeAddOp(v, OP_Dup, j + extra + nCol + 1, 1);
      } else {
        ombrexVdbeAddOp(v, OP_Dup, j + extra + nCol - idx, 1);
      }
    }
    int jumpInst1 = ombrexVdbeAddOp(v, OP_MakeIdxKey, pIdx->columnCount, 0);
    if (db->fileFormat >= 4) ombrexAddIdxKeyType(v, pIdx);
    int onError = pIdx->conflictAction;
    if (onError == CONFLICT_NONE) continue;
    onError = pickAction(db, overrideError, onError);
    // After a REPLACE that deleted in this row, IGNORE acts as REPLACE and FAIL as
    // ABORT (the jump below); a row that deleted nothing keeps its own action.
    bool dependsOnReplace = seenReplace && (onError == CONFLICT_IGNORE || onError == CONFLICT_FAIL);
    assert(!dependsOnReplace || replacedMem >= 0);
    ombrexVdbeAddOp(v, OP_Dup, extra + nCol + 1 + twoRecnos, 1);
    int jumpInst2 = ombrexVdbeAddOp(v, OP_IsUnique, base + k + 1, 0);
    if (dependsOnReplace) {
      ombrexVdbeAddOp(v, OP_MemLoad, replacedMem, 0);
      int afterReplaceOp = ombrexVdbeAddOp(v, OP_If, 0, 0);
      if (onError == CONFLICT_IGNORE) {
        ombrexVdbeAddOp(v, OP_Pop, nCol + extra + 3 + twoRecnos, 0);
        ombrexVdbeAddOp(v, OP_Goto, 0, ignoreDest);
        onError = CONFLICT_REPLACE;
      } else {
        codeUniqueHalt(v, pTab, pIdx, CONFLICT_FAIL);
        onError = CONFLICT_ABORT;
      }
      ombrexVdbeChangeP2(v, afterReplaceOp, ombrexVdbeCurrentAddr(v));
    }
    switch (onError) {
      case CONFLICT_IGNORE:
        ombrexVdbeAddOp(v, OP_Pop, nCol + extra + 3 + twoRecnos, 0);
        ombrexVdbeAddOp(v, OP_Goto, 0, ignoreDest);
        break;
      case CONFLICT_REPLACE:
        ombrexGenerateRowDelete(db, v, pTab, base, 0);
        if (isUpdate) {
          ombrexVdbeAddOp(v, OP_Dup, nCol + extra + 1 + twoRecnos, 1);
          ombrexVdbeAddOp(v, OP_MoveTo, base, 0);
        }
        if (replacedMem >= 0) {
          ombrexVdbeAddOp(v, OP_Integer, 1, 0);
          ombrexVdbeAddOp(v, OP_MemStore, replacedMem, 1);
        }
        seenReplace = 1;
        break;
      default:
        codeUniqueHalt(v, pTab, pIdx, onError);
        break;
    }
    ombrexVdbeChangeP2(v, jumpInst1, ombrexVdbeCurrentAddr(v));
    ombrexVdbeChangeP2(v, jumpInst2, ombrexVdbeCurrentAddr(v));
  }
}

void ombrexCompleteInsertion(ParseContext *pParse, Table *pTab, int base, char *aIdxUsed,
                             int recnoChng, int isUpdate, int newIdx) {
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v == nullptr) return;
  int nIdx = 0;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next) nIdx++;
  for (int i = nIdx - 1; i >= 0; i--) {
    if (aIdxUsed != nullptr && aIdxUsed[i] == 0) continue;
    ombrexVdbeAddOp(v, OP_IdxPut, base + i + 1, 0);
  }
  ombrexVdbeAddOp(v, OP_MakeRecord, pTab->columnCount, 0);
  if (newIdx >= 0) {
    ombrexVdbeAddOp(v, OP_Dup, 1, 0);
    ombrexVdbeAddOp(v, OP_Dup, 1, 0);
    ombrexVdbeAddOp(v, OP_PutIntKey, newIdx, 0);
  }
  int flags = isUpdate ? 4 : 4 | 2;
  if (pParse->triggerStack == nullptr) flags |= 1;
  ombrexVdbeAddOp(v, OP_PutIntKey, base, flags);
  if (isUpdate && recnoChng) ombrexVdbeAddOp(v, OP_Pop, 1, 0);
}
