// Triggers. This build stores no triggers yet: the queries of INSERT, UPDATE and
// DELETE always learn that no trigger fires, and CREATE TRIGGER / DROP TRIGGER are
// refused with an error.
#include "trigger.h"

#include "build.h"
#include "expr.h"
#include "util.h"

// CREATE and DROP TRIGGER: temporary bodies until the trigger compiler lands. They
// consume their parse trees and report the statement as not supported.

void ombrexBeginTrigger(ParseContext *pParse, Token *, int, int, IdList *columns,
                        SrcList *table, int, Expr *when, int) {
  ombrexErrorMsg(pParse, "not supported yet: CREATE TRIGGER");
  ombrexIdListDelete(columns);
  ombrexSrcListDelete(table);
  ombrexExprDelete(when);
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

void ombrexFinishTrigger(ParseContext *pParse, TriggerStep *pStepList, Token *) {
  ombrexDeleteTriggerStep(pStepList);
  if (pParse->errorCount == 0) ombrexErrorMsg(pParse, "not supported yet: CREATE TRIGGER");
}

void ombrexDropTrigger(ParseContext *pParse, SrcList *pName) {
  if (pName != nullptr && pName->count > 0) {
    ombrexErrorMsg(pParse, "no such trigger: %S", pName, 0);
  }
  ombrexSrcListDelete(pName);
}

void ombrexDropTriggerPtr(ParseContext *, Trigger *, int) {}

int ombrexTriggersExist(ParseContext *, Trigger *, int, int, int, ExprList *) { return 0; }

int ombrexCodeRowTrigger(ParseContext *, int, ExprList *, int, Table *, int, int, int, int) {
  return 0;
}
