// Triggers: CREATE TRIGGER and DROP TRIGGER, the trigger body's steps, and the code
// that runs a table's row triggers from inside INSERT, UPDATE and DELETE. A trigger
// has no program of its own: each trigger that may fire is compiled inline into the
// statement that fires it, reading its OLD and NEW rows from pseudo-table cursors the
// firing statement fills for each row.
#include "sql/trigger.h"

#include <string.h>

#include "sql/attach.h"
#include "sql/auth.h"
#include "sql/build.h"
#include "sql/delete.h"
#include "sql/expr.h"
#include "sql/insert.h"
#include "vm/opcodes.h"
#include "sql/select.h"
#include "sql/update.h"
#include "util/util.h"
#include "vm/vdbe.h"

static const char *masterName(int iDb) {
  return iDb == 1 ? "ombrex_temp_master" : "ombrex_master";
}

// ---- CREATE TRIGGER ---------------------------------------------------------

void ombrexBeginTrigger(ParseContext *pParse, Token *pName, int timing, int event,
                        IdList *pColumns, SrcList *pTableName, int forEach, Expr *pWhen,
                        int isTemp) {
  Connection *db = pParse->conn;
  Trigger *nt = nullptr;
  Table *pTab;
  char *zName = nullptr;
  int iDb;

  if (ombrexMallocFailed() || pTableName == nullptr || pTableName->count != 1) goto cleanup;
  if (db->initBusy) {
    NameFixer sFix;
    if (ombrexFixInit(&sFix, pParse, db->initDb, "trigger", pName) &&
        ombrexFixSrcList(&sFix, pTableName)) {
      goto cleanup;
    }
  }
  pTab = ombrexSrcListLookup(pParse, pTableName);
  if (pTab == nullptr || pParse->errorCount != 0) goto cleanup;
  iDb = isTemp ? 1 : pTab->dbIndex;
  if (iDb >= 2 && !db->initBusy) {
    ombrexErrorMsg(pParse, "triggers may not be added to auxiliary database %s",
                   db->dbs[pTab->dbIndex].name);
    goto cleanup;
  }

  zName = ombrexTableNameFromToken(pName);
  if (zName == nullptr) goto cleanup;
  if (ombrexHashFind(&db->dbs[iDb].triggers, zName, (int)strlen(zName) + 1) != nullptr) {
    ombrexErrorMsg(pParse, "trigger %T already exists", pName);
    goto cleanup;
  }
  if (ombrexStrNICmp(pTab->name, "ombrex_", 7) == 0) {
    ombrexErrorMsg(pParse, "cannot create trigger on system table");
    goto cleanup;
  }
  if (pTab->viewSelect != nullptr && timing != TK_INSTEAD) {
    ombrexErrorMsg(pParse, "cannot create %s trigger on view: %S",
                   timing == TK_BEFORE ? "BEFORE" : "AFTER", pTableName, 0);
    goto cleanup;
  }
  if (pTab->viewSelect == nullptr && timing == TK_INSTEAD) {
    ombrexErrorMsg(pParse, "cannot create INSTEAD OF trigger on table: %S", pTableName, 0);
    goto cleanup;
  }
  {
    int code = (pTab->dbIndex == 1 || isTemp) ? OMBREX_ACTION_CREATE_TEMP_TRIGGER
                                               : OMBREX_ACTION_CREATE_TRIGGER;
    const char *zDb = db->dbs[pTab->dbIndex].name;
    if (ombrexAuthCheck(pParse, code, zName, pTab->name, db->dbs[iDb].name)) goto cleanup;
    if (ombrexAuthCheck(pParse, OMBREX_ACTION_INSERT, masterName(pTab->dbIndex == 0 ? 0 : 1),
                        nullptr, zDb)) {
      goto cleanup;
    }
  }
  if (timing == TK_INSTEAD) timing = TK_BEFORE;

  nt = (Trigger *)ombrexMalloc(sizeof(Trigger));
  if (nt == nullptr) goto cleanup;
  nt->name = zName;
  zName = nullptr;
  nt->tableName = ombrexStrDup(pTableName->items[0].name);
  nt->dbIndex = (uint8_t)iDb;
  nt->tableDbIndex = pTab->dbIndex;
  nt->event = (uint8_t)event;
  nt->timing = (uint8_t)timing;
  nt->when = ombrexExprDup(pWhen);
  nt->columns = ombrexIdListDup(pColumns);
  nt->forEach = forEach;
  ombrexTokenCopy(&nt->nameToken, pName);
  if (ombrexMallocFailed()) {
    ombrexDeleteTrigger(nt);
    goto cleanup;
  }
  ombrexDeleteTrigger(pParse->newTrigger);
  pParse->newTrigger = nt;

cleanup:
  ombrexFree(zName);
  ombrexIdListDelete(pColumns);
  ombrexSrcListDelete(pTableName);
  ombrexExprDelete(pWhen);
}

// Trigger steps. A step outlives the SQL text it was parsed from (it is kept in the
// schema), so it holds deep copies, whose token texts are owned, and frees the trees
// it was given.

static TriggerStep *newStep(int op, const Token *target, int onError) {
  TriggerStep *step = (TriggerStep *)ombrexMalloc(sizeof(TriggerStep));
  if (!step) return nullptr;
  step->op = op;
  step->conflict = onError;
  if (target) ombrexTokenCopy(&step->target, target);
  return step;
}

TriggerStep *ombrexTriggerSelectStep(Select *select) {
  TriggerStep *step = newStep(TK_SELECT, nullptr, CONFLICT_DEFAULT);
  if (step) step->select = ombrexSelectDup(select);
  ombrexSelectDelete(select);
  return step;
}

TriggerStep *ombrexTriggerInsertStep(Token *table, IdList *columns, ExprList *values,
                                     Select *select, int onError) {
  TriggerStep *step = newStep(TK_INSERT, table, onError);
  if (step) {
    step->select = ombrexSelectDup(select);
    step->idList = ombrexIdListDup(columns);
    step->exprList = ombrexExprListDup(values);
  }
  ombrexIdListDelete(columns);
  ombrexExprListDelete(values);
  ombrexSelectDelete(select);
  return step;
}

TriggerStep *ombrexTriggerUpdateStep(Token *table, ExprList *changes, Expr *where,
                                     int onError) {
  TriggerStep *step = newStep(TK_UPDATE, table, onError);
  if (step) {
    step->exprList = ombrexExprListDup(changes);
    step->where = ombrexExprDup(where);
  }
  ombrexExprListDelete(changes);
  ombrexExprDelete(where);
  return step;
}

TriggerStep *ombrexTriggerDeleteStep(Token *table, Expr *where) {
  TriggerStep *step = newStep(TK_DELETE, table, CONFLICT_DEFAULT);
  if (step) step->where = ombrexExprDup(where);
  ombrexExprDelete(where);
  return step;
}

// The schema row of a trigger: type, name, table, root page 0, the CREATE text.
static const OpListEntry kTriggerRow[] = {
    {OP_NewRecno, 0, 0, nullptr},
    {OP_String, 0, 0, "trigger"},
    {OP_String, 0, 0, nullptr},  // a+2: the trigger name
    {OP_String, 0, 0, nullptr},  // a+3: the table name
    {OP_Integer, 0, 0, nullptr},
    {OP_String, 0, 0, nullptr},  // a+5: the CREATE TRIGGER text
    {OP_MakeRecord, 5, 0, nullptr},
    {OP_PutIntKey, 0, 0, nullptr},
};

void ombrexFinishTrigger(ParseContext *pParse, TriggerStep *pStepList, Token *pAll) {
  Connection *db = pParse->conn;
  Trigger *nt = nullptr;

  if (pParse->errorCount != 0 || pParse->newTrigger == nullptr) goto cleanup;
  nt = pParse->newTrigger;
  pParse->newTrigger = nullptr;
  nt->steps = pStepList;
  for (TriggerStep *s = pStepList; s != nullptr; s = s->next) s->trigger = nt;
  pStepList = nullptr;

  {
    NameFixer sFix;
    if (ombrexFixInit(&sFix, pParse, nt->dbIndex, "trigger", &nt->nameToken) &&
        ombrexFixTriggerStep(&sFix, nt->steps)) {
      goto cleanup;
    }
  }

  if (!db->initBusy) {
    VdbeProgram *v = ombrexGetVdbe(pParse);
    if (v == nullptr) goto cleanup;
    ombrexBeginWriteOperation(pParse, 0, 0);
    ombrexOpenMasterTable(v, nt->dbIndex);
    int addr = ombrexVdbeAddOpList(v, (int)(sizeof(kTriggerRow) / sizeof(kTriggerRow[0])),
                                   kTriggerRow);
    ombrexVdbeChangeP3(v, addr + 2, nt->name, 0);
    ombrexVdbeChangeP3(v, addr + 3, nt->tableName, 0);
    if (pAll != nullptr && pAll->text != nullptr) {
      ombrexVdbeChangeP3(v, addr + 5, pAll->text, (int)pAll->length);
    }
    if (nt->dbIndex == 0) ombrexChangeCookie(db, v);
    ombrexVdbeAddOp(v, OP_Close, 0, 0);
    ombrexEndWriteOperation(pParse);
  }

  if (!pParse->explainMode) {
    Table *pTab = ombrexLocateTable(pParse, nt->tableName, db->dbs[nt->tableDbIndex].name);
    if (pTab == nullptr) goto cleanup;
    HashTable *pHash = &db->dbs[nt->dbIndex].triggers;
    int nKey = (int)strlen(nt->name) + 1;
    Trigger *pOld = (Trigger *)ombrexHashInsert(pHash, nt->name, nKey, nt);
    if (pOld != nullptr) {
      // Out of memory (the hash handed the record back), or a second trigger of the
      // name met while loading a damaged schema: the schema stays as it was.
      if (pOld != nt) ombrexHashInsert(pHash, pOld->name, nKey, pOld);
      goto cleanup;
    }
    nt->next = pTab->triggers;
    pTab->triggers = nt;
    nt = nullptr;  // owned by the schema
    db->flags |= FLAG_INTERNAL_CHANGES;
  }

cleanup:
  ombrexDeleteTrigger(nt);
  ombrexDeleteTriggerStep(pStepList);
}

// ---- DROP TRIGGER -----------------------------------------------------------

void ombrexDropTrigger(ParseContext *pParse, SrcList *pName) {
  Connection *db = pParse->conn;
  Trigger *pTrigger = nullptr;

  if (ombrexMallocFailed() || pName == nullptr || pName->count != 1) goto cleanup;
  {
    const char *zDb = pName->items[0].database;
    const char *zName = pName->items[0].name;
    int nName = (int)strlen(zName) + 1;
    for (int i = 0; i < db->dbCount && pTrigger == nullptr; i++) {
      int j = i < 2 ? i ^ 1 : i;  // temp first, then main, then the attached ones
      if (zDb != nullptr && (db->dbs[j].name == nullptr || ombrexStrICmp(db->dbs[j].name, zDb) != 0)) {
        continue;
      }
      pTrigger = (Trigger *)ombrexHashFind(&db->dbs[j].triggers, zName, nName);
    }
  }
  if (pTrigger == nullptr) {
    ombrexErrorMsg(pParse, "no such trigger: %S", pName, 0);
    goto cleanup;
  }
  ombrexDropTriggerPtr(pParse, pTrigger, 0);

cleanup:
  ombrexSrcListDelete(pName);
}

// Deletes the trigger's row from an open schema table (cursor 0).
static const OpListEntry kDropTriggerRow[] = {
    {OP_Rewind, 0, -10, nullptr},  // a: to a + 9
    {OP_String, 0, 0, nullptr},    // a+1: the trigger name
    {OP_Column, 0, 1, nullptr},
    {OP_Ne, 0, -9, nullptr},       // to a + 8
    {OP_String, 0, 0, "trigger"},
    {OP_Column, 0, 0, nullptr},
    {OP_Ne, 0, -9, nullptr},       // to a + 8
    {OP_Delete, 0, 0, nullptr},
    {OP_Next, 0, -2, nullptr},     // a+8: to a + 1
};

void ombrexDropTriggerPtr(ParseContext *pParse, Trigger *pTrigger, int nested) {
  Connection *db = pParse->conn;
  int iDb = pTrigger->dbIndex;
  if (iDb >= 2) {
    ombrexErrorMsg(pParse, "triggers may not be removed from auxiliary database %s",
                   db->dbs[iDb].name);
    return;
  }
  Table *pTable = ombrexFindTable(db, pTrigger->tableName, db->dbs[pTrigger->tableDbIndex].name);
  {
    int code = iDb == 1 ? OMBREX_ACTION_DROP_TEMP_TRIGGER : OMBREX_ACTION_DROP_TRIGGER;
    const char *zDb = db->dbs[iDb].name;
    if (ombrexAuthCheck(pParse, code, pTrigger->name, pTable ? pTable->name : nullptr, zDb) ||
        ombrexAuthCheck(pParse, OMBREX_ACTION_DELETE, masterName(iDb), nullptr, zDb)) {
      return;
    }
  }

  VdbeProgram *v = nullptr;
  if (pTable != nullptr && !nested && (v = ombrexGetVdbe(pParse)) != nullptr) {
    ombrexBeginWriteOperation(pParse, 0, 0);
    ombrexOpenMasterTable(v, iDb);
    int base = ombrexVdbeAddOpList(
        v, (int)(sizeof(kDropTriggerRow) / sizeof(kDropTriggerRow[0])), kDropTriggerRow);
    ombrexVdbeChangeP3(v, base + 1, pTrigger->name, 0);
    if (iDb == 0) ombrexChangeCookie(db, v);
    ombrexVdbeAddOp(v, OP_Close, 0, 0);
    ombrexEndWriteOperation(pParse);
  }

  if (!pParse->explainMode) {
    if (pTable != nullptr) {
      Trigger **pp = &pTable->triggers;
      while (*pp != nullptr && *pp != pTrigger) pp = &(*pp)->next;
      if (*pp != nullptr) *pp = pTrigger->next;
    }
    ombrexHashInsert(&db->dbs[iDb].triggers, pTrigger->name, (int)strlen(pTrigger->name) + 1,
                     nullptr);
    ombrexDeleteTrigger(pTrigger);
    db->flags |= FLAG_INTERNAL_CHANGES;
  }
}

// ---- Coding row triggers ----------------------------------------------------

// Returns: 1 when some SET item names a column of the UPDATE OF list (or either list
// is absent), else 0.
static int checkColumnOverlap(const IdList *pIdList, const ExprList *pChanges) {
  if (pIdList == nullptr || pChanges == nullptr) return 1;
  for (int i = 0; i < pChanges->count; i++) {
    const char *zCol = pChanges->items[i].name;
    if (zCol != nullptr && ombrexIdListIndex(pIdList, zCol) >= 0) return 1;
  }
  return 0;
}

// Returns: 1 when the trigger fires for the event, timing and SET list and is not
// being coded already (a trigger never fires itself, directly or through others).
static int triggerFires(const ParseContext *pParse, const Trigger *p, int event, int timing,
                        const ExprList *pChanges) {
  if (p->event != event || p->timing != timing || p->forEach != TK_ROW) return 0;
  if (event == TK_UPDATE && !checkColumnOverlap(p->columns, pChanges)) return 0;
  for (const TriggerFrame *f = pParse->triggerStack; f != nullptr; f = f->outer) {
    if (f->trigger == p) return 0;
  }
  return 1;
}

int ombrexTriggersExist(ParseContext *pParse, Trigger *pFirst, int event, int timing,
                        int forEach, ExprList *pChanges) {
  if (forEach != TK_ROW) return 0;
  for (Trigger *p = pFirst; p != nullptr; p = p->next) {
    if (triggerFires(pParse, p, event, timing, pChanges)) return 1;
  }
  return 0;
}

// The target of an INSERT, UPDATE or DELETE step: the step's table, in the trigger's
// database unless the trigger is temporary (then unqualified, so temp tables are
// found first). Returns: a one-item FROM list, or null when memory runs out.
static SrcList *targetSrcList(ParseContext *pParse, const TriggerStep *pStep) {
  Token sDb;
  memset(&sDb, 0, sizeof(sDb));
  int iDb = pStep->trigger->dbIndex;
  if (iDb != 1 && pParse->conn->dbs[iDb].name != nullptr) {
    sDb.text = pParse->conn->dbs[iDb].name;
    sDb.length = (unsigned)strlen(sDb.text);
    return ombrexSrcListAppend(nullptr, &sDb, &pStep->target);
  }
  return ombrexSrcListAppend(nullptr, &pStep->target, nullptr);
}

// Codes each step of a trigger body. All steps reuse the same cursor numbers.
static void codeTriggerProgram(ParseContext *pParse, const TriggerStep *pStepList,
                               int onErrorIn) {
  VdbeProgram *v = pParse->program;
  for (const TriggerStep *pStep = pStepList; pStep != nullptr; pStep = pStep->next) {
    int savedCursors = pParse->cursorCount;
    int onError = onErrorIn == CONFLICT_DEFAULT ? pStep->conflict : onErrorIn;
    pParse->triggerStack->conflict = onError;
    switch (pStep->op) {
      case TK_SELECT: {
        Select *ss = ombrexSelectDup(pStep->select);
        if (ss != nullptr) ombrexSelect(pParse, ss, DEST_DISCARD, 0, nullptr, 0, nullptr);
        ombrexSelectDelete(ss);
        break;
      }
      case TK_UPDATE: {
        SrcList *pSrc = targetSrcList(pParse, pStep);
        ombrexVdbeAddOp(v, OP_ListPush, 0, 0);
        ombrexUpdate(pParse, pSrc, ombrexExprListDup(pStep->exprList),
                     ombrexExprDup(pStep->where), onError);
        ombrexVdbeAddOp(v, OP_ListPop, 0, 0);
        break;
      }
      case TK_INSERT: {
        SrcList *pSrc = targetSrcList(pParse, pStep);
        ombrexInsert(pParse, pSrc, ombrexExprListDup(pStep->exprList),
                     ombrexSelectDup(pStep->select), ombrexIdListDup(pStep->idList), onError);
        break;
      }
      case TK_DELETE: {
        SrcList *pSrc = targetSrcList(pParse, pStep);
        ombrexVdbeAddOp(v, OP_ListPush, 0, 0);
        ombrexDeleteFrom(pParse, pSrc, ombrexExprDup(pStep->where));
        ombrexVdbeAddOp(v, OP_ListPop, 0, 0);
        break;
      }
      default:
        break;
    }
    pParse->cursorCount = savedCursors;
  }
}

// Each trigger coded inside another one nests the compiler once more (the steps'
// INSERT, UPDATE and DELETE code their own triggers), each level taking machine stack.
// A chain of distinct triggers deeper than this is refused instead of running out of
// stack.
enum { TRIGGER_MAX_DEPTH = 200 };
// Triggers whose steps fire other triggers several times over multiply the code of
// the firing statement; once its program holds this many operations no further
// trigger is coded and the statement is refused (compile time grows with the square
// of the program's size, through the resolution of jump labels).
enum { TRIGGER_MAX_PROGRAM_OPS = 100000 };

int ombrexCodeRowTrigger(ParseContext *pParse, int event, ExprList *pChanges, int timing,
                         Table *pTab, int newCursor, int oldCursor, int onError,
                         int ignoreJump) {
  VdbeProgram *v = pParse->program;
  if (v == nullptr) return 0;
  for (Trigger *p = pTab->triggers; p != nullptr; p = p->next) {
    if (!triggerFires(pParse, p, event, timing, pChanges)) continue;
    int depth = 0;
    for (const TriggerFrame *f = pParse->triggerStack; f != nullptr; f = f->outer) depth++;
    if (depth >= TRIGGER_MAX_DEPTH) {
      ombrexErrorMsg(pParse, "triggers are nested too deeply (maximum depth %d)",
                     (int)TRIGGER_MAX_DEPTH);
      return 1;
    }
    if (ombrexStackCheck(pParse)) return 1;
    if (ombrexVdbeCurrentAddr(v) > TRIGGER_MAX_PROGRAM_OPS) {
      ombrexErrorMsg(pParse, "triggers make the program too large (more than %d operations)",
                     (int)TRIGGER_MAX_PROGRAM_OPS);
      return 1;
    }

    TriggerFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.table = pTab;
    frame.newCursor = newCursor;
    frame.oldCursor = oldCursor;
    frame.conflict = onError;
    frame.ignoreJump = ignoreJump;
    frame.trigger = p;
    frame.outer = pParse->triggerStack;
    pParse->triggerStack = &frame;
    AuthContext sContext;
    ombrexAuthContextPush(pParse, &sContext, p->name);

    int endTrigger = ombrexVdbeMakeLabel(v);
    if (p->when != nullptr) {
      // Only NEW.column and OLD.column can be named: the FROM list is empty.
      Expr *whenExpr = ombrexExprDup(p->when);
      SrcList dummy;
      memset(&dummy, 0, sizeof(dummy));
      if (whenExpr == nullptr || ombrexExprResolveIds(pParse, &dummy, nullptr, whenExpr) ||
          ombrexExprCheck(pParse, whenExpr, 0, nullptr)) {
        pParse->triggerStack = frame.outer;
        ombrexAuthContextPop(&sContext);
        ombrexExprDelete(whenExpr);
        return 1;
      }
      ombrexExprIfFalse(pParse, whenExpr, endTrigger, 1);
      ombrexExprDelete(whenExpr);
    }

    ombrexVdbeAddOp(v, OP_ContextPush, 0, 0);
    codeTriggerProgram(pParse, p->steps, onError);
    ombrexVdbeAddOp(v, OP_ContextPop, 0, 0);

    pParse->triggerStack = frame.outer;
    ombrexAuthContextPop(&sContext);
    ombrexVdbeResolveLabel(v, endTrigger);
  }
  return 0;
}
