// UPDATE. Called by the grammar and the trigger compiler.
// Threading: one compilation at a time.
#ifndef OMBREX_UPDATE_H
#define OMBREX_UPDATE_H

#include "sql/build.h"
#include "sql/expr.h"

// The SET list's items carry the column name (name) and the new value (expr).
// Consumes: table, changes, where.
void ombrexUpdate(ParseContext *pParse, SrcList *table, ExprList *changes, Expr *where,
                  int onError);

#endif  // OMBREX_UPDATE_H
