// Triggers.
#include "trigger.h"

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

void ombrexFinishTrigger(ParseContext *, TriggerStep *steps, Token *) {
  ombrexDeleteTriggerStep(steps);
}

void ombrexDropTrigger(ParseContext *pParse, SrcList *name) {
  ombrexErrorMsg(pParse, "not supported yet: DROP TRIGGER");
  ombrexSrcListDelete(name);
}
