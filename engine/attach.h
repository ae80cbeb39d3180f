// ATTACH, DETACH, and the name fixer that binds the names inside a view, index or
// trigger to the database the object is created in. Threading: one compilation at a
// time.
#ifndef OMBREX_ATTACH_H
#define OMBREX_ATTACH_H

#include "build.h"
#include "expr.h"

// The name fixer's state, on the caller's stack.
struct NameFixer {
  ParseContext *fixParse;
  const char *fixDbName;
  const char *fixKind;         // "view", "index" or "trigger"
  const Token *fixObjectName;
};

// The key token of the grammar is accepted and ignored.
void ombrexAttach(ParseContext *pParse, Token *file, Token *dbName, Token *key);
void ombrexDetach(ParseContext *pParse, Token *dbName);
// Returns: 1 if fixing applies, 0 if not.
int ombrexFixInit(NameFixer *fix, ParseContext *pParse, int iDb, const char *zKind,
                  const Token *name);
// Each returns 1 on error, 0 if all is well.
int ombrexFixSrcList(NameFixer *fix, SrcList *list);
int ombrexFixSelect(NameFixer *fix, Select *select);
int ombrexFixExpr(NameFixer *fix, Expr *expr);
int ombrexFixExprList(NameFixer *fix, ExprList *list);
int ombrexFixTriggerStep(NameFixer *fix, TriggerStep *step);

#endif  // OMBREX_ATTACH_H
