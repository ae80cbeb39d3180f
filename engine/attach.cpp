// ATTACH, DETACH and the name fixer.
#include "attach.h"

#include "expr.h"
#include "util.h"

// Temporary bodies until this statement compiler lands: they consume their parse
// trees and report the statement as not supported.

void ombrexAttach(ParseContext *pParse, Token *, Token *, Token *) {
  ombrexErrorMsg(pParse, "not supported yet: ATTACH");
}

void ombrexDetach(ParseContext *pParse, Token *) {
  ombrexErrorMsg(pParse, "not supported yet: DETACH");
}

// ---- The name fixer ---------------------------------------------------------
// Binds every table reference inside a view, index or trigger created in a database
// other than temp to that database, and refuses references to any other database.

int ombrexFixInit(NameFixer *pFix, ParseContext *pParse, int iDb, const char *zKind,
                  const Token *pName) {
  if (iDb < 0 || iDb == 1) return 0;
  pFix->fixParse = pParse;
  pFix->fixDbName = pParse->conn->dbs[iDb].name;
  pFix->fixKind = zKind;
  pFix->fixObjectName = pName;
  return 1;
}

int ombrexFixSrcList(NameFixer *pFix, SrcList *pList) {
  if (pList == nullptr) return 0;
  for (int i = 0; i < pList->count; i++) {
    SrcListItem *pItem = &pList->items[i];
    if (pItem->database == nullptr) {
      pItem->database = ombrexStrDup(pFix->fixDbName);
    } else if (ombrexStrICmp(pItem->database, pFix->fixDbName) != 0) {
      ombrexErrorMsg(pFix->fixParse, "%s %z cannot reference objects in database %s",
                     pFix->fixKind,
                     ombrexStrNDup(pFix->fixObjectName->text, (int)pFix->fixObjectName->length),
                     pItem->database);
      return 1;
    }
    if (ombrexFixSelect(pFix, pItem->select)) return 1;
    if (ombrexFixExpr(pFix, pItem->on)) return 1;
  }
  return 0;
}

int ombrexFixSelect(NameFixer *pFix, Select *pSelect) {
  for (; pSelect != nullptr; pSelect = pSelect->prior) {
    if (ombrexFixExprList(pFix, pSelect->resultColumns)) return 1;
    if (ombrexFixSrcList(pFix, pSelect->from)) return 1;
    if (ombrexFixExpr(pFix, pSelect->where)) return 1;
    if (ombrexFixExpr(pFix, pSelect->having)) return 1;
  }
  return 0;
}

int ombrexFixExpr(NameFixer *pFix, Expr *pExpr) {
  // Left operands are walked in a loop: long left-leaning chains stay shallow.
  for (; pExpr != nullptr; pExpr = pExpr->left) {
    if (ombrexFixSelect(pFix, pExpr->select)) return 1;
    if (ombrexFixExprList(pFix, pExpr->list)) return 1;
    if (ombrexFixExpr(pFix, pExpr->right)) return 1;
  }
  return 0;
}

int ombrexFixExprList(NameFixer *pFix, ExprList *pList) {
  if (pList == nullptr) return 0;
  for (int i = 0; i < pList->count; i++) {
    if (ombrexFixExpr(pFix, pList->items[i].expr)) return 1;
  }
  return 0;
}

int ombrexFixTriggerStep(NameFixer *pFix, TriggerStep *pStep) {
  for (; pStep != nullptr; pStep = pStep->next) {
    if (ombrexFixSelect(pFix, pStep->select)) return 1;
    if (ombrexFixExpr(pFix, pStep->where)) return 1;
    if (ombrexFixExprList(pFix, pStep->exprList)) return 1;
  }
  return 0;
}
