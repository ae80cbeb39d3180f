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

// One INSERT as it is compiled: the statement's parse trees (released at the end
// whatever happened) and what each step decides for the next.
namespace {
struct InsertPlan {
  ParseContext *pParse;
  SrcList *pTabList;  // the target, one item
  ExprList *pList;    // VALUES, or null
  Select *pSelect;    // INSERT ... SELECT, or null
  IdList *pColumn;    // the column list, or null
  int onError;        // the statement's OR clause

  Table *pTab;
  VdbeProgram *v;
  int beforeTriggers, afterTriggers, rowTriggers;
  int newIdx;        // pseudo table of the NEW row for row triggers, or -1
  int nColumn;       // values per row
  int keyColumn;     // the value that holds the rowid, or -1
  int srcCursor;     // temporary table holding the select's rows, or -1
  int useTempTable;  // the select's rows are stored before the first is inserted
  int iSelectLoop, iCleanup, iInsertBlock;  // the select's entry, exit and per-row code
  int iCont, iBreak;                        // the loop over the temporary table
  int endOfLoop;
  int base;      // cursor of the table, its indices after it
  int iCounter;  // memory cell counting the rows, with FLAG_COUNT_CHANGES
  RowSource src;
};
}  // namespace

// Releases the statement's parse trees.
static void insertPlanRelease(InsertPlan *s) {
  ombrexSrcListDelete(s->pTabList);
  ombrexExprListDelete(s->pList);
  ombrexSelectDelete(s->pSelect);
  ombrexIdListDelete(s->pColumn);
}

// The table written, the authority to write it, its row triggers, and the start of
// the write. Returns: OMBREX_OK, or OMBREX_ERROR after reporting why not.
static int insertTarget(InsertPlan *s) {
  ParseContext *pParse = s->pParse;
  s->pTab = ombrexWriteTarget(pParse, s->pTabList, TK_INSERT, nullptr, &s->beforeTriggers,
                              &s->afterTriggers);
  if (s->pTab == nullptr) return OMBREX_ERROR;
  Table *pTab = s->pTab;
  s->rowTriggers = s->beforeTriggers || s->afterTriggers;
  if (pTab->viewSelect != nullptr && ombrexViewGetColumnNames(pParse, pTab)) {
    return OMBREX_ERROR;
  }
  s->v = ombrexGetVdbe(pParse);
  if (s->v == nullptr) return OMBREX_ERROR;
  // With an index a row is written in several steps that can fail after the first: a
  // REPLACE on the rowid removes the old row's index entries before the UNIQUE checks,
  // and the new index entries go in before the row record is built (which fails for a
  // row over the size limit). Inside a transaction only a checkpoint lets the failure
  // undo those steps.
  ombrexBeginWriteOperation(pParse,
                            s->pSelect != nullptr || s->rowTriggers || pTab->indices != nullptr,
                            pTab->dbIndex);
  if (s->rowTriggers) s->newIdx = pParse->cursorCount++;
  return OMBREX_OK;
}

// Where the rows come from: the select's code, as a subroutine called once per row
// (through a temporary table when the select reads the target table or row triggers
// fire), or the VALUES list, whose expressions may name only constants and functions.
// Returns: OMBREX_OK, or OMBREX_ERROR after reporting why not.
static int insertSource(InsertPlan *s) {
  ParseContext *pParse = s->pParse;
  VdbeProgram *v = s->v;
  if (s->pSelect == nullptr) {
    SrcList dummy;
    memset(&dummy, 0, sizeof(dummy));
    s->nColumn = s->pList != nullptr ? s->pList->count : 0;
    for (int i = 0; i < s->nColumn; i++) {
      if (ombrexExprResolveIds(pParse, &dummy, nullptr, s->pList->items[i].expr)) {
        return OMBREX_ERROR;
      }
      if (ombrexExprCheck(pParse, s->pList->items[i].expr, 0, nullptr)) return OMBREX_ERROR;
    }
    return OMBREX_OK;
  }
  // The select's code calls the per-row subroutine once for each of its rows.
  int iInitCode = ombrexVdbeAddOp(v, OP_Goto, 0, 0);
  s->iSelectLoop = ombrexVdbeCurrentAddr(v);
  s->iInsertBlock = ombrexVdbeMakeLabel(v);
  int rc = ombrexSelect(pParse, s->pSelect, DEST_SUBROUTINE, s->iInsertBlock, nullptr, 0,
                        nullptr);
  if (rc != 0 || pParse->errorCount != 0 || ombrexMallocFailed()) return OMBREX_ERROR;
  s->iCleanup = ombrexVdbeMakeLabel(v);
  ombrexVdbeAddOp(v, OP_Goto, 0, s->iCleanup);
  s->nColumn = s->pSelect->resultColumns->count;

  // A select that reads the target table must finish before the first row is
  // stored: its rows go into a temporary table first.
  if (s->rowTriggers) {
    s->useTempTable = 1;
  } else {
    s->useTempTable = 0;
    int nOp = ombrexVdbeCurrentAddr(v);
    for (int k = s->iSelectLoop + 1; k < nOp; k++) {
      VdbeOperation *pOp = ombrexVdbeGetOp(v, k);
      VdbeOperation *pPrev = ombrexVdbeGetOp(v, k - 1);
      if (pOp->opcode == OP_OpenRead && pOp->p2 == s->pTab->rootPage &&
          pPrev->opcode == OP_Integer && pPrev->p1 == s->pTab->dbIndex) {
        s->useTempTable = 1;
        break;
      }
    }
  }
  if (s->useTempTable) {
    s->srcCursor = pParse->cursorCount++;
    ombrexVdbeResolveLabel(v, s->iInsertBlock);
    ombrexVdbeAddOp(v, OP_MakeRecord, s->nColumn, 0);
    ombrexVdbeAddOp(v, OP_NewRecno, s->srcCursor, 0);
    ombrexVdbeAddOp(v, OP_Pull, 1, 0);
    ombrexVdbeAddOp(v, OP_PutIntKey, s->srcCursor, 0);
    ombrexVdbeAddOp(v, OP_Return, 0, 0);
    ombrexVdbeChangeP2(v, iInitCode, ombrexVdbeCurrentAddr(v));
    ombrexVdbeAddOp(v, OP_OpenTemp, s->srcCursor, 0);
    ombrexVdbeAddOp(v, OP_Goto, 0, s->iSelectLoop);
    ombrexVdbeResolveLabel(v, s->iCleanup);
  } else {
    ombrexVdbeChangeP2(v, iInitCode, ombrexVdbeCurrentAddr(v));
  }
  return OMBREX_OK;
}

// Matches the values to the columns: their number, and the column list's names (which
// may name the rowid). Sets keyColumn. Returns: OMBREX_OK, or OMBREX_ERROR after
// reporting why not.
static int insertColumnMap(InsertPlan *s) {
  ParseContext *pParse = s->pParse;
  Table *pTab = s->pTab;
  IdList *pColumn = s->pColumn;
  if (pColumn == nullptr && s->nColumn != pTab->columnCount) {
    ombrexErrorMsg(pParse, "table %S has %d columns but %d values were supplied", s->pTabList,
                   0, pTab->columnCount, s->nColumn);
    return OMBREX_ERROR;
  }
  if (pColumn != nullptr && s->nColumn != pColumn->count) {
    ombrexErrorMsg(pParse, "%d values for %d columns", s->nColumn, pColumn->count);
    return OMBREX_ERROR;
  }
  if (pColumn == nullptr) {
    s->keyColumn = pTab->rowidColumn;
    return OMBREX_OK;
  }
  for (int i = 0; i < pColumn->count; i++) pColumn->items[i].index = -1;
  for (int i = 0; i < pColumn->count; i++) {
    int j;
    for (j = 0; j < pTab->columnCount; j++) {
      if (ombrexStrICmp(pColumn->items[i].name, pTab->columns[j].name) == 0) {
        pColumn->items[i].index = j;
        if (j == pTab->rowidColumn) s->keyColumn = i;
        break;
      }
    }
    if (j >= pTab->columnCount) {
      if (isRowidName(pColumn->items[i].name)) {
        s->keyColumn = i;
      } else {
        ombrexErrorMsg(pParse, "table %S has no column named %s", s->pTabList, 0,
                       pColumn->items[i].name);
        return OMBREX_ERROR;
      }
    }
  }
  return OMBREX_OK;
}

// Opens what the loop writes and starts the loop over the rows.
static void insertLoopStart(InsertPlan *s) {
  ParseContext *pParse = s->pParse;
  VdbeProgram *v = s->v;
  if (s->rowTriggers) ombrexVdbeAddOp(v, OP_OpenPseudo, s->newIdx, 0);
  if (pParse->conn->flags & FLAG_COUNT_CHANGES) {
    s->iCounter = pParse->memCount++;
    ombrexVdbeAddOp(v, OP_Integer, 0, 0);
    ombrexVdbeAddOp(v, OP_MemStore, s->iCounter, 1);
  }
  if (!s->rowTriggers) {
    s->base = pParse->cursorCount;
    pParse->cursorCount += ombrexOpenTableAndIndices(pParse, s->pTab, s->base);
  }
  if (s->useTempTable) {
    s->iBreak = ombrexVdbeMakeLabel(v);
    ombrexVdbeAddOp(v, OP_Rewind, s->srcCursor, s->iBreak);
    s->iCont = ombrexVdbeCurrentAddr(v);
  } else if (s->pSelect != nullptr) {
    ombrexVdbeAddOp(v, OP_Goto, 0, s->iSelectLoop);
    ombrexVdbeResolveLabel(v, s->iInsertBlock);
  }
  s->endOfLoop = ombrexVdbeMakeLabel(v);
  s->src.pParse = pParse;
  s->src.v = v;
  s->src.pList = s->pSelect == nullptr ? s->pList : nullptr;
  s->src.srcCursor = s->srcCursor;
  s->src.nValue = s->nColumn;
}

// The NEW row for BEFORE triggers (its rowid -1 while none is chosen), and the
// triggers. Returns: OMBREX_OK, or OMBREX_ERROR after reporting why not.
static int insertBeforeTriggers(InsertPlan *s) {
  VdbeProgram *v = s->v;
  Table *pTab = s->pTab;
  if (s->keyColumn < 0) {
    ombrexVdbeAddOp(v, OP_Integer, -1, 0);
  } else {
    fetchValue(&s->src, s->keyColumn, 0);
    int a = ombrexVdbeCurrentAddr(v);
    ombrexVdbeAddOp(v, OP_NotNull, -1, a + 3);
    ombrexVdbeAddOp(v, OP_Pop, 1, 0);
    ombrexVdbeAddOp(v, OP_Integer, -1, 0);
    ombrexVdbeAddOp(v, OP_MustBeInt, 0, 0);
  }
  for (int i = 0; i < pTab->columnCount; i++) {
    int j = valueOfColumn(s->pColumn, i);
    if (j < 0) {
      ombrexVdbeOp3(v, OP_String, 0, 0, pTab->columns[i].defaultValue, P3K_STATIC);
    } else {
      fetchValue(&s->src, j, 1 + i);
    }
  }
  ombrexVdbeAddOp(v, OP_MakeRecord, pTab->columnCount, 0);
  ombrexVdbeAddOp(v, OP_PutIntKey, s->newIdx, 0);
  if (ombrexCodeRowTrigger(s->pParse, TK_INSERT, nullptr, TK_BEFORE, pTab, s->newIdx, -1,
                           s->onError, s->endOfLoop)) {
    return OMBREX_ERROR;
  }
  return OMBREX_OK;
}

// The row of a table (not a view): its rowid (a NULL key gets a new one; anything that
// is not an integer is refused), its columns, the constraint checks and the store.
static void insertRow(InsertPlan *s) {
  ParseContext *pParse = s->pParse;
  VdbeProgram *v = s->v;
  Table *pTab = s->pTab;
  if (s->rowTriggers) {
    s->base = pParse->cursorCount;
    pParse->cursorCount += ombrexOpenTableAndIndices(pParse, pTab, s->base);
  }
  if (s->keyColumn >= 0) {
    fetchValue(&s->src, s->keyColumn, 0);
    int a = ombrexVdbeCurrentAddr(v);
    ombrexVdbeAddOp(v, OP_NotNull, -1, a + 3);
    ombrexVdbeAddOp(v, OP_Pop, 1, 0);
    ombrexVdbeAddOp(v, OP_NewRecno, s->base, 0);
    ombrexVdbeAddOp(v, OP_MustBeInt, 0, 0);
  } else {
    ombrexVdbeAddOp(v, OP_NewRecno, s->base, 0);
  }
  for (int i = 0; i < pTab->columnCount; i++) {
    if (i == pTab->rowidColumn) {
      ombrexVdbeAddOp(v, OP_String, 0, 0);
      continue;
    }
    int j = valueOfColumn(s->pColumn, i);
    if (j < 0) {
      ombrexVdbeOp3(v, OP_String, 0, 0, pTab->columns[i].defaultValue, P3K_STATIC);
    } else {
      fetchValue(&s->src, j, 1 + i);
    }
  }
  ombrexGenerateConstraintChecks(pParse, pTab, s->base, nullptr, s->keyColumn >= 0, 0,
                                 s->onError, s->endOfLoop);
  ombrexCompleteInsertion(pParse, pTab, s->base, nullptr, 0, 0,
                          s->afterTriggers ? s->newIdx : -1);
}

// Closes the table and its indices opened at cursor base.
static void closeTableAndIndices(VdbeProgram *v, const Table *pTab, int base) {
  ombrexVdbeAddOp(v, OP_Close, base, 0);
  int i = 1;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, i++) {
    ombrexVdbeAddOp(v, OP_Close, base + i, 0);
  }
}

// The AFTER triggers, the end of the loop over the rows, and the end of the write
// with the count of rows. Returns: OMBREX_OK, or OMBREX_ERROR after reporting why not.
static int insertLoopEnd(InsertPlan *s) {
  ParseContext *pParse = s->pParse;
  Connection *db = pParse->conn;
  VdbeProgram *v = s->v;
  Table *pTab = s->pTab;
  if (db->flags & FLAG_COUNT_CHANGES) ombrexVdbeAddOp(v, OP_MemIncr, s->iCounter, 0);
  if (s->rowTriggers) {
    if (pTab->viewSelect == nullptr) closeTableAndIndices(v, pTab, s->base);
    if (ombrexCodeRowTrigger(pParse, TK_INSERT, nullptr, TK_AFTER, pTab, s->newIdx, -1,
                             s->onError, s->endOfLoop)) {
      return OMBREX_ERROR;
    }
  }
  ombrexVdbeResolveLabel(v, s->endOfLoop);
  if (s->useTempTable) {
    ombrexVdbeAddOp(v, OP_Next, s->srcCursor, s->iCont);
    ombrexVdbeResolveLabel(v, s->iBreak);
    ombrexVdbeAddOp(v, OP_Close, s->srcCursor, 0);
  } else if (s->pSelect != nullptr) {
    ombrexVdbeAddOp(v, OP_Pop, s->nColumn, 0);
    ombrexVdbeAddOp(v, OP_Return, 0, 0);
    ombrexVdbeResolveLabel(v, s->iCleanup);
  }
  if (!s->rowTriggers) closeTableAndIndices(v, pTab, s->base);
  ombrexVdbeAddOp(v, OP_SetCounts, 0, 0);
  ombrexEndWriteOperation(pParse);
  if (db->flags & FLAG_COUNT_CHANGES) {
    ombrexVdbeOp3(v, OP_ColumnName, 0, 1, "rows inserted", P3K_STATIC);
    ombrexVdbeAddOp(v, OP_MemLoad, s->iCounter, 0);
    ombrexVdbeAddOp(v, OP_Callback, 1, 0);
  }
  return OMBREX_OK;
}

void ombrexInsert(ParseContext *pParse, SrcList *pTabList, ExprList *pList, Select *pSelect,
                  IdList *pColumn, int onError) {
  InsertPlan plan;
  memset(&plan, 0, sizeof(plan));
  plan.pParse = pParse;
  plan.pTabList = pTabList;
  plan.pList = pList;
  plan.pSelect = pSelect;
  plan.pColumn = pColumn;
  plan.onError = onError;
  plan.newIdx = -1;
  plan.keyColumn = -1;
  plan.srcCursor = -1;
  int rc = pParse->errorCount != 0 || ombrexMallocFailed() ? OMBREX_ERROR : OMBREX_OK;
  if (rc == OMBREX_OK) rc = insertTarget(&plan);
  if (rc == OMBREX_OK) rc = insertSource(&plan);
  if (rc == OMBREX_OK) rc = insertColumnMap(&plan);
  if (rc == OMBREX_OK) {
    insertLoopStart(&plan);
    if (plan.beforeTriggers) rc = insertBeforeTriggers(&plan);
  }
  if (rc == OMBREX_OK) {
    if (plan.pTab->viewSelect == nullptr) insertRow(&plan);
    rc = insertLoopEnd(&plan);
  }
  insertPlanRelease(&plan);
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

// The checks of one new row, as they are coded: the row's place on the stack and what
// the checks before have done.
namespace {
struct RowChecks {
  Connection *db;
  VdbeProgram *v;
  Table *pTab;
  int base;            // cursor of the table, its indices after it
  char *aIdxUsed;      // indices maintained, or null for all
  int recnoChng;       // the rowid is new (INSERT) or changes (UPDATE)
  int isUpdate;
  int overrideError;   // the statement's OR clause
  int ignoreDest;      // where IGNORE goes on
  int nCol;
  int twoRecnos;       // an UPDATE of the rowid has the old rowid below the new one
  int seenReplace;     // a REPLACE check was coded before
  int replacedMem;     // memory cell that is 1 once a REPLACE of this row deleted, or -1
};
}  // namespace

// NOT NULL: a NULL is refused, skipped over (IGNORE) or replaced by the default.
static void checkNotNull(RowChecks *c) {
  VdbeProgram *v = c->v;
  Table *pTab = c->pTab;
  int nCol = c->nCol;
  for (int i = 0; i < nCol; i++) {
    if (i == pTab->rowidColumn) continue;
    int onError = pTab->columns[i].notNull;
    if (onError == CONFLICT_NONE) continue;
    onError = pickAction(c->db, c->overrideError, onError);
    if (onError == CONFLICT_REPLACE && pTab->columns[i].defaultValue == nullptr) {
      onError = CONFLICT_ABORT;
    }
    ombrexVdbeAddOp(v, OP_Dup, nCol - 1 - i, 1);
    int addr = ombrexVdbeAddOp(v, OP_NotNull, 1, 0);
    switch (onError) {
      case CONFLICT_IGNORE:
        ombrexVdbeAddOp(v, OP_Pop, nCol + 1 + c->twoRecnos, 0);
        ombrexVdbeAddOp(v, OP_Goto, 0, c->ignoreDest);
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
}

// A REPLACE has just deleted the row in the way: later checks that depend on whether a
// REPLACE deleted a row read it from the memory cell at run time.
static void replacedRow(RowChecks *c) {
  if (c->replacedMem >= 0) {
    ombrexVdbeAddOp(c->v, OP_Integer, 1, 0);
    ombrexVdbeAddOp(c->v, OP_MemStore, c->replacedMem, 1);
  }
  c->seenReplace = 1;
}

// The rowid must not be taken already (by another row than the one updated).
static void checkRowid(RowChecks *c) {
  VdbeProgram *v = c->v;
  Table *pTab = c->pTab;
  int nCol = c->nCol;
  int isUpdate = c->isUpdate;
  int onError = pickAction(c->db, c->overrideError, pTab->rowidConflict);
  int jumpInst1 = 0;
  if (isUpdate) {
    ombrexVdbeAddOp(v, OP_Dup, nCol + 1, 1);
    ombrexVdbeAddOp(v, OP_Dup, nCol + 1, 1);
    jumpInst1 = ombrexVdbeAddOp(v, OP_Eq, 0, 0);
  }
  ombrexVdbeAddOp(v, OP_Dup, nCol, 1);
  int jumpInst2 = ombrexVdbeAddOp(v, OP_NotExists, c->base, 0);
  switch (onError) {
    case CONFLICT_IGNORE:
      ombrexVdbeAddOp(v, OP_Pop, nCol + 1 + c->twoRecnos, 0);
      ombrexVdbeAddOp(v, OP_Goto, 0, c->ignoreDest);
      break;
    case CONFLICT_REPLACE:
      // The old row itself is overwritten when the new one is stored.
      ombrexGenerateRowIndexDelete(c->db, v, pTab, c->base, nullptr);
      if (isUpdate) {
        ombrexVdbeAddOp(v, OP_Dup, nCol + c->twoRecnos, 1);
        ombrexVdbeAddOp(v, OP_MoveTo, c->base, 0);
      }
      replacedRow(c);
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
    ombrexVdbeAddOp(v, OP_MoveTo, c->base, 0);
  }
}

// UNIQUE indices; one key per maintained index stays on the stack.
static void checkUnique(RowChecks *c) {
  Connection *db = c->db;
  VdbeProgram *v = c->v;
  Table *pTab = c->pTab;
  int nCol = c->nCol;
  int twoRecnos = c->twoRecnos;
  int base = c->base;
  int extra = -1;
  int k = 0;
  for (Index *pIdx = pTab->indices; pIdx != nullptr; pIdx = pIdx->next, k++) {
    if (c->aIdxUsed != nullptr && c->aIdxUsed[k] == 0) continue;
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
    onError = pickAction(db, c->overrideError, onError);
    // After a REPLACE that deleted in this row, IGNORE acts as REPLACE and FAIL as
    // ABORT (the jump below); a row that deleted nothing keeps its own action.
    bool dependsOnReplace =
        c->seenReplace && (onError == CONFLICT_IGNORE || onError == CONFLICT_FAIL);
    assert(!dependsOnReplace || c->replacedMem >= 0);
    ombrexVdbeAddOp(v, OP_Dup, extra + nCol + 1 + twoRecnos, 1);
    int jumpInst2 = ombrexVdbeAddOp(v, OP_IsUnique, base + k + 1, 0);
    if (dependsOnReplace) {
      ombrexVdbeAddOp(v, OP_MemLoad, c->replacedMem, 0);
      int afterReplaceOp = ombrexVdbeAddOp(v, OP_If, 0, 0);
      if (onError == CONFLICT_IGNORE) {
        ombrexVdbeAddOp(v, OP_Pop, nCol + extra + 3 + twoRecnos, 0);
        ombrexVdbeAddOp(v, OP_Goto, 0, c->ignoreDest);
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
        ombrexVdbeAddOp(v, OP_Goto, 0, c->ignoreDest);
        break;
      case CONFLICT_REPLACE:
        ombrexGenerateRowDelete(db, v, pTab, base, 0);
        if (c->isUpdate) {
          ombrexVdbeAddOp(v, OP_Dup, nCol + extra + 1 + twoRecnos, 1);
          ombrexVdbeAddOp(v, OP_MoveTo, base, 0);
        }
        replacedRow(c);
        break;
      default:
        codeUniqueHalt(v, pTab, pIdx, onError);
        break;
    }
    ombrexVdbeChangeP2(v, jumpInst1, ombrexVdbeCurrentAddr(v));
    ombrexVdbeChangeP2(v, jumpInst2, ombrexVdbeCurrentAddr(v));
  }
}

void ombrexGenerateConstraintChecks(ParseContext *pParse, Table *pTab, int base,
                                    char *aIdxUsed, int recnoChng, int isUpdate,
                                    int overrideError, int ignoreDest) {
  Connection *db = pParse->conn;
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (v == nullptr) return;
  RowChecks c;
  c.db = db;
  c.v = v;
  c.pTab = pTab;
  c.base = base;
  c.aIdxUsed = aIdxUsed;
  c.recnoChng = recnoChng;
  c.isUpdate = isUpdate;
  c.overrideError = overrideError;
  c.ignoreDest = ignoreDest;
  c.nCol = pTab->columnCount;
  c.twoRecnos = isUpdate && recnoChng;
  c.seenReplace = 0;
  c.replacedMem = -1;
  if (replaceBeforeIgnoreOrFail(db, pTab, aIdxUsed, recnoChng, overrideError)) {
    c.replacedMem = pParse->memCount++;
    ombrexVdbeAddOp(v, OP_Integer, 0, 0);
    ombrexVdbeAddOp(v, OP_MemStore, c.replacedMem, 1);
  }
  checkNotNull(&c);
  if (recnoChng) checkRowid(&c);
  checkUnique(&c);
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
