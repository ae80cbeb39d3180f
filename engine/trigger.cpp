// Triggers.
#include "trigger.h"

#include "util.h"

// Temporary bodies until this statement compiler lands: they consume their parse
// trees and report the statement as not supported.

void ombrexBeginTrigger(ParseContext *pParse, Token *, int, int, IdList *columns,
                        SrcList *table, int, Expr *when, int) {
  ombrexErrorMsg(pParse, "not supported yet: CREATE TRIGGER");
  ombrexIdListDelete(columns);
  ombrexSrcListDelete(table);
  ombrexExprDelete(when);
}

TriggerStep *ombrexTriggerSelectStep(Select *select) {
  ombrexSelectDelete(select);
  return nullptr;
}

TriggerStep *ombrexTriggerInsertStep(Token *, IdList *columns, ExprList *values,
                                     Select *select, int) {
  ombrexIdListDelete(columns);
  ombrexExprListDelete(values);
  ombrexSelectDelete(select);
  return nullptr;
}

TriggerStep *ombrexTriggerUpdateStep(Token *, ExprList *changes, Expr *where, int) {
  ombrexExprListDelete(changes);
  ombrexExprDelete(where);
  return nullptr;
}

TriggerStep *ombrexTriggerDeleteStep(Token *, Expr *where) {
  ombrexExprDelete(where);
  return nullptr;
}

void ombrexFinishTrigger(ParseContext *, TriggerStep *steps, Token *) {
  ombrexDeleteTriggerStep(steps);
}

void ombrexDropTrigger(ParseContext *pParse, SrcList *name) {
  ombrexErrorMsg(pParse, "not supported yet: DROP TRIGGER");
  ombrexSrcListDelete(name);
}
