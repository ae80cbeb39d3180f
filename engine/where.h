// WHERE loops and index use: ombrexWhereBegin emits the nested loops over a FROM list
// (choosing indices for the WHERE terms), ombrexWhereEnd closes them. Called by
// SELECT, UPDATE and DELETE. Threading: one compilation at a time.
#ifndef OMBREX_WHERE_H
#define OMBREX_WHERE_H

#include "build.h"
#include "expr.h"

struct WherePlan;

// With pushKey the innermost loop leaves the row's rowid on the stack instead of
// positioning the cursor. When *ppOrderBy is given and an index yields that order,
// *ppOrderBy is set to null. Returns: the plan, or null after an error.
// Caller frees with: ombrexWhereEnd.
WherePlan *ombrexWhereBegin(ParseContext *pParse, SrcList *from, Expr *where, int pushKey,
                            ExprList **ppOrderBy);
// Emits the loop ends, closes the cursors and frees the plan.
void ombrexWhereEnd(WherePlan *plan);

#endif  // OMBREX_WHERE_H
