// WHERE loops.
//
// Temporary body until the loop generator with index use lands: every FROM item is
// scanned in full, in FROM order, and the whole WHERE clause is tested in the
// innermost loop. LEFT JOIN rows without a match are not supplied yet.
#include "where.h"

#include "util.h"
#include "vdbe.h"

// Emits a full-scan nested loop over the FROM items, with the caller's row code placed between the
// begin and end calls. The begin call codes the opens, the loop heads and the WHERE test; the plan
// it returns carries the labels and step operands from which the end call codes the loop tails.
// The plan keeps the FROM list by pointer, so that list must outlive the end call.
WherePlan *ombrexWhereBegin(ParseContext *pParse, SrcList *from, Expr *where, int pushKey,
                            ExprList **) {
  VdbeProgram *v = ombrexGetVdbe(pParse);
  if (!v || !from) return nullptr;
  WherePlan *plan = (WherePlan *)ombrexMalloc((long long)sizeof(WherePlan) +
                                              (long long)from->count * (long long)sizeof(WhereLoop));
  if (!plan) return nullptr;
  plan->parse = pParse;
  plan->from = from;
  plan->breakLabel = ombrexVdbeMakeLabel(v);
  // With no FROM items this stays in force, so continue and break both leave the statement's row
  // code.
  plan->continueLabel = plan->breakLabel;
  // A constant condition is tested before any cursor opens, so a false one skips every scan; with
  // no FROM items this is the only test.
  if (where && (from->count == 0 || ombrexExprIsConstant(where))) {
    ombrexExprIfFalse(pParse, where, plan->breakLabel, 1);
  }
  for (int i = 0; i < from->count; i++) {
    SrcListItem *pItem = &from->items[i];
    Table *pTab = pItem->table;
    if (!pTab || pTab->transient || pTab->viewSelect) continue;
    ombrexVdbeAddOp(v, OP_Integer, pTab->dbIndex, 0);
    ombrexVdbeOp3(v, OP_OpenRead, pItem->cursor, pTab->rootPage, pTab->name, P3K_STATIC);
    ombrexCodeVerifySchema(pParse, pTab->dbIndex);
  }
  for (int i = 0; i < from->count; i++) {
    WhereLoop *pLoop = &plan->loops[i];
    pLoop->indexCursor = -1;
    pLoop->breakLabel = ombrexVdbeMakeLabel(v);
    pLoop->continueLabel = ombrexVdbeMakeLabel(v);
    ombrexVdbeAddOp(v, OP_Rewind, from->items[i].cursor, pLoop->breakLabel);
    pLoop->stepOp = OP_Next;
    pLoop->stepP1 = from->items[i].cursor;
    // The address just past Rewind, so stepping repeats the body without rewinding.
    pLoop->stepP2 = ombrexVdbeCurrentAddr(v);
    pLoop->inOp = OP_Noop;
    // The last pass wins: a rejected row advances the innermost loop.
    plan->continueLabel = pLoop->continueLabel;
  }
  if (where && from->count > 0) ombrexExprIfFalse(pParse, where, plan->continueLabel, 1);
  if (pushKey && from->count > 0) ombrexVdbeAddOp(v, OP_Recno, from->items[0].cursor, 0);
  return plan;
}

void ombrexWhereEnd(WherePlan *plan) {
  if (!plan) return;
  VdbeProgram *v = plan->parse->program;
  SrcList *from = plan->from;
  // Innermost first: for items A, B the code runs Rewind A, Rewind B, body, Next B, Next A. An
  // exhausted or empty B lands on A's step.
  for (int i = from->count - 1; i >= 0; i--) {
    WhereLoop *pLoop = &plan->loops[i];
    ombrexVdbeResolveLabel(v, pLoop->continueLabel);
    ombrexVdbeAddOp(v, pLoop->stepOp, pLoop->stepP1, pLoop->stepP2);
    ombrexVdbeResolveLabel(v, pLoop->breakLabel);
  }
  ombrexVdbeResolveLabel(v, plan->breakLabel);
  for (int i = 0; i < from->count; i++) {
    Table *pTab = from->items[i].table;
    // Must match the test used when opening, so that closes pair with opens.
    if (!pTab || pTab->transient || pTab->viewSelect) continue;
    ombrexVdbeAddOp(v, OP_Close, from->items[i].cursor, 0);
  }
  ombrexFree(plan);
}
