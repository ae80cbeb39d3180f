// ATTACH, DETACH, and the name fixer that binds the names inside a view, index or
// trigger to the database the object is created in. Threading: one compilation at a
// time.
#ifndef OMBREX_ATTACH_H
#define OMBREX_ATTACH_H

#include "sql/build.h"
#include "sql/expr.h"

// The name fixer's state, on the caller's stack.
struct NameFixer {
  ParseContext *fixParse;
  const char *fixDbName;
  const char *fixKind;         // "view", "index" or "trigger"
  const Token *fixObjectName;
};

// Both do their work while the statement is compiled and leave a program of one Halt;
// errors are counted in pParse with their message.
// ATTACH opens the file (dequoted) as a new database entry under the dequoted name and
// loads its schema; a failure leaves no entry behind. The key token of the grammar is
// accepted and ignored.
void ombrexAttach(ParseContext *pParse, Token *file, Token *dbName, Token *key);
// DETACH matches the name as written (token length, case ignored), closes the tree and
// moves the last entry into the gap (its schema is reloaded under the new index).
// Refused for main and temp, for a database with a transaction open on it, and while
// another statement of the connection is in the middle of its run.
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
